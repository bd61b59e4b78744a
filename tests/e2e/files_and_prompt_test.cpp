// The binary on real files: output naming, the overwrite question, failure
// reports, --rm and the summary lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/support/pseudo_terminal.h"

namespace mulvex::testing {
namespace {

// The log without its progress lines ("\rWritten: <n> MB   "): whether one
// shows depends on how fast the machine is, never on what the run did.
std::string withoutProgress(std::string err) {
  const std::string start = "\rWritten: ";
  const std::string end = " MB   ";
  // The position is not advanced after an erase: the following text slides down to it, so progress
  // lines directly after one another are all removed. The clearing line also starts with "\r" but
  // has spaces next, so it stays.
  for (size_t at = err.find(start); at != std::string::npos; at = err.find(start, at)) {
    const size_t stop = err.find(end, at);
    // A start without its end is left in the text. Going on would find the same start again and
    // never finish.
    if (stop == std::string::npos) break;
    err.erase(at, stop + end.size() - at);
  }
  return err;
}

TEST(Files, CompressAppendsTheSuffixAndKeepsTheSource) {
  ScratchDir dir;
  const std::string data = sampleData(100000, 1);
  writeFile(dir / "a", data);
  // The suffix on an input does not stop compression: this file is compressed like any other and
  // gets a second suffix.
  writeFile(dir / "b.qrn", "not compressed, just named so");
  RunResult run = runShell(dir, "MULVEX a");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), data);
  EXPECT_EQ(readFile(dir / "a"), data);
  run = runShell(dir, "MULVEX b.qrn");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(decodeMulvexFile(dir / "b.qrn.qrn"), "not compressed, just named so");
}

TEST(Files, DecompressStripsTheSuffix) {
  struct Case {
    const char* input;  // a mulvex file is written under this name
    const char* output;
  };
  // Just the last suffix goes, so "a.qrn.qrn" becomes "a.qrn", and the directory part of a name is
  // kept.
  const std::vector<Case> cases = {
      {"a.qrn", "a"}, {"a.qrn.qrn", "a.qrn"}, {"sub/x.tar.qrn", "sub/x.tar"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "sub");
    const std::string data = sampleData(4000, 6);
    writeFile(dir / "plain", data);
    // Naming the output with -o creates the compressed input while the source stays at "plain", a
    // name that none of the cases decompresses to. The output name is therefore free and no
    // overwrite question arises.
    ASSERT_EQ(runShell(dir, std::string("MULVEX -q -o ") + c.input + " plain").status, 0);
    const RunResult run = runShell(dir, std::string("MULVEX -d ") + c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    char summary[128];
    std::snprintf(summary, sizeof summary, "%-20s: %zu bytes \n", c.input, data.size());
    // Comparing the whole log, not just searching it, shows that nothing else was printed.
    // Progress lines are taken out first because they depend on timing.
    EXPECT_EQ(withoutProgress(run.err), "\r" + std::string(79, ' ') + "\r" + summary);
    EXPECT_EQ(readFile(dir / c.output), data);
  }
}

TEST(Files, DecompressRefusesNamesWithoutTheSuffix) {
  ScratchDir dir;
  // A bare suffix with no name before it, the wrong case, a shortened suffix and none at all. "b"
  // is not created, so it fails at opening instead.
  for (const char* name : {".qrn", "a.QRN", "a.qr", "a"}) writeFile(dir / name, "x");
  const RunResult run = runShell(dir, "MULVEX -d .qrn a.QRN a.qr a b");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "mulvex: .qrn: Input file does not have extension .qrn.\n"
            "mulvex: a.QRN: Input file does not have extension .qrn.\n"
            "mulvex: a.qr: Input file does not have extension .qrn.\n"
            "mulvex: a: Input file does not have extension .qrn.\n"
            "mulvex: b: Failed to open input file.\n");
  // The directory still holds just the four inputs, so no refused name left an output behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            4);
}

