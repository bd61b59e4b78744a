// options.h - the options record of one run, filled once from the command
// line and read-only afterwards. Every layer reads it; each member function
// is defined by the layer that owns its concern.
#ifndef MULVEX_CLI_OPTIONS_H
#define MULVEX_CLI_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "qarn/qarn.h"

namespace mulvex {

// The output of test mode, and the one explicit output accepted together
// with several inputs.
extern const std::string discardPath;  // "/dev/null"
// The extension of compressed files.
extern const std::string compressedSuffix;  // ".qrn"

enum class ParseResult {
  Proceed,   // the command line is valid; the record is complete
  Rejected,  // a message was written; exit status 1
  Finished,  // help or version was written; exit status 0
};

// Whether standard input and standard output are terminals, as the parser
// sees them.
struct TerminalState {
  bool inputIsTerminal;
  bool outputIsTerminal;
};

struct Options {
  Options();

  uint32_t threadCount;          // hardware threads by default (0 if unknown)
  uint32_t windowLogLimit = 23;  // 0: no limit (--ultra)
  uint32_t level = 3;
  bool decompressMode = false;
  std::vector<std::string> inputPaths;  // "-" is standard input
  std::string outputPath;               // empty: derived per input; "-": standard output
  bool forceOverwrite = false;
  bool keepInputs = true;
  bool integrityCheck = true;
  int32_t logLevel = 2;
  bool listMode = false;      // -l, --list: describe .qrn files without decoding them
  bool showProgress = false;  // --progress: the detailed progress view on a terminal
  uint64_t memoryLimit = 0;   // --memlimit, -M: bytes a run may use; 0: no limit

  // The number of CPUs this process may run on (its affinity mask and any
  // CPU quota of its control group), at least 1; 0 only when the platform
  // reports nothing (cli/options.cpp). The default of threadCount.
  static uint32_t defaultThreadCount();

  // Fills the record from main's arguments (cli/parse_arguments.cpp). argv
  // holds argc entries, the first being the program name. Writes every
  // message (help, version, warnings, the reason of a rejection) to standard
  // error. On Proceed the record is complete and inputPaths is not empty. May
  // list directories ("-r"). Main thread, before any other thread exists.
  // Standard input and output are asked from the system (isatty).
  ParseResult parseArguments(int argc, const char* const* argv);
  // The same with the terminal state given by the caller (tests).
  ParseResult parseArguments(int argc, const char* const* argv, TerminalState terminals);

  // The run's compression parameters (pipeline/compression_parameters.cpp).
  QARN_parameters compressionParameters() const;

  // The output name for one input, or "" when it has no valid output name
  // (driver/output_naming.cpp). A derived name is never "-": the file
  // "-.qrn" decodes into "./-".
  std::string outputPathFor(const std::string& inputPath) const;
};

}  // namespace mulvex

#endif
