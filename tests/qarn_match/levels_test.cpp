// levels_test.cpp - the level table and the parameter adjustment.
#include <gtest/gtest.h>

#include "qarn/qarn.h"

namespace {

// Relies on the enum's order: btlazy2 and every strategy numbered above it count as trees.
bool isTree(QARN_strategy s) { return s >= QARN_btlazy2; }

// The ranges and consistency rules every record must satisfy.
::testing::AssertionResult consistent(const QARN_compressionParameters& p) {
  // The window comes first because the hash, chain and search bounds below are measured against
  // it. Only the first field to fail is reported.
  if (p.windowLog < QARN_WINDOWLOG_MIN || p.windowLog > QARN_WINDOWLOG_MAX)
    return ::testing::AssertionFailure() << "windowLog " << p.windowLog;
  if (p.strategy < QARN_fast || p.strategy > QARN_btultra)
    return ::testing::AssertionFailure() << "strategy " << p.strategy;
  if (p.hashLog < 6 || p.hashLog > p.windowLog + 1)
    return ::testing::AssertionFailure() << "hashLog " << p.hashLog << " window " << p.windowLog;
  // Tree strategies may go one higher: with windowLog 20, a chainLog of 21 passes for btlazy2 but
  // fails for lazy2.
  if (p.chainLog < 6 || p.chainLog > p.windowLog + (isTree(p.strategy) ? 1u : 0u))
    return ::testing::AssertionFailure() << "chainLog " << p.chainLog << " window " << p.windowLog;
  if (p.searchLog < 1 || p.searchLog >= p.windowLog)
    return ::testing::AssertionFailure() << "searchLog " << p.searchLog;
  if (p.minMatch < 3 || p.minMatch > 7)
    return ::testing::AssertionFailure() << "minMatch " << p.minMatch;
  if (p.targetLength > QARN_BLOCKSIZE_MAX)
    return ::testing::AssertionFailure() << "targetLength " << p.targetLength;
  return ::testing::AssertionSuccess();
}

// Compares field by field, so a field added to the record must be added here too, or differences
// in it go unnoticed.
bool same(const QARN_compressionParameters& a, const QARN_compressionParameters& b) {
  return a.windowLog == b.windowLog && a.chainLog == b.chainLog && a.hashLog == b.hashLog &&
         a.searchLog == b.searchLog && a.minMatch == b.minMatch &&
         a.targetLength == b.targetLength && a.strategy == b.strategy;
}

TEST(Levels, EveryLevelIsValidAndAlreadyConsistent) {
  EXPECT_EQ(QARN_minCLevel(), 1);
  EXPECT_EQ(QARN_maxCLevel(), 22);
  for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
    SCOPED_TRACE(level);
    const QARN_parameters p = QARN_getParams(level, 0, 0);
    EXPECT_TRUE(consistent(p.cParams));
    // Adjusting a level's record must change nothing, so its settings are used as listed.
    EXPECT_TRUE(same(p.cParams, QARN_adjustCParams(p.cParams, 0, 0)));
    EXPECT_EQ(p.fParams.checksumFlag, 1);
    EXPECT_EQ(p.fParams.noDictIDFlag, 1);
    EXPECT_TRUE(p.fParams.contentSizeFlag == 0 || p.fParams.contentSizeFlag == 1);
  }
}

