// decompress_frames_test.cpp - the decompression producer with real jobs on
// a real thread pool, reading real files, collected in order as the writer
// does.
#include "pipeline/decompress_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_limit.h"
#include "decompress_support.h"

namespace mulvex::testing {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;  // the decoded output when no failure is expected
  size_t jobs;
  std::string failure;  // "" for none
};

std::vector<Case> goodCases() {
  const std::string a = wordData(300000, 11);
  const std::string b = wordData(123457, 12);
  const std::string c = noise(70000, 13);
  const std::string frameA = qarnFrame(a);
  std::vector<Case> cases = {
      {"one recorded frame", mulvexFile({a}), a, 1, ""},
      {"five recorded frames", mulvexFile({a, b, c, "", b}), a + b + c + b, 5, ""},
      {"plain stream", plainStream({a, b, "", c}), a + b + c, 1, ""},
      {"mulvex file then plain stream", mulvexFile({a, b}) + plainStream({c, a}), a + b + c + a, 3,
       ""},
      {"two mulvex files", mulvexFile({a, b}) + mulvexFile({c}), a + b + c, 3, ""},
      {"size frame with payload length 8, then frames",
       mulvexFile({b}) + skippable("12345678") + frameA + qarnFrame(c), b + a + c, 2, ""},
      {"size frame recording 0, then frames",
       mulvexFile({b}) + sizeFrame(0) + frameA + mulvexFile({c}), b + a + c, 2, ""},
      {"recorded size covering two frames",
       sizeFrame(static_cast<uint32_t>(2 * frameA.size())) + frameA + frameA, a + a, 1, ""},
  };
  return cases;
}

TEST(DecompressFrames, DecodesInOrderWithOneJobPerRecordedFrameAndOneForTheRest) {
  for (const Case& c : goodCases()) {
    for (uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      const ProducerRun run = runProducer(c.input, threads);
      EXPECT_EQ(run.failure, c.failure);
      EXPECT_EQ(run.jobs, c.jobs);
      EXPECT_EQ(run.bytesRead, c.input.size());
      EXPECT_TRUE(run.output == c.expected)
          << run.output.size() << " bytes instead of " << c.expected.size();
    }
  }
}

std::vector<Case> badCases() {
  const std::string a = wordData(300000, 21);
  const std::string file = mulvexFile({a, a});
  const std::string frame = qarnFrame(a);
  const size_t pairSize = SizeFrame::kSize + frame.size();
  std::string damaged = file;
  damaged[pairSize + SizeFrame::kSize + frame.size() / 2] ^= 0x21;
  std::string room(a.size() + 1000, '\0');
  const std::string damagedFrame = damaged.substr(pairSize + SizeFrame::kSize);
  const size_t damageResult =
      QARN_decompress(room.data(), room.size(), damagedFrame.data(), damagedFrame.size());
  const std::string five = frame.substr(0, 5);
  room.assign(100, '\0');
  return {
      {"empty input", "", "", 0, "not Qarn data"},
      {"cut right after a size frame", file.substr(0, pairSize + SizeFrame::kSize), "", 2,
       "Incomplete block"},
      {"cut inside the second frame", file.substr(0, pairSize + 5000), "", 2, "Incomplete block"},
      {"cut inside the size frame", file.substr(0, pairSize + 7), "", 2, "Incomplete block"},
      {"recorded size beyond the end", sizeFrame(0xffffffffu) + frame, "", 1, "Incomplete block"},
      {"five bytes", five, "", 1, "Incomplete block"},
      {"byte changed inside a frame", damaged, "", 2,
       QARN_isError(damageResult) ? QARN_getErrorName(damageResult) : "(no error)"},
  };
}

TEST(DecompressFrames, DamagedAndTruncatedInputsFail) {
  for (const Case& c : badCases()) {
    for (uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      const ProducerRun run = runProducer(c.input, threads);
      EXPECT_EQ(run.failure, c.failure);
      EXPECT_EQ(run.jobs, c.jobs);
      EXPECT_EQ(run.bytesRead, c.input.size());
    }
  }
}

// Early damage in a long serial input: the job stops, which releases the
// producer from the bounded queue, and the producer stops reading soon after.
TEST(DecompressFrames, EarlyDamageInALongSerialInputStopsReadingSoon) {
  const std::string head = plainStream({wordData(200000, 31)});
  std::string input = head + "this is no frame" + noise(24u << 20, 32);
  const ProducerRun run = runProducer(input, 2);
  EXPECT_NE(run.failure, "");
  EXPECT_NE(run.failure, "Incomplete block");
  EXPECT_EQ(run.jobs, 1u);
  EXPECT_TRUE(run.output.compare(0, std::string::npos, wordData(200000, 31)) == 0);
  // At most two bounded queues' worth ahead, far less than the input.
  EXPECT_LT(run.bytesRead, input.size() / 2);
}

TEST(DecompressFrames, ForgedRecordedSizeIsReadAsTheBytesArrive) {
  const std::string frame = qarnFrame(wordData(1000, 41));
  ProducerRun run;
  {
    // A single allocation of the recorded size would be refused.
    ScopedAllocationLimit limit(64u << 20);
    run = runProducer(sizeFrame(0xfffffff0u) + frame, 2);
  }
  EXPECT_EQ(run.failure, "Incomplete block");
  // The job may or may not have decoded the frame before it saw the failure.
  EXPECT_TRUE(wordData(1000, 41).compare(0, run.output.size(), run.output) == 0);
}

TEST(DecompressFrames, FailedInputAllocationIsARecordedFailure) {
  const std::string pair = mulvexFile({wordData(1u << 20, 51)});
  const std::string file = pair + pair;
  SharedState state(decompressOptions(2));
  state.dStreams->acquire().reset();
  FILE* input = tmpfileWith(file);
  ProducerRun run;
  {
    // Below the frame's stretch (its whole size, under a few MiB), above
    // one output allocation of the jobs.
    ScopedAllocationLimit limit(QARN_DStreamOutSize() + 4096);
    run = runProducer(state, input, 2);
  }
  std::fclose(input);
  EXPECT_EQ(run.failure, "Failed to allocate memory");
  EXPECT_EQ(run.jobs, 1u);
}

TEST(DecompressFrames, ReadErrorIsRecorded) {
  // A stream opened for writing only: the first read fails.
  FILE* input = std::tmpfile();
  ASSERT_NE(input, nullptr);
  FILE* writeOnly = std::fopen(("/proc/self/fd/" + std::to_string(fileno(input))).c_str(), "w");
  ASSERT_NE(writeOnly, nullptr);
  SharedState state(decompressOptions(2));
  const ProducerRun run = runProducer(state, writeOnly, 2);
  std::fclose(writeOnly);
  std::fclose(input);
  EXPECT_EQ(run.failure, "Error reading input");
  // No job: one output queue that carries only the failure, so that it is
  // reported after every frame before it.
  EXPECT_EQ(run.jobs, 1u);
  EXPECT_EQ(run.output, "");
}

TEST(DecompressFrames, RecordedFailureCreatesNoJob) {
  SharedState state(decompressOptions(2));
  state.errors.record("earlier failure");
  FILE* input = tmpfileWith(mulvexFile({"abc"}));
  const ProducerRun run = runProducer(state, input, 2);
  std::fclose(input);
  EXPECT_EQ(run.failure, "earlier failure");
  EXPECT_EQ(run.jobs, 0u);
  EXPECT_EQ(run.bytesRead, 0u);
}

}  // namespace
}  // namespace mulvex::testing
