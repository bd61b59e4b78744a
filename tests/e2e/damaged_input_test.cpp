// Damaged input through the binary: whatever the thread count, every frame
// before the first bad one is written, nothing after it, and the run fails
// with the same message and status 1. Each case runs from a file (decoded
// on the calling thread at -p1) and from a pipe (always the pipeline), and
// the two give the same bytes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "run_binary.h"

namespace mulvex::testing {
namespace {

// Level 1 cuts frames of 2 MiB.
constexpr size_t kFrame = size_t{1} << 21;
constexpr size_t kFrames = 5;

uint32_t load32(const std::string& bytes, size_t at) {
  return uint32_t{static_cast<uint8_t>(bytes[at])} |
         uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 16 |
         uint32_t{static_cast<uint8_t>(bytes[at + 3])} << 24;
}

// Where each recorded frame of a mulvex file starts (its size frame).
std::vector<size_t> frameStarts(const std::string& file) {
  std::vector<size_t> starts;
  for (size_t at = 0; at + 12 <= file.size(); at += 12 + load32(file, at + 8)) {
    starts.push_back(at);
  }
  return starts;
}

struct Damage {
  const char* name;
  // The damaged file, made from the whole one.
  std::string (*make)(const std::string& file, const std::vector<size_t>& starts);
  size_t firstBad;        // the first frame that cannot be decoded
  bool badFrameIsPrefix;  // whatever is written of it is the original's
};

std::string cutInFrame2(const std::string& file, const std::vector<size_t>& starts) {
  return file.substr(0, starts[2] + (starts[3] - starts[2]) / 2);
}

std::string cutInRecord3(const std::string& file, const std::vector<size_t>& starts) {
  return file.substr(0, starts[3] + 7);
}

std::string garbageAfter(const std::string& file, const std::vector<size_t>&) {
  return file + "this is no Qarn data at all, just text after the last frame";
}

std::string byteInFrame(const std::string& file, const std::vector<size_t>& starts, size_t k) {
  std::string damaged = file;
  damaged[starts[k] + (starts[k + 1] - starts[k]) / 2] ^= 0x5a;
  return damaged;
}

std::string byteInFrame1(const std::string& file, const std::vector<size_t>& s) {
  return byteInFrame(file, s, 1);
}

std::string byteInFrame3(const std::string& file, const std::vector<size_t>& s) {
  return byteInFrame(file, s, 3);
}

// Frame 1 and frame 3 both damaged: only frame 1 counts.
std::string bytesInFrames1And3(const std::string& file, const std::vector<size_t>& s) {
  return byteInFrame(byteInFrame(file, s, 3), s, 1);
}

std::string checksumOfFrame0(const std::string& file, const std::vector<size_t>& s) {
  std::string damaged = file;
  damaged[s[1] - 1] ^= 0x01;  // the last byte of frame 0: its checksum
  return damaged;
}

// Frame 2's record announces one byte too many: frame 3's boundary falls
// inside its record.
std::string recordOfFrame2(const std::string& file, const std::vector<size_t>& s) {
  std::string damaged = file;
  damaged[s[2] + 8] = static_cast<char>(static_cast<uint8_t>(damaged[s[2] + 8]) + 1);
  return damaged;
}

TEST(DamagedInput, SameBytesAtEveryThreadCountUpToTheFirstBadFrame) {
  ScratchDir dir;
  const std::string data = sampleData(kFrames * kFrame - 1000, 24);
  writeFile(dir / "a", data);
  ASSERT_EQ(runShell(dir, "MULVEX -q -1 -k a").status, 0);
  const std::string whole = readFile(dir / "a.qrn");
  const std::vector<size_t> starts = frameStarts(whole);
  ASSERT_EQ(starts.size(), kFrames);

  const Damage cases[] = {
      {"cut in the middle of frame 2", cutInFrame2, 2, true},
      {"cut inside the size frame of frame 3", cutInRecord3, 3, true},
      {"garbage after the whole file", garbageAfter, kFrames, true},
      {"a bad byte in frame 1", byteInFrame1, 1, false},
      {"a bad byte in frame 3", byteInFrame3, 3, false},
      {"bad bytes in frames 1 and 3", bytesInFrames1And3, 1, false},
      {"a bad checksum of frame 0", checksumOfFrame0, 0, true},
      {"a record one byte too long", recordOfFrame2, 2, false},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    writeFile(dir / "d.qrn", damage.make(whole, starts));
    // The content of the frames before the bad one, and through it.
    const size_t before = std::min(data.size(), damage.firstBad * kFrame);
    const size_t through = std::min(data.size(), (damage.firstBad + 1) * kFrame);
    std::string firstOutput;
    std::string firstError;
    for (bool pipe : {false, true}) {
      for (int threads = 1; threads <= 4; ++threads) {
        SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + " -p" + std::to_string(threads));
        const std::string p = " -p" + std::to_string(threads);
        const RunResult run = runShell(dir, pipe ? "cat d.qrn | MULVEX -d -c" + p + " > out"
                                                 : "MULVEX -d -c" + p + " d.qrn > out");
        const std::string out = readFile(dir / "out");
        EXPECT_EQ(run.status, 1);
        // One message, naming the input.
        EXPECT_NE(run.err.find("mulvex: "), std::string::npos) << run.err;
        const std::string message = run.err.substr(run.err.rfind(": ") + 2);
        if (firstOutput.empty() && firstError.empty()) {
          firstOutput = out;
          firstError = message;
        }
        EXPECT_TRUE(out == firstOutput) << out.size() << " bytes, first run " << firstOutput.size();
        EXPECT_EQ(message, firstError);
        ASSERT_GE(out.size(), before);
        EXPECT_TRUE(out.compare(0, before, data, 0, before) == 0);
        EXPECT_LE(out.size(), through);
        if (damage.badFrameIsPrefix) {
          EXPECT_TRUE(out.compare(0, out.size(), data, 0, out.size()) == 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mulvex::testing
