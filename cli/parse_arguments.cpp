// parse_arguments.cpp - fills the options record from the command line.
//
// Parsing has two halves. Scanning visits the arguments in order: empty
// ones are skipped, "--" turns every later argument into an input, the long
// options are matched exactly, anything else that starts with a dash is a
// cluster of one-letter options read left to right, and the rest are
// inputs. Help, version, an unsupported option or an error end scanning at
// once. The finishing steps then check the combination of options, apply
// the rules for standard input and output, drop symbolic links and expand
// directories. Every message goes straight to standard error: the log
// writer of the run does not exist yet.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/level_limits.h"
#include "cli/options.h"
#include "cli/usage_text.h"
#include "programs/util.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

// The name of standard input and standard output on the command line.
const std::string standardStream = "-";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSymbolicLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

enum class LongAction { RemoveSources, Ultra, NoCheck, Unsupported, Letter, Level, Progress };

struct LongOption {
  const char* name;
  LongAction action;
  char letter;                  // for Letter: the short option it stands for
  const char* unsupportedText;  // for Unsupported: the text of the message
  uint32_t level = 0;           // for Level: the compression level it sets
};

// Compared in this order, each against the whole argument.
constexpr LongOption longOptions[] = {
    {"--rm", LongAction::RemoveSources, 0, nullptr},
    {"--ultra", LongAction::Ultra, 0, nullptr},
    {"--no-check", LongAction::NoCheck, 0, nullptr},
    {"--sparse", LongAction::Unsupported, 0, "Sparse mode"},
    {"--no-sparse", LongAction::Unsupported, 0, "Sparse mode"},
    {"--dictID", LongAction::Unsupported, 0, "--dictID"},
    {"--no-dictID", LongAction::Unsupported, 0, "--no-dictID"},
    {"--processes", LongAction::Letter, 'p', nullptr},
    {"--version", LongAction::Letter, 'V', nullptr},
    {"--help", LongAction::Letter, 'h', nullptr},
    {"--decompress", LongAction::Letter, 'd', nullptr},
    {"--force", LongAction::Letter, 'f', nullptr},
    {"--stdout", LongAction::Letter, 'c', nullptr},
    {"--keep", LongAction::Letter, 'k', nullptr},
    {"--verbose", LongAction::Letter, 'v', nullptr},
    {"--quiet", LongAction::Letter, 'q', nullptr},
    {"--check", LongAction::Letter, 'C', nullptr},
    {"--test", LongAction::Letter, 't', nullptr},
    // The names other compressors' users type by habit.
    {"--threads", LongAction::Letter, 'T', nullptr},
    {"--memlimit", LongAction::Letter, 'M', nullptr},
    {"--list", LongAction::Letter, 'l', nullptr},
    {"--to-stdout", LongAction::Letter, 'c', nullptr},
    {"--uncompress", LongAction::Letter, 'd', nullptr},
    {"--compress", LongAction::Letter, 'z', nullptr},
    {"--recursive", LongAction::Letter, 'r', nullptr},
    {"--fast", LongAction::Level, 0, nullptr, 1},
    {"--best", LongAction::Level, 0, nullptr, defaultMaxLevel},
    {"--progress", LongAction::Progress, 0, nullptr},
};

// The multipliers of the suffixes a memory size may carry.
struct SizeSuffix {
  const char* text;
  uint64_t multiplier;
};
constexpr SizeSuffix sizeSuffixes[] = {
    // Binary multiples whatever the spelling, as xz reads them.
    {"", 1},
    {"K", uint64_t{1} << 10},
    {"k", uint64_t{1} << 10},
    {"KB", uint64_t{1} << 10},
    {"kB", uint64_t{1} << 10},
    {"KiB", uint64_t{1} << 10},
    {"M", uint64_t{1} << 20},
    {"m", uint64_t{1} << 20},
    {"MB", uint64_t{1} << 20},
    {"MiB", uint64_t{1} << 20},
    {"G", uint64_t{1} << 30},
    {"g", uint64_t{1} << 30},
    {"GB", uint64_t{1} << 30},
    {"GiB", uint64_t{1} << 30},
};