TEST(Files, SummaryLineForAFile) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(5000, 2));
  const RunResult run = runShell(dir, "MULVEX a");
  ASSERT_EQ(run.status, 0);
  const size_t outputSize = readFile(dir / "a.qrn").size();
  char ratio[32];
  // The ratio is output size over input size in percent: 2500 bytes from 5000 would print as "
  // 50.00". It is computed from the real output, so the test does not depend on how well the data
  // compresses.
  std::snprintf(ratio, sizeof ratio, "%6.2f", 100.0 * outputSize / 5000);
  char expected[160];
  std::snprintf(expected, sizeof expected, "%-20s :%s%%   (%6d => %6zu bytes, %s)\n", "a", ratio,
                5000, outputSize, "a.qrn");
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  // The writer's clearing line comes before it: "\r", 79 spaces, "\r".
  EXPECT_EQ(withoutProgress(run.err), "\r" + std::string(79, ' ') + "\r" + expected);
}

TEST(Files, EmptyInputSummaryUsesDivisorOne) {
  ScratchDir dir;
  writeFile(dir / "empty", "");
  const RunResult run = runShell(dir, "MULVEX empty");
  ASSERT_EQ(run.status, 0) << run.err;
  const size_t outputSize = readFile(dir / "empty.qrn").size();
  char expected[160];
  // With no input bytes the ratio is taken over 1 instead of dividing by zero, so an output of 13
  // bytes would show as 1300.00%.
  std::snprintf(expected, sizeof expected, "%-20s :%6.2f%%   (%6d => %6zu bytes, %s)\n", "empty",
                100.0 * outputSize, 0, outputSize, "empty.qrn");
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  EXPECT_EQ(decodeMulvexFile(dir / "empty.qrn"), "");
}

TEST(Files, StdinToStdoutSummaryOnlyWithVerbose) {
  ScratchDir dir;
  const std::string data = sampleData(3000, 3);
  writeFile(dir / "a", data);
  // With both ends redirected there is no file name to report, and the default run stays silent.
  RunResult run = runShell(dir, "MULVEX < a > a.qrn");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");  // threshold lowered to 1 for stdin to stdout
  EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), data);
  run = runShell(dir, "MULVEX -v < a > b.qrn");
  EXPECT_EQ(run.status, 0);
  // -v raises the threshold to 3, which adds the chosen frame size.
  EXPECT_NE(run.err.find("\r" + std::string(79, ' ') + "\rstdin                :"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" bytes, stdout)\n"), std::string::npos) << run.err;
  // The extra messages go to standard error alone; verbosity must not change the compressed bytes.
  EXPECT_EQ(readFile(dir / "b.qrn"), readFile(dir / "a.qrn"));
}

TEST(Files, QuietShowsNoProgressOrClearingLine) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(3000, 4));
  const RunResult run = runShell(dir, "MULVEX -q a");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// For each case, unread is what remains of keys once the program has taken a single byte.
// "yes\nnext line\n" leaves "es\nnext line\n", so later input is still there for whoever reads the
// terminal next.
struct PromptCase {
  const char* name;
  std::string keys;  // typed at the terminal before the run; "\x04" ends the input
  bool overwritten;
  std::string unread;  // what the run must leave in the terminal
};

// The question is asked only on a terminal: the run's standard input is a
// pseudo-terminal with the answer typed in advance.
TEST(Files, OverwriteQuestion) {
  // The first byte alone decides, and only y or Y agrees. For the empty line that byte is the
  // newline itself, so nothing remains. "\x04" at the start of a line makes the terminal report
  // end of input, which counts as a refusal.
  const std::vector<PromptCase> cases = {
      {"y", "y\n", true, "\n"},
      {"Y", "Y\n", true, "\n"},
      {"yes", "yes\nnext line\n", true, "es\nnext line\n"},
      {"n", "n\n", false, "\n"},
      {"empty line", "\n", false, ""},
      {"end of input", "\x04", false, ""},
      {"no", "no\n", false, "o\n"},
  };
  const std::string question = "mulvex: a.qrn already exists; do you wish to overwrite (y/n) ? ";
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    PseudoTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    const std::string data = sampleData(2000, 5);
    writeFile(dir / "a", data);
    writeFile(dir / "a.qrn", "old");
    // The answer has to be typed before the run, because runShell returns only with the finished
    // result and nothing could be typed in between.
    ASSERT_TRUE(terminal.type(c.keys));
    const RunResult run = runShell(dir, "MULVEX a", terminal.slavePath());
    // Position 0 means that the question comes before any other output. After a yes the log goes
    // on with the run's own messages, so just its start is checked here.
    EXPECT_EQ(run.err.find(question), 0u) << run.err;
    if (c.overwritten) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), data);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, question + "mulvex: a: Not overwritten.\n");
      EXPECT_EQ(readFile(dir / "a.qrn"), "old");
    }
    // Exactly one byte was taken from the terminal.
    EXPECT_EQ(terminal.unread(), c.unread);
  }
}

