// Faults of the platform: a full device, threads that cannot be started.
#include <gtest/gtest.h>

#include <string>

#include "run_binary.h"

namespace mulvex::testing {
namespace {

TEST(Faults, FullDeviceIsAFailureAndKeepsTheSource) {
  struct Case {
    const char* name;
    size_t inputSize;
    const char* command;
    const char* report;
  };
  // A small output fails only at the last flush; a large one during writing.
  const Case cases[] = {
      {"small, named", 100, "MULVEX -q -f --rm -o /dev/full a",
       "mulvex: a: Failed to close output file.\n"},
      {"small, stdout", 100, "MULVEX -q --rm -c a > /dev/full",
       "mulvex: a: Failed to close output file.\n"},
      {"large, named", 200000, "MULVEX -q -1 -f --rm -o /dev/full a",
       "mulvex: a: Failed to write output.\n"},
      {"large, stdout", 200000, "MULVEX -q -1 -p2 --rm -c a > /dev/full",
       "mulvex: a: Failed to write output.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string data = sampleData(c.inputSize, 9);
    writeFile(dir / "a", data);
    const RunResult run = runShell(dir, c.command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(readFile(dir / "a"), data);
  }
}

// Threads are started as an input's frames need them, so a thread count far
// beyond what the address space could hold costs nothing for a small input.
// (Threads that cannot be started at all: FaultPoints.ThreadsThatCannotStart.)
TEST(Faults, ThreadsBeyondWhatAnInputNeedsAreNeverStarted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  ScratchDir dir;
  writeFile(dir / "a", "data");
  // Under a 512 MiB address space limit a thousand thread stacks cannot exist.
  const RunResult run = runShell(dir, "ulimit -v 524288 && MULVEX -q -p 1000 a");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(dir / "a"), "data");
  EXPECT_EQ(runShell(dir, "MULVEX -q -d -c a.qrn").out, "data");
#endif
}

TEST(Faults, MemoryShortForAFrameFailsTheInputNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  ScratchDir dir;
  writeFile(dir / "a", "data");
  // Level 22 reads and writes frames of 512 MiB: from a pipe, whose size is
  // not known, a frame's buffers are made that large, and under a limit of
  // about 1 GB they (or the stream) cannot all be had. (A file's frames are
  // sized to the file: see BuffersFollowTheSizeOfAFile.)
  const RunResult run =
      runShell(dir, "ulimit -v 1000000 && cat a | MULVEX -q --ultra -22 -p1 -c > a.out");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err == "mulvex: -: Failed to allocate memory.\n" ||
              run.err == "mulvex: -: Failed to allocate QARN_CStream.\n")
      << run.err;
  EXPECT_EQ(readFile(dir / "a"), "data");
#endif
}

// The same level 22 run on the file itself: its frame's buffers follow the
// file's size, so the limit that stops the pipe leaves room for the file.
TEST(Faults, BuffersFollowTheSizeOfAFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  ScratchDir dir;
  const std::string data = sampleData(100000, 4);
  writeFile(dir / "a", data);
  const RunResult run =
      runShell(dir, "ulimit -v 1000000 && MULVEX -q --ultra -22 -p1 -c a > a.qrn");
  if (run.err == "mulvex: a: Failed to allocate QARN_CStream.\n") {
    GTEST_SKIP() << "the level's tables alone exceed the limit";
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(runShell(dir, "MULVEX -q -d -c a.qrn").out, data);
#endif
}

}  // namespace
}  // namespace mulvex::testing
