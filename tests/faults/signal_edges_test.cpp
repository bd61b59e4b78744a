// Signals beyond the usual three: SIGXCPU, which a CPU-time limit sends,
// ends the run part-way like SIGTERM: the partial output at the derived name
// and its temporary file go, the source stays, and the process ends by the
// signal. Reads are slowed by the interposer so the run is still busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run_process.h"

namespace mulvex::faults {
namespace {

// The first entry of dir whose name contains `part`, or "".
std::string nameWith(const std::string& dir, const std::string& part) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) return name;
  }
  return std::string();
}

// Whether text is well-formed UTF-8 (no cut sequence).
bool wellFormedUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Runs the binary in dir with args and slowed reads, waits (at most 60 s)
// for a file named with `awaited`, sends `sig` and returns the raw wait
// status; `started` tells whether the file appeared first.
// With sig 0, `meanwhile` runs instead and the run is left to end.
int interruptOnce(const TempDir& dir, std::vector<std::string> args, const std::string& awaited,
                  int sig, bool& started, std::string* seen = nullptr,
                  const std::function<void()>& meanwhile = {}) {
  args.insert(args.begin(), MULVEX_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = slowReadEnvironment();
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  started = false;
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(sig, SIG_DFL);
    // The default action of SIGXCPU writes a core dump: none in the folder.
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::alarm(60);
    ::execve(MULVEX_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  if (child < 0) return -1;
  int raw = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &raw, WNOHANG) == child) return raw;
    const std::string name = nameWith(dir.path(), awaited);
    if (!name.empty()) {
      if (seen != nullptr) *seen = name;
      started = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (started && sig == 0) {
    meanwhile();
  } else {
    ::kill(child, started ? sig : SIGKILL);
  }
  ::waitpid(child, &raw, 0);
  return raw;
}

TEST(SignalEdges, CpuTimeLimitRemovesThePartialOutput) {
  TempDir dir{"mulvex-sigxcpu"};
  const std::string data = sampleText(8 << 20, 21);
  writeFile(dir / "a", data);
  struct Case {
    std::vector<std::string> args;
    std::string awaited;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{"-1", "-q", "-p2", "a"}, ".a.qrn.mulvex-", {"a"}},
      {{"-1", "-q", "-p1", "--rm", "a"}, ".a.qrn.mulvex-", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    bool started = false;
    const int raw = interruptOnce(dir, c.args, c.awaited, SIGXCPU, started);
    ASSERT_TRUE(started) << "the run ended before the signal";
    ASSERT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGXCPU);
    EXPECT_EQ(readFile(dir / "a"), data);
    EXPECT_EQ(namesIn(dir.path()), c.left);
  }
}

// A name near the longest a folder holds gets a shortened temporary name,
// cut between characters: a file system that checks names as UTF-8 would
// refuse a cut one. The run, ended part-way, leaves only its source.
TEST(SignalEdges, ShortenedTemporaryNamesStayWholeCharacters) {
  TempDir dir{"mulvex-utf8"};
  const std::string data = sampleText(8 << 20, 22);
  // 1 + 2 x 124 + 2 = 251 bytes; the temporary name keeps 240 of them,
  // which would end inside a character.
  std::string input = "x";
  for (int i = 0; i < 125; ++i) input += "\xC3\xA9";
  writeFile(dir / input, data);
  bool started = false;
  std::string seen;
  const int raw =
      interruptOnce(dir, {"-1", "-q", "-p2", input}, ".mulvex-", SIGTERM, started, &seen);
  ASSERT_TRUE(started) << "the run ended before the signal";
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_TRUE(wellFormedUtf8(seen)) << seen;
  EXPECT_LT(seen.size(), 256u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{input});
}

// --rm removes the file that was read, never one put at its name while the
// run went on: that one stays, the output stands, and the run says the
// source was not removed.
TEST(SignalEdges, SourceReplacedMeanwhileIsNotRemoved) {
  TempDir dir{"mulvex-replaced"};
  const std::string data = sampleText(8 << 20, 23);
  writeFile(dir / "a", data);
  writeFile(dir / "new", "saved meanwhile\n");
  bool started = false;
  const int raw = interruptOnce(dir, {"-1", "-p2", "--rm", "a"}, ".a.qrn.mulvex-", 0, started,
                                nullptr, [&] { std::filesystem::rename(dir / "new", dir / "a"); });
  ASSERT_TRUE(started) << "the run ended before the source was replaced";
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(readFile(dir / "a"), "saved meanwhile\n");
  const ProcessResult decoded = runProcess(dir.path(), MULVEX_BINARY, {"-dc", "a.qrn"});
  EXPECT_TRUE(decoded.exitedWith(0)) << decoded.describe();
  EXPECT_TRUE(decoded.out == data);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "a.qrn"}));
}

}  // namespace
}  // namespace mulvex::faults