TEST(Files, ExistingOutputWithoutQuestion) {
  struct Case {
    const char* name;
    std::string command;
    std::string report;
  };
  // Each case has its own reason not to ask: reports limited by -q, standard input taken up by the
  // data, or standard input that is no terminal. In the second case the command's own "< a"
  // replaces the answer file.
  const std::vector<Case> cases = {
      {"threshold 1", "MULVEX -q a", "mulvex: a: Output file exists.\n"},
      {"data from stdin", "MULVEX -o a.qrn < a", "mulvex: -: Output file exists.\n"},
      // An answer in a pipe or a file is data, never a reply.
      {"standard input not a terminal", "MULVEX a", "mulvex: a: Output file exists.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "a", "data");
    writeFile(dir / "a.qrn", "old");
    // The file offers a "y", so a program that wrongly read its answer from there would overwrite
    // the output and fail the checks below.
    writeFile(dir / "answer", "y\n");
    const RunResult run = runShell(dir, c.command, dir / "answer");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(readFile(dir / "a.qrn"), "old");
  }
}

TEST(Files, ForceOverwritesWithoutQuestion) {
  ScratchDir dir;
  writeFile(dir / "a", "fresh data");
  writeFile(dir / "a.qrn", "old");
  const RunResult run = runShell(dir, "MULVEX -q -f a");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), "fresh data");
}

TEST(Files, MissingInputIsReportedAndTheNextOneProcessed) {
  ScratchDir dir;
  writeFile(dir / "b", "second");
  const RunResult run = runShell(dir, "MULVEX missing b");
  // The failure of the first input stays in the exit status even though the second one succeeds.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mulvex: missing: Failed to open input file.\n");
  EXPECT_FALSE(exists(dir / "missing.qrn"));
  EXPECT_EQ(decodeMulvexFile(dir / "b.qrn"), "second");
}

TEST(Files, DirectoryInputIsRefused) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "sub");
  const RunResult run = runShell(dir, "MULVEX sub");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mulvex: sub: Input file is a directory.\n");
  EXPECT_FALSE(exists(dir / "sub.qrn"));
}

TEST(Files, RemoveSourceOnlyAfterSuccess) {
  ScratchDir dir;
  writeFile(dir / "a", "to be removed");
  writeFile(dir / "b", "to be kept");
  // The existing output makes the second run fail, since -q suppresses the question and -f is not
  // given. The source must then survive --rm.
  writeFile(dir / "b.qrn", "in the way");
  RunResult run = runShell(dir, "MULVEX -q --rm a");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), "to be removed");
  run = runShell(dir, "MULVEX -q --rm b");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir / "b"), "to be kept");
  EXPECT_EQ(readFile(dir / "b.qrn"), "in the way");
}

TEST(Files, RemoveWithStandardInputIsAFailure) {
  ScratchDir dir;
  writeFile(dir / "a", "data");
  // The program gets the data through a descriptor opened by the shell and has no file name to
  // remove.
  const RunResult run = runShell(dir, "MULVEX --rm < a > a.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mulvex: -: Failed to remove input file.\n");
  EXPECT_EQ(readFile(dir / "a"), "data");
  // The output is complete despite the status of 1: the failed removal does not undo the
  // compression.
  EXPECT_EQ(decodeMulvexFile(dir / "a.qrn"), "data");
}

TEST(Files, QuietTwiceHidesReportsButNotTheStatus) {
  ScratchDir dir;
  const RunResult run = runShell(dir, "MULVEX -qq missing");
  // With the report hidden, the exit status is the only sign of the failure.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace mulvex::testing
