// Hostile compressed files built by hand: forged size frames that claim
// 4 GiB, frames that declare the largest window, long runs of tiny or empty
// blocks, many tiny frames, output bombs. Each is tested with the binary
// (-t): it must end with the documented status and message, without a
// crash, and (outside the sanitizers, which have their own memory costs) with
// a peak memory that follows what the data holds, not what it claims.
// bench/hostile-memory.sh measures the same kinds of input at full size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/size_frame.h"
#include "qarn/qarn.h"
#include "tests/faults/run_process.h"

namespace mulvex::faults {
namespace {

// Under a sanitizer memory is not measured (it has costs of its own) and the
// long inputs are shortened, since every byte decoded costs many times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
constexpr size_t kShorten = 16;
#else
constexpr bool kMeasureMemory = true;
constexpr size_t kShorten = 1;
#endif

std::string record(uint32_t size) {
  const auto bytes = SizeFrame::encode(size);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A Qarn frame without checksum or content size.
std::string frame(unsigned windowLog, const std::string& blocks) {
  return std::string("\x51\x52\x4E\xB5", 4) + static_cast<char>(windowLog - 10) + blocks;
}

enum BlockType { kRaw = 0, kRun = 1 };

std::string block(bool last, BlockType type, uint32_t size, const std::string& content) {
  const uint32_t header = (last ? 1u : 0u) | (uint32_t{type} << 1) | (size << 3);
  std::string bytes{static_cast<char>(header & 0xFF), static_cast<char>((header >> 8) & 0xFF),
                    static_cast<char>(header >> 16)};
  return bytes + content;
}

std::string repeated(const std::string& piece, size_t count) {
  std::string all;
  all.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) all += piece;
  return all;
}

std::string recorded(const std::string& f) { return record(static_cast<uint32_t>(f.size())) + f; }

// A frame of `count` run blocks of 128 KiB each: 4 bytes per 128 KiB.
std::string runFrame(size_t count) {
  return frame(
      20, repeated(block(false, kRun, 131072, "a"), count - 1) + block(true, kRun, 131072, "b"));
}

// The library's own name for what is wrong with a frame.
std::string libraryVerdict(const std::string& bytes) {
  std::string out(16, '\0');
  const size_t result = QARN_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  return QARN_isError(result) ? QARN_getErrorName(result) : "";
}

constexpr const char* kTime = "/usr/bin/time";

struct Hostile {
  const char* name;
  std::string bytes;
  const char* threads;
  std::string message;  // "" for success
  uint64_t decodedSize;
  long peakLimitMiB;
};

void expectHandled(const TempDir& dir, const Hostile& h) {
  SCOPED_TRACE(h.name);
  writeFile(dir / "h.qrn", h.bytes);
  // The peak is taken by GNU time, whose own child starts small: a child of
  // the test would carry the test's memory into its high-water mark.
  const bool measure = kMeasureMemory;
  if (measure) {
    ASSERT_TRUE(pathExists(kTime)) << kTime << " (GNU time, Debian package time) is missing";
  }
  const std::vector<std::string> command = {"-t", "-v", h.threads, "h.qrn"};
  std::vector<std::string> args = {"-f", "%M", "-o", dir / "peak", MULVEX_BINARY};
  args.insert(args.end(), command.begin(), command.end());
  const ProcessResult r =
      measure ? runProcess(dir.path(), kTime, args, {}, "/dev/null", 120)
              : runProcess(dir.path(), MULVEX_BINARY, command, {}, "/dev/null", 120);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.signal, 0) << r.describe();
  ASSERT_FALSE(r.reportsCrash()) << r.describe();
  if (h.message.empty()) {
    EXPECT_EQ(r.status, 0) << r.describe();
    const std::string summary = "h.qrn               : " + std::to_string(h.decodedSize) + " bytes";
    EXPECT_NE(r.err.find(summary), std::string::npos) << r.describe();
  } else {
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_NE(r.err.find("mulvex: h.qrn: " + h.message + ".\n"), std::string::npos) << r.describe();
  }
  if (measure) {
    // After a failing command the report starts with a line of its own.
    std::string report = readFile(dir / "peak");
    while (!report.empty() && report.back() == '\n') report.pop_back();
    const long peakKiB = std::atol(report.substr(report.rfind('\n') + 1).c_str());
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, h.peakLimitMiB * 1024) << "peak memory in KiB";
  }
  EXPECT_EQ(readFile(dir / "h.qrn"), h.bytes);
}

TEST(HostileInputs, FailCleanlyOrDecodeInMemoryTheirDataJustifies) {
  const std::string tiny = frame(20, block(true, kRaw, 1, "x"));
  const std::string hugeWindow = frame(41, block(true, kRaw, 1, "x"));
  const std::string raw16 = repeated(block(false, kRaw, 131072, std::string(131072, 'r')), 128);
  const std::vector<Hostile> cases = {
      // A record claiming 4 GiB in front of a few bytes: nothing near 4 GiB
      // is allocated, and the missing rest is reported.
      {"forged 4 GiB, tiny frame", record(0xFFFFFFFF) + tiny, "-p4", "Incomplete block", 0, 48},
      {"forged 4 GiB, 16 MiB of raw blocks", record(0xFFFFFFFF) + frame(20, raw16), "-p4",
       "Incomplete block", 0, 64},
      {"forged 4 GiB, serial part after it", recorded(tiny) + record(0xFFFFFFF0) + tiny + tiny,
       "-p2", "Incomplete block", 0, 48},
      {"largest window", recorded(hugeWindow), "-p2", libraryVerdict(hugeWindow), 0, 48},
      {"largest window, serial", hugeWindow, "-p2", libraryVerdict(hugeWindow), 0, 48},
      // A large declared window with little content costs little.
      {"window 2^27, one byte", recorded(frame(27, block(true, kRaw, 1, "x"))), "-p2", "", 1, 48},
      {"half a million one-byte blocks",
       recorded(frame(
           20, repeated(block(false, kRaw, 1, "x"), 500000 / kShorten) + block(true, kRaw, 0, ""))),
       "-p4", "", 500000 / kShorten, 64},
      {"a million empty blocks, serial",
       frame(20,
             repeated(block(false, kRaw, 0, ""), 1000000 / kShorten) + block(true, kRaw, 0, "")),
       "-p4", "", 0, 64},
      {"twenty thousand empty frames",
       repeated(recorded(frame(20, block(true, kRaw, 0, ""))), 20000 / kShorten), "-p3", "", 0, 48},
      // 1 GiB of output from 32 KiB, without size frames: the serial path
      // holds at most 64 Buffers in each of its queues.
      {"run bomb, serial", runFrame(8192 / kShorten), "-p4", "", (uint64_t{1} << 30) / kShorten,
       64},
  };
  TempDir dir("mulvex-hostile");
  for (const Hostile& h : cases) expectHandled(dir, h);
}

// While the writer is on the first frame, the jobs of the later frames must
// not keep all of their output in memory: four frames of 32 KiB that each
// decode to 1 GiB once took about 1.3 GiB with -p4. Their output queues are
// bounded, so memory stays within a few frames' worth.
TEST(HostileInputs, RunBombOfRecordedFramesStaysWithinBoundedMemory) {
  if (!kMeasureMemory) GTEST_SKIP() << "memory is not measured under a sanitizer";
  TempDir dir("mulvex-hostile");
  expectHandled(dir, {"run bomb, four recorded frames", repeated(recorded(runFrame(8192)), 4),
                      "-p4", "", uint64_t{4} << 30, 256});
}

}  // namespace
}  // namespace mulvex::faults