TEST(Levels, WindowAndStrategyGrowWithTheLevel) {
  EXPECT_EQ(QARN_getParams(1, 0, 0).cParams.windowLog, 19u);
  EXPECT_EQ(QARN_getParams(19, 0, 0).cParams.windowLog, 24u);
  // Starts at 2 because each level is compared with the one below it.
  for (int level = 2; level <= QARN_maxCLevel(); ++level) {
    SCOPED_TRACE(level);
    const auto lower = QARN_getParams(level - 1, 0, 0).cParams;
    const auto p = QARN_getParams(level, 0, 0).cParams;
    // Level 9, the last lazy parse, takes a longer window than the priced
    // parses above it: there the window costs little time and gains more.
    if (level != 10) {
      EXPECT_GE(p.windowLog, lower.windowLog);
    }
    EXPECT_GE(p.strategy, lower.strategy);
    // Level 9 is exempt for its longer window; from 19 up, where level 19 is pinned to 24 above,
    // this cap no longer applies.
    if (level <= 18 && level != 9) {
      EXPECT_LE(p.windowLog, 23u);
    }
  }
  EXPECT_EQ(QARN_getParams(99, 0, 0).cParams.windowLog,
            QARN_getParams(QARN_maxCLevel(), 0, 0).cParams.windowLog);
  // Levels outside the range act as the nearest valid one: 99 as the maximum, -5 as level 1.
  EXPECT_TRUE(same(QARN_getParams(-5, 0, 0).cParams, QARN_getParams(1, 0, 0).cParams));
}

TEST(Levels, LoweredWindowStaysConsistent) {
  for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
    const QARN_compressionParameters original = QARN_getParams(level, 0, 0).cParams;
    for (unsigned windowLog = QARN_WINDOWLOG_MIN; windowLog <= original.windowLog; ++windowLog) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " windowLog " << windowLog);
      QARN_compressionParameters p = original;
      p.windowLog = windowLog;
      const QARN_compressionParameters adjusted = QARN_adjustCParams(p, 0, 0);
      EXPECT_TRUE(consistent(adjusted));
      // The requested window and the strategy must survive; the adjustment fits the tables to them
      // by lowering hashLog and chainLog, never raising them.
      EXPECT_EQ(adjusted.windowLog, windowLog);
      EXPECT_EQ(adjusted.strategy, original.strategy);
      EXPECT_LE(adjusted.hashLog, original.hashLog);
      EXPECT_LE(adjusted.chainLog, original.chainLog);
    }
  }
}

TEST(Levels, OutOfRangeFieldsAreClamped) {
  // In the third record the window of 12 is small against logs of 30: if it is kept, hashLog and
  // chainLog must drop to 13 or less and searchLog to 11 or less.
  const QARN_compressionParameters cases[] = {
      {0, 0, 0, 0, 0, 0, QARN_fast},
      {99, 99, 99, 99, 99, 1u << 30, QARN_btultra},
      {12, 30, 30, 30, 1, 5, QARN_btopt},
      {20, 3, 40, 0, 9, 0, QARN_strategy(0)},
      {20, 20, 20, 5, 5, 7, QARN_strategy(15)},
  };
  for (const auto& c : cases) {
    const auto adjusted = QARN_adjustCParams(c, 0, 0);
    EXPECT_TRUE(consistent(adjusted));
    // A second pass must change nothing. It would if one field were limited by another that was
    // itself clamped only later.
    EXPECT_TRUE(same(adjusted, QARN_adjustCParams(adjusted, 0, 0)));
  }
}

TEST(Levels, SmallSourceShrinksTheWindow) {
  // The limit is the smallest log whose window holds the source, but not below the minimum: 5000
  // lies between 4096 and 8192, giving 13, and one byte past 65536 needs 17.
  const struct {
    unsigned long long srcSize;
    unsigned maxWindowLog;
  } cases[] = {{1, QARN_WINDOWLOG_MIN}, {1000, QARN_WINDOWLOG_MIN}, {5000, 13},
               {1 << 16, 16},           {(1 << 16) + 1, 17},        {1ull << 40, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.srcSize);
    // Stops at 19, whose window of 24 is the limit in the last case.
    for (int level = QARN_minCLevel(); level <= 19; ++level) {
      const auto p = QARN_getParams(level, c.srcSize, 0).cParams;
      EXPECT_TRUE(consistent(p));
      EXPECT_LE(p.windowLog, c.maxWindowLog);
      // A known size may only shrink the window: even a source of 2^40 bytes must not widen it
      // past the level's own.
      EXPECT_LE(p.windowLog, QARN_getParams(level, 0, 0).cParams.windowLog);
    }
  }
}

}  // namespace
