// run_process.h - test helper: runs a program directly (no shell, so an
// environment such as LD_PRELOAD reaches only that program) in a directory,
// with standard input from a file and its two output streams captured, under
// a timeout after which it is killed. Also a scratch directory and small file
// helpers shared by the fault, sweep and stress tests.
#ifndef MULVEX_TESTS_FAULTS_RUN_PROCESS_H
#define MULVEX_TESTS_FAULTS_RUN_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mulvex::faults {

struct ProcessResult {
  int status = -1;        // exit status, or -1 when it did not exit
  int signal = 0;         // the signal that ended it, 0 if none
  bool timedOut = false;  // killed after the timeout
  std::string out;        // standard output
  std::string err;        // standard error

  // Exited by itself (no signal, no timeout) with `expected`.
  bool exitedWith(int expected) const { return !timedOut && signal == 0 && status == expected; }
  // The sanitizers' and the C++ runtime's ways of dying.
  bool reportsCrash() const {
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos ||
           err.find("terminate called") != std::string::npos;
  }
  std::string describe() const {
    std::ostringstream text;
    text << "status " << status << ", signal " << signal << (timedOut ? ", timed out" : "")
         << ", stderr: [" << err << "]";
    return text.str();
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline bool pathExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A fresh, empty directory that is removed with the object.
class TempDir {
 public:
  explicit TempDir(const char* tag = "mulvex-f") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Compressible data of a fixed seed: words of a small vocabulary with
// numbers and occasional noise, so frames are neither trivial nor random.
inline std::string sampleText(size_t size, uint32_t seed) {
  static const char* const words[] = {"mulvex ", "frame ",  "queue ",  "buffer ", "thread ",
                                      "writer ", "qarn ",   "size ",   "error ",  "\n",
                                      "input ",  "output ", "stream ", "pool ",   "job "};
  std::string data;
  data.reserve(size + 16);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (data.size() < size) {
    const uint64_t r = next();
    if (r % 29 == 0) {
      for (int i = 0; i < 8; ++i) data += static_cast<char>(next() & 0xFF);
    } else if (r % 5 == 0) {
      data += std::to_string(r % 100000) + ' ';
    } else {
      data += words[r % (sizeof words / sizeof words[0])];
    }
  }
  data.resize(size);
  return data;
}

// The names of the entries of dir, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef MULVEX_FAULTS_LIB
// This process's environment behind the fault interposer's preload and
// reads slowed to 20 ms each, so that a signal can land while a run is in
// the middle of its input: "NAME=value" entries for execve.
inline std::vector<std::string> slowReadEnvironment() {
  std::vector<std::string> entries{std::string("LD_PRELOAD=") + MULVEX_FAULTS_LIB,
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                   "MULVEX_SLOW_READ_US=20000"};
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}
#endif

// Runs `program` with `args` (argv[0] is the program) in `dir`, with the
// extra environment entries `env` ("NAME=value"), standard input from
// stdinPath, and kills it after timeoutSeconds.
inline ProcessResult runProcess(const std::string& dir, const std::string& program,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {},
                                const std::string& stdinPath = "/dev/null",
                                int timeoutSeconds = 60) {
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const std::string outPath = std::filesystem::temp_directory_path() / ("mulvex-out-" + tag);
  const std::string errPath = std::filesystem::temp_directory_path() / ("mulvex-err-" + tag);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProcessResult result;
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open(stdinPath.c_str(), O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int raw = 0;
  for (auto pause = std::chrono::microseconds(200);;) {
    const pid_t done = ::waitpid(child, &raw, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &raw, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (!result.timedOut) {
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

}  // namespace mulvex::faults

#endif
