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

TEST(Faults, ThreadsThatCannotStartEndTheRunWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  ScratchDir dir;
  writeFile(dir / "a", "data");
  // Under a 512 MiB address space limit a thousand thread stacks cannot exist.
  const RunResult run = runShell(dir, "ulimit -v 524288 && MULVEX -p 1000 a");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("mulvex: cannot start threads: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(readFile(dir / "a"), "data");
#endif
}

TEST(Faults, MemoryShortForAFrameFailsTheInputNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  ScratchDir dir;
  writeFile(dir / "a", "data");
  // Level 22 reads and writes frames of 512 MiB: under a limit of about
  // 1 GB the frame's buffers (or its stream) cannot all be had.
  const RunResult run =
      runShell(dir, "ulimit -v 1000000 && MULVEX -q --ultra -22 -p1 -c a > a.out");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err == "mulvex: a: Failed to allocate memory.\n" ||
              run.err == "mulvex: a: Failed to allocate QARN_CStream.\n")
      << run.err;
  EXPECT_EQ(readFile(dir / "a"), "data");
#endif
}

}  // namespace
}  // namespace mulvex::testing
