// The progress view of the real binary on a pseudo-terminal: with
// --progress and standard error a terminal it appears while the input is
// still arriving (so it counts what the jobs consumed, not what the writer
// wrote), names what is tested in test mode, and replaces the "Written:"
// line; without --progress, or with standard error not a terminal, it never
// appears.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/run_binary.h"
#include "tests/support/sanitized.h"

namespace mulvex {
namespace {

using mulvex::testing::readFile;
using mulvex::testing::runShell;
using mulvex::testing::sampleData;
using mulvex::testing::ScratchDir;
using mulvex::testing::writeFile;

struct TerminalRun {
  int status = -1;
  std::string terminal;        // everything written to standard error
  bool viewBeforeEnd = false;  // `marker` appeared before the input was complete
};

// Reads what the terminal has for up to `wait`, appending to `text`.
void readTerminal(int master, std::string& text, std::chrono::milliseconds wait) {
  pollfd entry{master, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return;
  char piece[4096];
  const ssize_t got = ::read(master, piece, sizeof piece);
  if (got > 0) text.append(piece, static_cast<size_t>(got));
}

// Runs the binary with `arguments`, standard error on a new pseudo-terminal,
// standard output into `outputPath`, and `input` through a pipe: the first
// quarter at once, the rest only once `marker` shows on the terminal (or
// after `patience` without it).
TerminalRun runOnTerminal(const std::vector<std::string>& arguments, const std::string& input,
                          const std::string& outputPath, const std::string& marker,
                          std::chrono::seconds patience) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int feed[2];
  if (slave < 0 || ::pipe2(feed, O_CLOEXEC) != 0) return run;
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> words{MULVEX_BINARY};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(feed[0], STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::alarm(120);  // never outlives a broken test
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(feed[0]);
  ::close(slave);
  ::close(output);
  std::signal(SIGPIPE, SIG_IGN);
  const auto writeAll = [&](const char* data, size_t size) {
    while (size > 0) {
      const ssize_t put = ::write(feed[1], data, size);
      if (put <= 0) return;
      data += put;
      size -= static_cast<size_t>(put);
    }
  };
  const size_t head = input.size() / 4;
  writeAll(input.data(), head);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (run.terminal.find(marker) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    readTerminal(master, run.terminal, std::chrono::milliseconds(100));
  }
  run.viewBeforeEnd = run.terminal.find(marker) != std::string::npos;
  writeAll(input.data() + head, input.size() - head);
  ::close(feed[1]);
  int status = 0;
  for (;;) {
    readTerminal(master, run.terminal, std::chrono::milliseconds(50));
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
  }
  // What the program wrote just before it ended.
  for (int i = 0; i < 20; ++i) readTerminal(master, run.terminal, std::chrono::milliseconds(10));
  ::close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct ViewCase {
  const char* name;
  std::vector<std::string> arguments;
  bool compressedInput;  // the input is the compressed sample
  bool viewExpected;
  const char* marker;  // the start of the view's line
};

class ProgressTerminalTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ProgressTerminalTest, Case) {
  const ViewCase& c = GetParam();
  ScratchDir dir;
  // Several frames at every level; a third of that under a sanitizer, where
  // level 19 runs ten times slower.
  const std::string data = sampleData(mulvex::testing::kSanitized ? 2 << 20 : 6 << 20, 23);
  writeFile(dir / "data", data);
  ASSERT_EQ(runShell(dir, "MULVEX -q -k data").status, 0);
  const std::string compressed = readFile(dir / "data.qrn");
  const TerminalRun run =
      runOnTerminal(c.arguments, c.compressedInput ? compressed : data, dir / "out", c.marker,
                    std::chrono::seconds(c.viewExpected ? 30 : 2));
  ASSERT_EQ(run.status, 0) << run.terminal;
  EXPECT_EQ(run.viewBeforeEnd, c.viewExpected) << run.terminal;
  if (c.viewExpected) {
    // The view's fields, and no "Written:" line beside it.
    const size_t at = run.terminal.find(c.marker);
    const std::string line = run.terminal.substr(at, run.terminal.find('\r', at) - at);
    EXPECT_NE(line.find(" / "), std::string::npos) << line;
    EXPECT_NE(line.find(" = "), std::string::npos) << line;
    EXPECT_NE(line.find("/s  "), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(run.terminal.find("Written:"), std::string::npos) << run.terminal;
  }
  const std::string out = readFile(dir / "out");
  const bool testing = std::find(c.arguments.begin(), c.arguments.end(), "-t") != c.arguments.end();
  if (testing) {
    EXPECT_EQ(out, "");
  } else if (c.compressedInput) {
    EXPECT_TRUE(out == data);
  } else {
    EXPECT_TRUE(mulvex::testing::decodeMulvexFile(dir / "out") == data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Binary, ProgressTerminalTest,
    ::testing::Values(ViewCase{"Compress", {"--progress", "-c"}, false, true, "stdin: "},
                      ViewCase{"CompressManyThreadsHighLevel",
                               {"--progress", "-19", "-T", "4", "-c"},
                               false,
                               true,
                               "stdin: "},
                      ViewCase{"Decompress", {"--progress", "-dc"}, true, true, "stdin: "},
                      ViewCase{"Test", {"--progress", "-t"}, true, true, "testing stdin: "},
                      ViewCase{"NotAskedFor", {"-v", "-c"}, false, false, "stdin: "}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

// Standard error in a file: --progress leaves the run as it was, with no
// view and the default lines only.
TEST(ProgressView, NoViewWhenStandardErrorIsNoTerminal) {
  ScratchDir dir;
  writeFile(dir / "data", sampleData(1 << 20, 5));
  const auto run = runShell(dir, "MULVEX --progress -k data");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("data: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("data                 :"), std::string::npos) << run.err;
  EXPECT_TRUE(mulvex::testing::decodeMulvexFile(dir / "data.qrn") == readFile(dir / "data"));
}

}  // namespace
}  // namespace mulvex
