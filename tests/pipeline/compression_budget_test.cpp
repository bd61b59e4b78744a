// What a compression frame is charged while in flight, and the budgets of
// both directions with and without a memory limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cli/options.h"
#include "pipeline/compress_chunks.h"
#include "pipeline/frame_budget.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

QARN_compressionParameters levelParameters(uint32_t level, bool ultra) {
  Options options;
  options.level = level;
  options.windowLogLimit = ultra ? 0 : 23;
  return options.compressionParameters().cParams;
}

TEST(CompressionFrameCost, CoversInputOutputAndTheLevelsStream) {
  uint64_t previous = 0;
  for (uint32_t level = 1; level <= 19; ++level) {
    SCOPED_TRACE(level);
    const QARN_compressionParameters p = levelParameters(level, false);
    QARN_parameters full{};
    full.cParams = p;
    const size_t frame = chooseFrameSize(full);
    const uint64_t cost = compressionFrameCost(p, frame);
    // At least the frame's input, its output room and its window.
    EXPECT_GE(cost, frame + QARN_compressBound(frame) + (uint64_t{1} << p.windowLog));
    // A level with more to keep costs more per frame: the window and the
    // frame only grow with the level (a level's hash table may shrink).
    if (level > 1) {
      const QARN_compressionParameters below = levelParameters(level - 1, false);
      if (p.windowLog > below.windowLog) {
        EXPECT_GT(cost, previous);
      }
    }
    previous = cost;
  }
  // A small input costs no frame-sized arrays and no full window: only the
  // level's tables and buffers.
  const uint64_t small = compressionFrameCost(levelParameters(19, false), 6);
  EXPECT_LT(small, 4 * kMiB + (uint64_t{4} << 24) + (uint64_t{4} << 23) + 1024);
  // The ultra levels' streams dominate: level 22 costs more than 1 GiB a frame.
  QARN_parameters ultra{};
  ultra.cParams = levelParameters(22, true);
  EXPECT_GT(compressionFrameCost(ultra.cParams, chooseFrameSize(ultra)), 1024 * kMiB);
}

TEST(Budgets, MemoryLimitLowersBothDirections) {
  struct Case {
    const char* name;
    uint64_t compress;    // compressionBudget(4, limit, 20 MiB)
    uint64_t decompress;  // decompressionBudget(4, limit)
    uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"no limit: every frame the pipeline keeps in flight", 7 * 20 * kMiB, 6 * 64 * kMiB, 0},
      {"a large limit changes nothing", 7 * 20 * kMiB, 6 * 64 * kMiB, 64 * 1024 * kMiB},
      {"the limit less the process's own 4 MiB", 36 * kMiB, 36 * kMiB, 40 * kMiB},
      {"a tiny limit: one frame at a time", 1, 1, 1},
      {"below 8 MiB: half of it", 3 * kMiB, 3 * kMiB, 6 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compressionBudget(4, c.limit, 20 * kMiB), c.compress);
    EXPECT_EQ(decompressionBudget(4, c.limit), c.decompress);
  }
}

// A frame dearer than the whole budget still gets it, once nothing else is
// held: a limit slows a run down, it never stops one.
TEST(Budgets, ACostlyFrameRunsAlone) {
  FrameBudget budget(compressionBudget(4, 1, 20 * kMiB));
  budget.acquire(20 * kMiB);
  budget.release(20 * kMiB);
  budget.acquire(20 * kMiB);
  budget.release(20 * kMiB);
  SUCCEED();
}

}  // namespace
}  // namespace mulvex
