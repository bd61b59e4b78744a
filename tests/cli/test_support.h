// test_support.h - helpers for the command-line and directory tests: capture
// of standard error around a call, a temporary directory tree, and running a
// function or the program in a child process with chosen standard streams.
#ifndef MULVEX_TESTS_CLI_TEST_SUPPORT_H
#define MULVEX_TESTS_CLI_TEST_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mulvex::testing {

// Redirects file descriptor 2 into a temporary file from construction until
// text() is called (or destruction), so that messages written with stdio to
// stderr can be compared exactly.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns everything written meanwhile.
  std::string text() {
    restore();
    std::string captured;
    std::rewind(file_);
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file_)) > 0) captured.append(block, got);
    return captured;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// A fresh directory under the system's temporary directory, removed with
// everything below it (permissions restored first) on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mulvex-cli-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Directories made unreadable by a test are opened up again as they
    // are met, before the iterator descends into them.
    std::error_code ignored;
    chmod(path_.c_str(), 0755);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void makeFile(const std::string& name, const std::string& content = "x") const {
    std::FILE* file = std::fopen((*this / name).c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + name);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  void makeDirectory(const std::string& name) const {
    if (mkdir((*this / name).c_str(), 0755) != 0) throw std::runtime_error("mkdir " + name);
  }
  void makeLink(const std::string& target, const std::string& name) const {
    if (symlink(target.c_str(), (*this / name).c_str()) != 0) {
      throw std::runtime_error("symlink " + name);
    }
  }

 private:
  std::string path_;
};

// What a child process left behind.
struct ChildResult {
  int exitStatus = -1;  // -1 when it did not exit normally (signal, timeout)
  std::string out;      // its standard output (empty when that was a terminal)
  std::string err;      // its standard error
};

// How the child's standard input and output are connected.
struct ChildStreams {
  bool inputIsTerminal = false;   // otherwise /dev/null
  bool outputIsTerminal = false;  // otherwise a pipe read by the parent
};

// Runs body in a forked child whose standard output and error are captured;
// the child exits with body's return value. A child still running after 60
// seconds is killed, so a fault fails the test instead of hanging it.
inline ChildResult runInChild(const std::function<int()>& body, ChildStreams streams = {}) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  int terminal = -1;
  std::string terminalName;
  if (streams.inputIsTerminal || streams.outputIsTerminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminalName = ptsname(terminal);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int nullInput = open("/dev/null", O_RDONLY);
    const int slave = terminal >= 0 ? open(terminalName.c_str(), O_RDWR | O_NOCTTY) : -1;
    dup2(streams.inputIsTerminal ? slave : nullInput, STDIN_FILENO);
    dup2(streams.outputIsTerminal ? slave : outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    const int code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char block[4096];
      const ssize_t got = read(fds[i].fd, block, sizeof block);
      if (got > 0) {
        sinks[i]->append(block, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (timedOut) kill(pid, SIGKILL);
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (terminal >= 0) close(terminal);
  if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// Runs the program with the given arguments (the program name is added).
inline ChildResult runProgram(const std::vector<std::string>& arguments,
                              ChildStreams streams = {}) {
  return runInChild(
      [&arguments]() {
        std::vector<char*> argv;
        std::string name = MULVEX_BINARY;
        argv.push_back(name.data());
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(MULVEX_BINARY, argv.data());
        return 127;
      },
      streams);
}

}  // namespace mulvex::testing

#endif
