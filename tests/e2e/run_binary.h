// run_binary.h - test helper: a scratch directory per test and the real
// mulvex binary run through the shell, under a timeout, with its standard
// streams in files.
#ifndef MULVEX_TESTS_E2E_RUN_BINARY_H
#define MULVEX_TESTS_E2E_RUN_BINARY_H

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/pipeline/container_check.h"

namespace mulvex::testing {

struct RunResult {
  int status = -1;  // exit status; 124 when the timeout struck
  std::string out;  // standard output
  std::string err;  // standard error
};

// A fresh, empty directory that is removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mulvex-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// Runs `command` with sh in `dir`; "MULVEX" in it stands for the binary.
// Standard input comes from stdinPath unless the command redirects it;
// standard output and error are captured unless redirected.
inline RunResult runShell(const ScratchDir& dir, std::string command,
                          const std::string& stdinPath = "/dev/null") {
  for (size_t at; (at = command.find("MULVEX")) != std::string::npos;) {
    command.replace(at, 6, shellQuoted(MULVEX_BINARY));
  }
  const std::string outPath = dir / ".stdout";
  const std::string errPath = dir / ".stderr";
  const std::string script = "cd " + shellQuoted(dir.path()) + " && timeout 60 sh -c " +
                             shellQuoted(command) + " <" + shellQuoted(stdinPath) + " >" +
                             shellQuoted(outPath) + " 2>" + shellQuoted(errPath);
  const int raw = std::system(script.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

inline bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The content of a mulvex file, decoded frame by frame through the library,
// or "<not a mulvex file: ...>".
inline std::string decodeMulvexFile(const std::string& path, size_t maxFrame = size_t{1} << 25) {
  std::string why;
  const auto frames = splitAndDecode(readFile(path), maxFrame, &why);
  if (!frames) return "<not a mulvex file: " + why + ">";
  std::string content;
  for (const DecodedFrame& frame : *frames) content += frame.content;
  return content;
}

}  // namespace mulvex::testing

#endif
