// The memory limit (--memlimit, -M) on the real binary: compressing and
// decompressing under a limit give the same bytes as without one, a limit
// smaller than a single frame still lets the run go on (one frame at a
// time), and the peak resident memory of a limited run, as the kernel
// reports it, stays within the limit. (Peak memory is not checked under a
// sanitizer, whose own allocator keeps freed memory.)
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_binary.h"
#include "tests/support/sanitized.h"

namespace mulvex::testing {
namespace {

// Half text-like, half random bytes of a fixed seed: frames compress to
// about half their size, so each holds real input and output.
std::string mixedData(size_t size) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "\n", "epsilon "};
  std::string data;
  data.reserve(size + 16);
  uint64_t state = 0x243F6A8885A308D3ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (data.size() < size) {
    const uint64_t r = next();
    if (r % 2 == 0) {
      for (int i = 0; i < 8; ++i) data += static_cast<char>(next() & 0xFF);
    } else {
      data += words[r % 6];
    }
  }
  data.resize(size);
  return data;
}

struct Measured {
  int status = -1;
  long peakKiB = 0;  // the binary's peak resident memory
};

// Runs the binary with args in dir, standard input from inPath and standard
// output into outPath, through GNU time, which reports the peak resident
// memory of the binary alone (a child forked from this test would carry
// the test's own peak into its figure).
Measured runMeasured(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::string& inPath, const std::string& outPath) {
  std::string command = "/usr/bin/time -f %M -o .peak MULVEX";
  for (const std::string& a : args) {
    command += ' ';
    command += shellQuoted(a);
  }
  command += " < ";
  command += shellQuoted(inPath);
  command += " > ";
  command += shellQuoted(outPath);
  Measured result;
  result.status = runShell(dir, command).status;
  result.peakKiB = std::atol(readFile(dir / ".peak").c_str());
  return result;
}

TEST(MemoryLimit, LimitedRunsGiveTheSameBytesWithinTheLimit) {
  if (std::system("/usr/bin/time -f %M true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no GNU time";
  }
  ScratchDir dir;
  // Six frames of 8 MiB at level 3 (three under a sanitizer).
  const std::string data = mixedData(kSanitized ? (20 << 20) : (48 << 20));
  writeFile(dir / "in", data);
  const Measured plain = runMeasured(dir, {"-3", "-q", "-p6", "-c"}, dir / "in", dir / "plain.qrn");
  ASSERT_EQ(plain.status, 0);
  const std::string compressed = readFile(dir / "plain.qrn");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;     // file in dir
    std::string expected;  // the output's bytes
    long limitKiB;         // peak memory allowed; 0: not checked
  };
  const std::vector<Case> cases = {
      // One frame in flight costs about 21 MiB at level 3: one at a time.
      {"compress, 40 MiB",
       {"-3", "-q", "-p6", "-c", "--memlimit", "40MiB"},
       "in",
       compressed,
       40 << 10},
      {"compress, -M in bytes",
       {"-3", "-q", "-p6", "-c", "-M", "41943040"},
       "in",
       compressed,
       40 << 10},
      // Less than a single frame: still one at a time, never a failure.
      {"compress, 1 byte", {"-3", "-q", "-p6", "-c", "-M", "1"}, "in", compressed, 0},
      {"decompress, 40 MiB", {"-d", "-q", "-p6", "-c", "-M", "40MiB"}, "plain.qrn", data, 40 << 10},
      {"decompress, 1 byte", {"-d", "-q", "-p6", "-c", "-M", "1"}, "plain.qrn", data, 0},
      {"test, 1 KiB", {"-t", "-q", "-p6", "-M", "1KiB"}, "plain.qrn", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured run = runMeasured(dir, c.args, dir / c.input, dir / "out");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(readFile(dir / "out") == c.expected) << "output differs";
    std::printf("%s: peak %ld KiB\n", c.name, run.peakKiB);
    if (c.limitKiB != 0 && !kSanitized) {
      EXPECT_LE(run.peakKiB, c.limitKiB);
    }
  }
}

}  // namespace
}  // namespace mulvex::testing
