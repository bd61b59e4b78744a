// main.cpp - the program's entry point: parse the command line, then run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include "cli/options.h"
#include "driver/list_inputs.h"
#include "driver/pending_output.h"
#include "driver/process_inputs.h"
#include "driver/standard_descriptors.h"

namespace {

// TEMPORARY, until the parser reads the memory limit itself: takes
// "--memlimit SIZE" and "-M SIZE" (bytes, or with a KiB, MiB or GiB suffix)
// out of the arguments. Returns false on a malformed size.
bool takeMemoryLimit(int& argc, char** argv, uint64_t& limit) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      while (i < argc) argv[kept++] = argv[i++];
      break;
    }
    if ((arg == "--memlimit" || arg == "-M") && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
      const std::string suffix = end;
      const int shift = suffix.empty()                     ? 0
                        : suffix == "KiB" || suffix == "K" ? 10
                        : suffix == "MiB" || suffix == "M" ? 20
                        : suffix == "GiB" || suffix == "G" ? 30
                                                           : -1;
      if (end == argv[i + 1] || shift < 0) return false;
      limit = static_cast<uint64_t>(value) << shift;
      ++i;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else opens a file (building the options may already
  // read the system's processor list).
  if (!mulvex::openClosedStandardDescriptors()) return 1;
  mulvex::Options options;
  uint64_t memoryLimit = 0;
  if (!takeMemoryLimit(argc, argv, memoryLimit)) {
    std::fprintf(stderr, "mulvex: invalid memory limit\n");
    return 1;
  }
  const mulvex::ParseResult parsed = options.parseArguments(argc, argv);
  options.memoryLimit = memoryLimit;
  if (parsed == mulvex::ParseResult::Rejected) return 1;
  if (parsed == mulvex::ParseResult::Finished) return 0;
  if (options.listMode) return mulvex::listInputs(options);
  // The one fault of a run that is not a failure of an input: the platform
  // refuses the threads (for instance a -p far beyond what the machine can
  // hold). The pools join what they started before the error gets here.
  try {
    // Outputs at names derived from the inputs are removed when a signal
    // ends the run part-way; the watcher is the run's first thread, so every
    // later one inherits the blocked signals. Other outputs (standard
    // output, -o, test mode) are the user's to keep.
    if (options.outputPath.empty()) mulvex::startSignalCleanup();
    return mulvex::processInputs(options);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  } catch (const std::bad_alloc& error) {
    std::fprintf(stderr, "mulvex: cannot start threads: %s\n", error.what());
  }
  return 1;
}
