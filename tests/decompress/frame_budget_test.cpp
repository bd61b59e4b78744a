// frame_budget_test.cpp - the decompression memory budget: what a frame is
// charged, the budget's waiting, the window guard, and the producer with
// real jobs on frames built by hand (larger than the budget, or hiding a
// larger window behind a small one).
#include "pipeline/frame_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "decompress_support.h"

namespace mulvex::testing {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A Qarn frame with the given window log, no checksum and no content size,
// whose content is `blocks`, each a raw block.
std::string handFrame(unsigned windowLog, const std::vector<std::string>& blocks) {
  std::string frame = le32(0xB54E5251u) + std::string(1, static_cast<char>(windowLog - 10));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint32_t last = i + 1 == blocks.size() ? 1 : 0;
    const uint32_t header = last | static_cast<uint32_t>(blocks[i].size()) << 3;
    frame += le32(header).substr(0, 3) + blocks[i];
  }
  return frame;
}

std::string recorded(const std::string& frames) {
  return sizeFrame(static_cast<uint32_t>(frames.size())) + frames;
}

const uint8_t* bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(FrameCost, FollowsTheDeclaredWindow) {
  const uint64_t limit = decompressionBudget(4);
  EXPECT_EQ(limit, 6 * 64 * kMiB);
  struct Case {
    const char* name;
    std::string head;
    uint32_t recordedSize;
    unsigned windowLogLimit;
    bool ownStream;
    bool alone;
  };
  const std::string w21 = handFrame(21, {"x"});
  const std::string w23 = handFrame(23, {"x"});
  const std::string w24 = handFrame(24, {"x"});
  const std::string w27 = handFrame(27, {"x"});
  std::string reserved = w21;
  reserved[4] = static_cast<char>(reserved[4] | 0x80);
  std::string tooLarge = w21;
  tooLarge[4] = 31;  // 2^41
  const std::vector<Case> cases = {
      {"2^21, 2 MiB recorded", w21, 2 << 20, 21, false, false},
      {"2^23", w23, 10 << 20, 23, false, false},
      {"2^24 decodes with its own stream", w24, 1000, 24, true, false},
      {"2^27", w27, 1000, 27, true, false},
      {"a forged recorded size", w21, 0xffffffffu, 21, false, true},
      {"no frame", "hello", 5, 10, false, false},
      {"reserved bit", reserved, 100, 10, false, false},
      {"window the decoder refuses", tooLarge, 100, 10, false, false},
      {"head cut short", w21.substr(0, 3), 3, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = std::min(c.head.size(), kFrameHeadPeek);
    const FrameCost cost = recordedFrameCost(bytes(c.head), size, c.recordedSize, limit);
    EXPECT_EQ(cost.windowLogLimit, c.windowLogLimit);
    EXPECT_EQ(cost.ownStream, c.ownStream);
    EXPECT_GE(cost.outputBound, 16u);
    EXPECT_LE(cost.outputBound, 256u);
    // The history the decoder may grow to is always in the charge.
    if (c.windowLogLimit > 10) {
      EXPECT_GE(cost.charge, uint64_t{2} << c.windowLogLimit);
    }
    EXPECT_EQ(cost.inputBound != 0, c.alone);
    if (!c.alone) {
      EXPECT_GE(cost.charge, c.recordedSize);
      EXPECT_LE(cost.charge, limit);
    }
  }
  // A frame at the default window limit fits six times into the budget of
  // four threads: every frame the pipeline keeps in flight.
  const FrameCost ordinary = recordedFrameCost(bytes(w23), kFrameHeadPeek, 8 << 20, limit);
  EXPECT_LE(6 * ordinary.charge, limit + 6 * (8 << 20));
  // At one thread the largest window costs more than the whole budget.
  const FrameCost alone =
      recordedFrameCost(bytes(w27), kFrameHeadPeek, 1000, decompressionBudget(1));
  EXPECT_EQ(alone.inputBound, 64u);
  EXPECT_GT(alone.charge, decompressionBudget(1));
  const FrameCost serial = serialCost();
  EXPECT_EQ(serial.inputBound, 64u);
  EXPECT_EQ(serial.outputBound, 64u);
  EXPECT_EQ(serial.windowLogLimit, 0u);
  EXPECT_TRUE(serial.ownStream);
  EXPECT_GE(serial.charge, uint64_t{2} << 27);
}

TEST(FrameBudget, WaitsUntilTheChargeFitsOrNothingIsHeld) {
  FrameBudget budget(100);
  budget.acquire(500);  // nothing held: runs alone
  budget.release(500);
  budget.acquire(60);
  auto second = std::async(std::launch::async, [&] { budget.acquire(50); });
  // It cannot return while 60 are held; the check can only fail if it did.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  budget.release(60);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  budget.acquire(50);  // 100 fits exactly
  budget.release(50);
  budget.release(50);
}

TEST(WindowGuard, RefusesALargerWindowWhereverTheHeadIsCut) {
  const std::string small = handFrame(20, {"abc"});
  const std::string large = handFrame(21, {"abc"});
  for (size_t cut = 0; cut < kFrameHeadPeek; ++cut) {
    SCOPED_TRACE(cut);
    WindowGuard guard(20);
    // A size frame first, as every recorded job's input starts.
    const std::string record = sizeFrame(100);
    EXPECT_TRUE(guard.admits(bytes(record), record.size()));
    guard.frameEnded();
    EXPECT_TRUE(guard.admits(bytes(small), small.size()));
    EXPECT_TRUE(guard.admits(bytes(small) + 7, small.size() - 7));  // within the frame
    guard.frameEnded();
    if (cut > 0) {
      EXPECT_TRUE(guard.admits(bytes(large), cut));
    }
    EXPECT_FALSE(guard.admits(bytes(large) + cut, large.size() - cut));
  }
  WindowGuard any(0);
  EXPECT_TRUE(any.admits(bytes(large), large.size()));
}

// A span of several frames whose later frame declares a larger window
// decodes: that frame is charged by its own header when the job meets it.
// Spans that are streamed (frames not contiguous: larger than a stretch of
// a pipe) and spans decoded whole alike; a window the decoder refuses stays
// refused.
TEST(DecompressBudget, ALargerWindowBehindASmallOneInOneSpanDecodes) {
  const std::string first = handFrame(12, {"abc"});
  const std::string same = handFrame(12, {"def"});
  const std::string larger = handFrame(27, {"def"});
  const std::string beyond = handFrame(28, {"def"});
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ProducerRun run = runProducer(recorded(first + same), threads);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.output, "abcdef");
    run = runProducer(recorded(first + larger) + recorded(same), threads);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.output, "abcdefdef");
    run = runProducer(recorded(first + beyond), threads);
    EXPECT_EQ(run.failure, "window larger than the decoder accepts");
    EXPECT_EQ(run.output, "abc");
  }
}

