// The binary ended part-way by SIGINT, SIGTERM or SIGHUP: the partial
// output at the derived name is removed (and so is its temporary file), an
// existing file at that name stays whole, the source stays, and the process
// ends by the signal. Outputs named by the user (standard output, -o) are
// kept as written. Reads are slowed by the interposer so that every run is
// still busy when the signal comes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qarn/qarn.h"
#include "run_process.h"

namespace mulvex::faults {
namespace {

// Whether dir holds a file whose name contains `part`, with at least
// minSize bytes.
bool holdsFile(const std::string& dir, const std::string& part, uintmax_t minSize) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().filename().string().find(part) != std::string::npos &&
        entry.is_regular_file(ignored) && entry.file_size(ignored) >= minSize) {
      return true;
    }
  }
  return false;
}

struct Interrupted {
  bool started = false;  // the awaited file appeared before the signal
  int signal = 0;        // the signal that ended the process; 0 if none
  int status = -1;       // the exit status when it exited
  std::string err;
};

// Starts the binary in dir with args (standard output into `out`), waits
// (at most 60 s) until dir holds a file named with `awaited` of at least
// minSize bytes, sends `sig` and waits for the end.
Interrupted interrupt(const TempDir& dir, const std::vector<std::string>& args,
                      const std::string& awaited, uintmax_t minSize, int sig,
                      const std::string& out = "/dev/null") {
  std::vector<std::string> argStore{MULVEX_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = slowReadEnvironment();
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errPath = dir / ".stderr";

  Interrupted result;
  const pid_t child = ::fork();
  if (child == 0) {
    // The signals as an interactive shell leaves them to its foreground job.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o =
        ::open((out.front() == '/' ? out : dir / out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || err < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(err, 2);
    ::execve(MULVEX_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int raw = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &raw, WNOHANG) == child) {
      ended = true;
      break;
    }
    if (holdsFile(dir.path(), awaited, minSize)) {
      result.started = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended) {
    ::kill(child, result.started ? sig : SIGKILL);
    ::waitpid(child, &raw, 0);
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  result.err = readFile(errPath);
  std::remove(errPath.c_str());
  return result;
}

class SignalCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four frames at level 1, read in slowed pieces: each run is still
    // reading when its first output bytes are written.
    data = sampleText(8 << 20, 11);
    writeFile(dir / "a", data);
    const ProcessResult made = runProcess(dir.path(), MULVEX_BINARY, {"-1", "-q", "-k", "a"});
    ASSERT_TRUE(made.exitedWith(0)) << made.describe();
    compressed = readFile(dir / "a.qrn");
    std::remove((dir / "a.qrn").c_str());
  }

  TempDir dir{"mulvex-signals"};
  std::string data;
  std::string compressed;
};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

TEST_F(SignalCleanup, CompressingRemovesThePartialOutput) {
  for (int sig : kSignals) {
    SCOPED_TRACE(strsignal(sig));
    for (const bool remove : {false, true}) {
      std::vector<std::string> args{"-1", "-q", "-p2", "a"};
      if (remove) args.insert(args.begin(), "--rm");
      const Interrupted r = interrupt(dir, args, ".a.qrn.mulvex-", 1, sig);
      ASSERT_TRUE(r.started) << "the run ended before the signal: " << r.err;
      EXPECT_EQ(r.signal, sig) << r.err;
      EXPECT_EQ(readFile(dir / "a"), data);
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a"});
    }
  }
}

TEST_F(SignalCleanup, DecompressingKeepsTheOldFileWhole) {
  writeFile(dir / "b.qrn", compressed);
  for (int sig : kSignals) {
    SCOPED_TRACE(strsignal(sig));
    writeFile(dir / "b", "precious\n");
    const Interrupted r =
        interrupt(dir, {"-d", "-f", "-q", "-p1", "--rm", "b.qrn"}, ".b.mulvex-", 1, sig);
    ASSERT_TRUE(r.started) << "the run ended before the signal: " << r.err;
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_EQ(readFile(dir / "b"), "precious\n");
    EXPECT_EQ(readFile(dir / "b.qrn"), compressed);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "b", "b.qrn"}));
  }
}

// Outputs the user named stay as far as they were written; the source stays.
TEST_F(SignalCleanup, NamedOutputsStay) {
  struct Case {
    std::vector<std::string> args;
    std::string awaited;  // the named output, once it holds some bytes
  };
  const std::vector<Case> cases = {
      {{"-1", "-q", "-c", "a"}, "out.qrn"},
      {{"-1", "-q", "-o", "named.qrn", "a"}, "named.qrn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awaited);
    const Interrupted r = interrupt(dir, c.args, c.awaited, 1, SIGTERM, "out.qrn");
    ASSERT_TRUE(r.started) << "the run ended before the signal: " << r.err;
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    EXPECT_EQ(readFile(dir / "a"), data);
    EXPECT_TRUE(pathExists(dir / c.awaited));
    EXPECT_FALSE(holdsFile(dir.path(), ".mulvex-", 0));
    std::remove((dir / "named.qrn").c_str());
  }
}

// A signal that was ignored when the run started stays ignored (nohup, a
// background job of a script): the run completes.
TEST_F(SignalCleanup, IgnoredSignalsStayIgnored) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    const int err = ::open("/dev/null", O_WRONLY);
    ::dup2(err, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    // Hung up while it reads its slowed input.
    const std::string script = std::string("LD_PRELOAD=") + MULVEX_FAULTS_LIB +
                               " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
                               " MULVEX_SLOW_READ_US=20000 \"$0\" -1 -q -p1 a & p=$!;"
                               " sleep 0.3; kill -HUP $p; wait $p";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), MULVEX_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  std::string out(data.size() + 1, '\0');
  const std::string bytes = readFile(dir / "a.qrn");
  const size_t got = QARN_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  ASSERT_FALSE(QARN_isError(got));
  out.resize(got);
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace mulvex::faults
