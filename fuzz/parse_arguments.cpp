// Fuzz target: the argument parser on arbitrary argument vectors.
//
// The first byte gives the terminal state of standard input and output (bits
// 0 and 1); the rest is split at NUL bytes into the arguments after the
// program name. The parser runs in an empty scratch directory holding a small
// tree, so "-r" expands only that; arguments that could leave it (a '/' or
// "..") are cut to harmless names. Its messages go to /dev/null.
//
// Whatever the arguments, the parser must return (no crash, no sanitizer
// report), and a command line it accepts must leave a usable record: at
// least one input, at least one thread, a valid level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/options.h"
#include "qarn/qarn.h"

namespace {

// Creates and enters a scratch directory with a small tree, once.
void enterScratchDirectory() {
  static bool done = false;
  if (done) return;
  done = true;
  static char pattern[] = "/tmp/mulvex-fuzz-args-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) abort();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
  });
  mkdir("d", 0755);
  mkdir("d/e", 0755);
  for (const char* name : {"f", "f.qrn", "d/x", "d/e/y.qrn", "d/.h"}) {
    FILE* file = std::fopen(name, "wb");
    if (file == nullptr) abort();
    std::fputs("x", file);
    std::fclose(file);
  }
  if (symlink("f", "link") != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  enterScratchDirectory();
  const mulvex::TerminalState terminals{(data[0] & 1) != 0, (data[0] & 2) != 0};

  std::vector<std::string> args{"mulvex"};
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i] == '/' ? '_' : data[i]);
    }
  }
  if (size > 1) args.push_back(current);
  if (args.size() > 64) return 0;
  for (std::string& arg : args) {
    for (size_t at; (at = arg.find("..")) != std::string::npos;) arg[at] = '_';
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  // The parser writes help, warnings and rejections to standard error.
  std::fflush(stderr);
  const int savedError = dup(2);
  const int discard = open("/dev/null", O_WRONLY);
  dup2(discard, 2);
  close(discard);

  mulvex::Options options;
  const mulvex::ParseResult result =
      options.parseArguments(static_cast<int>(args.size()), argv.data(), terminals);

  std::fflush(stderr);
  dup2(savedError, 2);
  close(savedError);

  if (result == mulvex::ParseResult::Proceed) {
    if (options.inputPaths.empty()) abort();
    if (options.threadCount == 0) abort();
    if (options.level == 0 || options.level > static_cast<uint32_t>(QARN_maxCLevel())) abort();
  }
  return 0;
}