// The charge of a later frame's window is taken beside the frames in
// flight, and when it does not fit, once every frame before it is written.
TEST(FrameBudget, InTurnGoesAheadOnceTheFramesBeforeAreDone) {
  FrameBudget budget(100);
  budget.acquire(90);
  budget.acquireInTurn(10, [] { return false; });  // fits
  std::atomic<bool> turn{false};
  auto later = std::async(std::launch::async,
                          [&] { budget.acquireInTurn(50, [&] { return turn.load(); }); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  budget.release(10);  // 50 still does not fit beside 90, and it is not its turn
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The turn is read again after every release.
  turn = true;
  budget.release(0);
  ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  budget.release(50);
  budget.release(90);
}

// Frames costlier than the whole budget decode one at a time, their input
// queues bounded: 12 MiB of raw blocks each, more pieces than the bound.
TEST(DecompressBudget, FramesCostlierThanTheBudgetDecodeAlone) {
  std::vector<std::string> contents;
  std::string file;
  std::string expected;
  for (int f = 0; f < 3; ++f) {
    std::vector<std::string> blocks;
    for (int b = 0; b < 96; ++b)
      blocks.push_back(noise(131072, static_cast<uint32_t>(100 * f + b)));
    for (const std::string& block : blocks) expected += block;
    file += recorded(handFrame(27, blocks));
  }
  file += mulvexFile({"and an ordinary frame"});
  expected += "and an ordinary frame";
  for (uint32_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const ProducerRun run = runProducer(file, threads);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.jobs, 4u);
    EXPECT_EQ(run.bytesRead, file.size());
    EXPECT_TRUE(run.output == expected) << run.output.size() << " bytes";
  }
}

}  // namespace
}  // namespace mulvex::testing
