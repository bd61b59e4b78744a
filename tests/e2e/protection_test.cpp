// What the driver protects: the input is never written onto, a new output
// never grants more access than its source, and it keeps the source's
// modification time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_binary.h"

namespace mulvex::testing {
namespace {

// Runs the real binary in a fresh ScratchDir for each case, then judges it by exit status, error
// text and what is left on disk. runShell sets up links, umask and timestamps as well as running
// the command, so the shell's own redirections take part in the cases. Permission bits are read
// back through modeOf, times through stat directly.
TEST(Protection, OutputNamingTheInputIsRefused) {
  struct Case {
    const char* name;
    const char* setup;
    const char* command;
    const char* report;
  };
  // "link as input" names no output, so the default a.qrn is used, which leads through a.qrn.link
  // back to a.
  const std::vector<Case> cases = {
      {"same name", "", "MULVEX -f -o a a", "mulvex: a: Output file is the input file.\n"},
      {"hard link", "ln a hard", "MULVEX -f -o hard a",
       "mulvex: a: Output file is the input file.\n"},
      {"symbolic link", "ln -s a soft", "MULVEX -f -o soft a",
       "mulvex: a: Output file is the input file.\n"},
      {"link as input", "ln -s a a.qrn.link && ln -s a.qrn.link a.qrn", "MULVEX -f a",
       "mulvex: a: Output file is the input file.\n"},
      {"stdin is the output", "", "MULVEX -f -o a < a",
       "mulvex: -: Output file is the input file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string data = sampleData(5000, 31);
    writeFile(dir / "a", data);
    if (*c.setup != '\0') {
      ASSERT_EQ(runShell(dir, c.setup).status, 0);
    }
    const RunResult run = runShell(dir, c.command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.report);
    // Status and message alone would not show an input that was truncated before the refusal.
    EXPECT_EQ(readFile(dir / "a"), data);
  }
}

mode_t modeOf(const std::string& path) {
  // Zeroed so that a missing file gives mode 0, which matches no expected value here.
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(Protection, NewOutputTakesTheSourcePermissions) {
  struct Case {
    mode_t source;
    const char* umask;
    mode_t expected;
  };
  // Expected is the source mode less the umask bits: 0644 under 077 gives 0600.
  const std::vector<Case> cases = {
      {0600, "022", 0600}, {0640, "022", 0640}, {0644, "077", 0600},
      {0755, "022", 0755}, {0604, "000", 0604},
  };
  for (const Case& c : cases) {
    // The trace shows the mode in decimal, so 0600 appears as 384.
    SCOPED_TRACE(std::to_string(c.source) + " umask " + c.umask);
    ScratchDir dir;
    writeFile(dir / "a", "secret");
    ::chmod((dir / "a").c_str(), c.source);
    const RunResult run = runShell(dir, std::string("umask ") + c.umask + " && MULVEX -q a");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(modeOf(dir / "a.qrn"), c.expected);
  }
}

TEST(Protection, OutputFromStandardInputGetsTheDefaultMode) {
  ScratchDir dir;
  writeFile(dir / "a", "data");
  ::chmod((dir / "a").c_str(), 0600);
  const RunResult run = runShell(dir, "umask 022 && MULVEX -q -o a.qrn < a");
  ASSERT_EQ(run.status, 0) << run.err;
  // 0666 less umask 022; the 0600 of the redirected file is not carried over.
  EXPECT_EQ(modeOf(dir / "a.qrn"), 0644u);
}

TEST(Protection, OutputGetsTheSourceModificationTime) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(300000, 32));
  // The half second makes tv_nsec 500000000, so a time cut to whole seconds fails below.
  ASSERT_EQ(runShell(dir, "touch -d '2001-02-03 04:05:06.5' a").status, 0);
  struct stat source {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &source), 0);
  struct Case {
    const char* command;
    const char* output;
  };
  // Kept source, then a removed one (the output is synced before that).
  for (const Case& c :
       {Case{"MULVEX -q a", "a.qrn"}, Case{"MULVEX -q --rm -o b.qrn a.qrn", "b.qrn"}}) {
    SCOPED_TRACE(c.command);
    // Order matters: the second command's input is the a.qrn made by the first, so the time must
    // survive both steps.
    const RunResult run = runShell(dir, c.command);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat output {};
    ASSERT_EQ(::stat((dir / c.output).c_str(), &output), 0);
    EXPECT_EQ(output.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(output.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
  }
  EXPECT_FALSE(exists(dir / "a.qrn"));
}

}  // namespace
}  // namespace mulvex::testing
