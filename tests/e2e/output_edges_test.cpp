// The binary at the edges of its output: a file-size limit, a standard error
// without reader, names too long for their folder, standard descriptors
// closed by the caller under any of their names, and a question that nobody
// could see. In each, no file is lost, no hidden temporary file stays, and
// the run fails or succeeds as it says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/support/pseudo_terminal.h"

namespace mulvex::testing {
namespace {

// Bytes that do not compress, the same for the same seed.
std::string noise(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

// The names in dir that start with a dot (temporary outputs are hidden).
std::vector<std::string> hiddenNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// The binary in dir with `args`, its standard error a pipe whose reading end
// is already closed, standard output into dir/.out. Returns the raw wait
// status (or -1), after at most 60 s.
int runWithStderrUnread(const ScratchDir& dir, std::vector<std::string> args) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::close(ends[0]);
  args.insert(args.begin(), MULVEX_BINARY);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = dir / ".out";
  const pid_t child = ::fork();
  if (child == 0) {
    // As a shell starts a job: SIGPIPE in its default state.
    ::signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(ends[1], 2);
    ::alarm(60);
    ::execv(MULVEX_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  int raw = -1;
  if (child < 0 || ::waitpid(child, &raw, 0) != child) return -1;
  std::remove(outPath.c_str());
  return raw;
}

// A file-size limit (ulimit -f) below the output: the write fails, the
// partial output and its temporary file go, the source stays, and the run
// goes on to the next input, which fits.
TEST(OutputEdges, FileSizeLimitFailsTheWriteAndLeavesNothing) {
  ScratchDir dir;
  const std::string big = noise(600000, 1);
  const std::string small = sampleData(2000, 2);
  writeFile(dir / "big", big);
  writeFile(dir / "small", small);
  for (const char* mode : {"", "--rm ", "-f "}) {
    SCOPED_TRACE(mode);
    const RunResult run =
        runShell(dir, std::string("ulimit -f 100; MULVEX -v -p2 ") + mode + "big small");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("mulvex: big: Failed to write output."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir / "big"), big);
    EXPECT_FALSE(exists(dir / "big.qrn"));
    EXPECT_EQ(decodeMulvexFile(dir / "small.qrn"), small);
    EXPECT_EQ(hiddenNames(dir.path()), std::vector<std::string>{});
    if (std::string(mode) == "--rm ") {
      EXPECT_FALSE(exists(dir / "small"));
      writeFile(dir / "small", small);
    }
    std::remove((dir / "small.qrn").c_str());
  }
}

// Messages to a standard error nobody reads are lost, and the run completes:
// the output stands whole at its name, no temporary file stays, and --rm
// removes the source only then.
TEST(OutputEdges, StandardErrorWithoutReaderLosesOnlyMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* output;
    const char* source;  // nullptr: removed
    bool decompressing;
  };
  const std::vector<Case> cases = {
      {{"-v", "-p2", "a"}, "a.qrn", "a", false},
      {{"-v", "-v", "-p1", "--rm", "a"}, "a.qrn", nullptr, false},
      {{"-v", "-d", "-f", "b.qrn"}, "b", "b.qrn", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ScratchDir dir;
    const std::string data = noise(300000, 3) + sampleData(300000, 4);
    writeFile(dir / "a", data);
    ASSERT_EQ(runShell(dir, "MULVEX -q -o b.qrn a").status, 0);
    writeFile(dir / "b", "old");
    const int raw = runWithStderrUnread(dir, c.args);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const std::string output = dir / c.output;
    EXPECT_EQ(c.decompressing ? readFile(output) : decodeMulvexFile(output), data);
    if (c.source != nullptr) {
      EXPECT_TRUE(exists(dir / c.source));
    } else {
      EXPECT_FALSE(exists(dir / "a"));
    }
    EXPECT_EQ(hiddenNames(dir.path()), std::vector<std::string>{});
  }
}

// A derived name longer than the folder allows is refused before the input
// is read, with the system's reason at -v; the hidden temporary name, which
// is longer than its final name, never makes a fitting name fail.
TEST(OutputEdges, NamesNearTheLongestAFolderHolds) {
  struct Case {
    size_t inputLength;
    const char* options;
    int status;
  };
  // 255 is the longest name of the folders the tests run in.
  const std::vector<Case> cases = {
      {251, "-v", 0},     // a.qrn of 255 bytes
      {252, "-v", 1},     // a.qrn of 256 bytes
      {255, "-v", 1},     // the input as long as it can be
      {255, "-v -d", 0},  // decompressed to 251 bytes
      {252, "-v -f", 1},  // -f changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inputLength) + " " + c.options);
    ScratchDir dir;
    const bool decompress = std::string(c.options).find("-d") != std::string::npos;
    const std::string input =
        std::string(c.inputLength - (decompress ? 4 : 0), 'n') + (decompress ? ".qrn" : "");
    const std::string data = sampleData(50000, 5);
    writeFile(dir / "plain", data);
    if (decompress) {
      ASSERT_EQ(runShell(dir, "MULVEX -q -o " + input + " plain").status, 0);
    } else {
      writeFile(dir / input, data);
    }
    const RunResult run = runShell(dir, std::string("MULVEX ") + c.options + " " + input);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(exists(dir / input));
    EXPECT_EQ(hiddenNames(dir.path()), std::vector<std::string>{});
    if (c.status == 0) {
      const std::string output = decompress ? input.substr(0, input.size() - 4) : input + ".qrn";
      EXPECT_EQ(decompress ? readFile(dir / output) : decodeMulvexFile(dir / output), data);
      continue;
    }
    EXPECT_NE(run.err.find("Failed to open output file."), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("File name too long"), std::string::npos) << run.err;
    // Refused before any frame was made: no summary line.
    EXPECT_EQ(run.err.find("=>"), std::string::npos) << run.err;
  }
}

// Standard output or input closed by the caller is no stream under any of
// its names: the run fails with "Bad file descriptor" and the source stays.
// /dev/null named on purpose still serves.
TEST(OutputEdges, ClosedStandardDescriptorsUnderAnyName) {
  struct Case {
    const char* command;
    int status;
    bool sourceKept;
  };
  const std::vector<Case> cases = {
      {"MULVEX -v --rm a -o //dev/stdout >&-", 1, true},
      {"MULVEX -v --rm a -o /dev/./stdout >&-", 1, true},
      {"MULVEX -v --rm a -o /dev/fd/../fd/1 >&-", 1, true},
      {"MULVEX -v --rm -f a -o out-link >&-", 1, true},
      {"MULVEX -v --rm -f a -o /dev/stderr 2>&- 1>/dev/null", 1, true},
      {"MULVEX -v -f -c /dev/stdin <&- > o.qrn", 1, true},
      {"MULVEX -v -f -c /proc/self/fd/0 <&- > o.qrn", 1, true},
      {"MULVEX -v --rm a -o /dev/null >&-", 0, false},
      {"MULVEX -v --rm a -o /dev/null <&- 2>&-", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScratchDir dir;
    const std::string data = sampleData(20000, 6);
    writeFile(dir / "a", data);
    std::filesystem::create_symlink("/dev/stdout", dir / "out-link");
    const RunResult run = runShell(dir, c.command);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(exists(dir / "a"), c.sourceKept);
    if (c.status == 1 && std::string(c.command).find("2>&-") == std::string::npos) {
      EXPECT_NE(run.err.find("Bad file descriptor"), std::string::npos) << run.err;
    }
    if (exists(dir / "o.qrn")) {
      EXPECT_EQ(readFile(dir / "o.qrn"), "");
    }
  }
}

// Standard error closed: the question could not be seen, so none is asked
// and no answer is read, even from a terminal; the old output stays.
TEST(OutputEdges, NoQuestionIntoAClosedStandardError) {
  ScratchDir dir;
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  const std::string data = sampleData(3000, 7);
  writeFile(dir / "a", data);
  writeFile(dir / "a.qrn", "old");
  ASSERT_TRUE(terminal.type("y\n"));
  const RunResult run = runShell(dir, "MULVEX a 2>&-", terminal.slavePath());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir / "a.qrn"), "old");
  EXPECT_EQ(terminal.unread(), "y\n");
  EXPECT_EQ(hiddenNames(dir.path()), std::vector<std::string>{});
}

// A file named "-.qrn" decodes into a file named "-", not onto standard
// output (where --rm would then have removed the only copy).
TEST(OutputEdges, DashFileDecodesIntoAFileNamedDash) {
  for (const char* command : {"MULVEX -d --rm -- -.qrn", "MULVEX -d --rm ./-.qrn",
                              "MULVEX -d -q --rm -- -.qrn other.qrn"}) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    const std::string data = sampleData(5000, 8);
    writeFile(dir / "plain", data);
    ASSERT_EQ(runShell(dir, "MULVEX -q -o ./-.qrn plain && MULVEX -q -o other.qrn plain").status,
              0);
    const RunResult run = runShell(dir, command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(dir / "-"), data);
    EXPECT_FALSE(exists(dir / "-.qrn"));
  }
}

}  // namespace
}  // namespace mulvex::testing