// Reads "<digits>[suffix]" into bytes; nothing on a malformed text or one
// that does not fit in 64 bits.
std::optional<uint64_t> parseMemorySize(const char* text) {
  if (!isDigit(*text)) return std::nullopt;
  uint64_t count = 0;
  for (; isDigit(*text); ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  for (const SizeSuffix& suffix : sizeSuffixes) {
    if (std::strcmp(text, suffix.text) != 0) continue;
    if (count > UINT64_MAX / suffix.multiplier) return std::nullopt;
    return count * suffix.multiplier;
  }
  return std::nullopt;
}

ParseResult unsupported(const char* text) {
  std::fprintf(stderr, "Operation not supported: %s\n", text);
  return ParseResult::Rejected;
}

// One parse of one command line. Holds the flags that matter only while
// parsing and the position in the argument vector.
class ArgumentParser {
 public:
  ArgumentParser(Options& options, int argc, const char* const* argv)
      : options_(options), argc_(argc), argv_(argv) {}

  ParseResult parse(TerminalState terminals) {
    if (const std::optional<ParseResult> ended = scan()) return *ended;
    return finish(terminals);
  }

 private:
  // Visits every argument; returns a result when scanning ended with one.
  std::optional<ParseResult> scan() {
    while (next_ < argc_) {
      const char* argument = argv_[next_++];
      if (argument[0] == '\0') continue;
      if (std::strcmp(argument, "--") == 0) {
        while (next_ < argc_) inputs_.emplace_back(argv_[next_++]);
        return std::nullopt;
      }
      std::optional<ParseResult> ended;
      if (const LongOption* option = findLongOption(argument)) {
        ended = applyLongOption(*option);
      } else if (argument[0] == '-' && argument[1] != '\0') {
        ended = scanCluster(argument, argument + 1);
      } else {
        inputs_.emplace_back(argument);
      }
      if (ended) return ended;
    }
    return std::nullopt;
  }

  static const LongOption* findLongOption(const char* argument) {
    for (const LongOption& option : longOptions) {
      if (std::strcmp(argument, option.name) == 0) return &option;
    }
    return nullptr;
  }

  std::optional<ParseResult> applyLongOption(const LongOption& option) {
    switch (option.action) {
      case LongAction::RemoveSources:
        options_.keepInputs = false;
        return std::nullopt;
      case LongAction::Ultra:
        options_.windowLogLimit = 0;
        ultraLevels_ = true;
        return std::nullopt;
      case LongAction::NoCheck:
        options_.integrityCheck = false;
        return std::nullopt;
      case LongAction::Unsupported:
        return unsupported(option.unsupportedText);
      case LongAction::Level:
        options_.level = option.level;
        return std::nullopt;
      case LongAction::Progress:
        options_.showProgress = true;
        return std::nullopt;
      case LongAction::Letter:
        break;
    }
    // Exactly like a cluster of that one letter.
    const char cluster[2] = {option.letter, '\0'};
    return scanCluster(option.name, cluster);
  }

  // Reads the letters of one cluster; argument is the whole argument, for
  // the invalid-argument message.
  std::optional<ParseResult> scanCluster(const char* argument, const char* letters) {
    const char* cursor = letters;
    while (*cursor != '\0') {
      if (isDigit(*cursor)) {
        // A later run of digits replaces an earlier one.
        uint32_t level = 0;
        while (isDigit(*cursor)) level = level * 10 + static_cast<uint32_t>(*cursor++ - '0');
        options_.level = level;
        continue;
      }
      const char letter = *cursor++;
      switch (letter) {
        case 'C':
          options_.integrityCheck = true;
          break;
        case 'c':
          options_.outputPath = standardStream;
          consoleOutputAllowed_ = true;
          break;
        case 'd':
          options_.decompressMode = true;
          break;
        case 'f':
          options_.forceOverwrite = true;
          includeLinks_ = true;
          consoleOutputAllowed_ = true;
          break;
        case 'h':
        case 'H':
          writeHelp(stderr);
          return ParseResult::Finished;
        case 'V':
          writeVersion(stderr);
          return ParseResult::Finished;
        case 'k':
          options_.keepInputs = true;
          break;
        case 'l':
          options_.listMode = true;
          break;
        case 'z':
          // Back to compressing, whatever an earlier -d, -t or -l said.
          options_.decompressMode = false;
          options_.listMode = false;
          testOnly_ = false;
          break;
        case 'o':
        case 'p':
        case 'T':
        case 'M':
          // The value ends the cluster.
          return takeValue(letter, cursor);
        case 'q':
          --options_.logLevel;
          break;
        case 'r':
          recurse_ = true;
          break;
        case 't':
          options_.decompressMode = true;
          testOnly_ = true;
          break;
        case 'v':
          ++options_.logLevel;
          break;
        case 'B':
        case 'b':
        case 'e':
        case 'i':
          return unsupported("Qarn benchmarking options.");
        case 'D':
        case 's':
          return unsupported("Qarn dictionaries.");
        default:
          std::fprintf(stderr, "Invalid argument: %s\n", argument);
          return ParseResult::Rejected;
      }
    }
    return std::nullopt;
  }

  // The value of -o, -p, -T or -M: the rest of the cluster, or else the
  // whole next argument, whatever it looks like.
  std::optional<ParseResult> takeValue(char letter, const char* rest) {
    const char* value = rest;
    if (*value == '\0') {
      if (next_ >= argc_) {
        std::fprintf(stderr, "Option -%c requires an argument, but none provided\n", letter);
        return ParseResult::Rejected;
      }
      value = argv_[next_++];
    }
    switch (letter) {
      case 'o':
        options_.outputPath = value;
        return std::nullopt;
      case 'M':
        return takeMemoryLimit(value);
      default:
        return takeThreadCount(letter, value);
    }
  }

  // -p N, or -T N where 0 stands for every CPU the process may use.
  std::optional<ParseResult> takeThreadCount(char letter, const char* value) {
    if (!isDigit(*value)) {
      std::fprintf(stderr, "Option -%c expects a number, but %s provided\n", letter, value);
      return ParseResult::Rejected;
    }
    uint32_t count = 0;
    while (isDigit(*value)) count = count * 10 + static_cast<uint32_t>(*value++ - '0');
    if (*value != '\0') {
      std::fprintf(stderr, "Option -%c expects a number, but %u%s provided\n", letter, count,
                   value);
      return ParseResult::Rejected;
    }
    options_.threadCount = (letter == 'T' && count == 0) ? Options::defaultThreadCount() : count;
    return std::nullopt;
  }

  // -M SIZE: bytes, with an optional K/KiB, M/MiB or G/GiB suffix; 0 lifts
  // the limit.
  std::optional<ParseResult> takeMemoryLimit(const char* value) {
    const std::optional<uint64_t> bytes = parseMemorySize(value);
    if (!bytes) {
      std::fprintf(stderr,
                   "Option -M expects a size in bytes with an optional KiB, MiB or GiB suffix, "
                   "but %s provided\n",
                   value);
      return ParseResult::Rejected;
    }
    options_.memoryLimit = *bytes;
    return std::nullopt;
  }

  // The checks and rules that follow scanning, in their fixed order.
  ParseResult finish(TerminalState terminals) {
    if (testOnly_) {
      options_.outputPath = discardPath;
      options_.keepInputs = true;
    }
    if (inputs_.empty()) inputs_.push_back(standardStream);
    if (inputs_.size() > 1) {
      for (const std::string& input : inputs_) {
        if (input == standardStream) {
          std::fputs("Cannot specify standard input when handling multiple files\n", stderr);
          return ParseResult::Rejected;
        }
      }
    }
    // A listing writes no output file, so an output path does not matter.
    if ((inputs_.size() > 1 || recurse_) && !options_.listMode && !options_.outputPath.empty() &&
        options_.outputPath != discardPath) {
      std::fputs("Cannot specify an output file when handling multiple inputs\n", stderr);
      return ParseResult::Rejected;
    }
    listingLogLevel = options_.logLevel;

    if (!includeLinks_) dropSymbolicLinks();
    if (recurse_) {
      if (const std::optional<ParseResult> failed = expandDirectories()) return *failed;
    } else {
      // Every input named was a symbolic link: there is nothing to do, and
      // the steps below need a first input.
      if (inputs_.empty()) {
        std::fputs("No files found\n", stderr);
        return ParseResult::Rejected;
      }
      options_.inputPaths = std::move(inputs_);
    }

    const bool firstIsStandardInput = options_.inputPaths.front() == standardStream;
    if (firstIsStandardInput && options_.outputPath.empty()) options_.outputPath = standardStream;
    if (firstIsStandardInput && terminals.inputIsTerminal) {
      std::fputs("Cannot read input from interactive console\n", stderr);
      return ParseResult::Rejected;
    }
    // Compressed data is never written to a terminal; a listing is meant
    // for one.
    if (options_.outputPath == standardStream && terminals.outputIsTerminal && !options_.listMode &&
        !(consoleOutputAllowed_ && options_.decompressMode)) {
      std::fputs(
          "Will not write to console stdout unless -c or -f is specified and decompressing\n",
          stderr);
      return ParseResult::Rejected;
    }
    const uint32_t maxLevel =
        ultraLevels_ ? static_cast<uint32_t>(QARN_maxCLevel()) : defaultMaxLevel;
    if (options_.level == 0 || options_.level > maxLevel) {
      std::fprintf(stderr, "Invalid compression level %u.\n", options_.level);
      return ParseResult::Rejected;
    }
    if (options_.threadCount == 0) {
      std::fputs(
          "Invalid arguments: # of threads not specified and unable to determine hardware "
          "concurrency.\n",
          stderr);
      return ParseResult::Rejected;
    }
    // Several inputs, or a stream to a stream: progress lines would only
    // get in the way, unless the verbosity was chosen explicitly or the
    // progress view asked for.
    const bool streamToStream = firstIsStandardInput && options_.outputPath == standardStream;
    if ((streamToStream || options_.inputPaths.size() > 1) && options_.logLevel == 2 &&
        !options_.showProgress) {
      options_.logLevel = 1;
    }
    return ParseResult::Proceed;
  }

  // Removes every input that is a symbolic link (an input without a status
  // stays), keeping the order of the others.
  void dropSymbolicLinks() {
    std::vector<std::string> kept;
    kept.reserve(inputs_.size());
    for (std::string& input : inputs_) {
      if (isSymbolicLink(input)) {
        if (options_.logLevel >= 2) {
          std::fprintf(stderr, "Warning : %s is symbolic link, ignoring\n", input.c_str());
        }
        continue;
      }
      kept.push_back(std::move(input));
    }
    inputs_ = std::move(kept);
  }

  // Replaces the inputs by the files below them; a result when it failed.
  std::optional<ParseResult> expandDirectories() {
    std::vector<const char*> names;
    names.reserve(inputs_.size());
    for (const std::string& input : inputs_) names.push_back(input.c_str());
    PathTable* table = expandInputs(names.data(), names.size(), includeLinks_);
    if (table == nullptr) {
      std::fputs("Error traversing directories\n", stderr);
      return ParseResult::Rejected;
    }
    if (table->count == 0) {
      freePathTable(table);
      std::fputs("No files found\n", stderr);
      return ParseResult::Rejected;
    }
    options_.inputPaths.assign(table->paths, table->paths + table->count);
    freePathTable(table);
    return std::nullopt;
  }

  Options& options_;
  const int argc_;
  const char* const* argv_;
  int next_ = 1;  // the next argument to look at; the program name is skipped
  std::vector<std::string> inputs_;
  bool consoleOutputAllowed_ = false;  // -c or -f
  bool recurse_ = false;               // -r
  bool includeLinks_ = false;          // -f
  bool ultraLevels_ = false;           // --ultra
  bool testOnly_ = false;              // -t
};

}  // namespace

ParseResult Options::parseArguments(int argc, const char* const* argv) {
  return parseArguments(argc, argv,
                        TerminalState{isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1});
}

ParseResult Options::parseArguments(int argc, const char* const* argv, TerminalState terminals) {
  return ArgumentParser(*this, argc, argv).parse(terminals);
}

}  // namespace mulvex
