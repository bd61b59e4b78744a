// quality_test.cpp - stronger levels find cheaper parses, and the tables
// grow with the level.
//
// The cost of a parse is estimated as the order-0 entropy of each coded
// stream (literals, literal-length, match-length and offset codes) per
// block plus the extra bits: close to what the block coder spends, and
// independent of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qarn/format/sequences.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QARN_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QARN_TEST_UNDER_TSAN)
constexpr size_t kSampleSize = 128 * 1024;  // no threads here; only slower
#else
constexpr size_t kSampleSize = 768 * 1024;
#endif

double entropyBits(const std::vector<uint32_t>& counts) {
  double total = 0;
  for (uint32_t c : counts) total += c;
  double bits = 0;
  for (uint32_t c : counts) {
    if (c != 0) bits += c * std::log2(total / c);
  }
  return bits;
}

// Estimated compressed bits of `data` parsed with `params`, one frame.
double estimatedBits(const Bytes& data, const QARN_compressionParameters& params) {
  qarn::MatchFinder finder;
  EXPECT_TRUE(finder.configure(params));
  finder.resetFrame();
  std::vector<qarn::Sequence> sequences(QARN_BLOCKSIZE_MAX / qarn::kMinMatch + 1);
  Bytes literals(QARN_BLOCKSIZE_MAX);
  qarn::SequenceStore store{sequences.data(), 0, sequences.size(),
                            literals.data(),  0, literals.size()};
  uint32_t reps[3] = {1, 4, 8};
  double bits = 0;
  for (size_t at = 0; at < data.size(); at += QARN_BLOCKSIZE_MAX) {
    const size_t end = std::min(data.size(), at + QARN_BLOCKSIZE_MAX);
    finder.parseBlock(data.data(), 0, static_cast<uint32_t>(at), static_cast<uint32_t>(end), reps,
                      store);
    std::vector<uint32_t> lit(256), ll(qarn::kLitLengthCodes), ml(qarn::kMatchLengthCodes),
        of(qarn::kOffsetCodes);
    for (size_t i = 0; i < store.literalCount; ++i) ++lit[store.literals[i]];
    for (size_t i = 0; i < store.sequenceCount; ++i) {
      const qarn::Sequence s = store.sequences[i];
      const auto a = qarn::litLengthSymbol(s.litLength);
      const auto b = qarn::matchLengthSymbol(s.matchLength);
      const auto c = qarn::offsetSymbol(s.offsetValue);
      ++ll[a.code];
      ++ml[b.code];
      ++of[c.code];
      bits += a.extraBits + b.extraBits + c.extraBits;
    }
    bits += entropyBits(lit) + entropyBits(ll) + entropyBits(ml) + entropyBits(of);
  }
  return bits;
}

double estimatedBits(const Bytes& data, int level) {
  return estimatedBits(data, QARN_getParams(level, 0, 0).cParams);
}

// Real text: a slice of a large English word list (tests/data/README.md).
Bytes sample() {
  Bytes data = mulvex::testing::gunzipFixture("data/words-768k.gz");
  data.resize(std::min(data.size(), kSampleSize));
  return data;
}

// Each strategy step finds a cheaper parse, by at least the margin given:
// the largest cost each level may have as a share of the one before it.
// Measured on the word list: 0.953, 0.979, 0.832, 0.893, 0.999 (and on 128
// KiB: 0.943, 0.970, 0.820, 0.895, 0.998). Levels 13 and 19 share the
// optimal parser, and the deeper search gains only 0.1-0.4 % on every kind
// of text tried, so that step asks only that it costs no more.
TEST(Quality, StrongerLevelsFindCheaperParses) {
  const Bytes data = sample();
  struct Step {
    int level;
    double atMost;
  };
  const Step kSteps[] = {{1, 0.5}, {2, 0.98}, {3, 0.99}, {9, 0.95}, {13, 0.95}, {19, 1.0}};
  double previous = 8.0 * static_cast<double>(data.size());
  double levelOne = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.level);
    const double bits = estimatedBits(data, step.level);
    EXPECT_LE(bits, previous * step.atMost);
    if (step.level == 1) levelOne = bits;
    previous = bits;
  }
  EXPECT_LT(previous, levelOne * 0.8);  // 0.69 measured
}

// Pricing the parse over the same rows beats the lazy rule of thumb.
TEST(Quality, PricedRowParseBeatsLazyOnTheSameRows) {
  const Bytes data = sample();
  for (unsigned searchLog : {4u, 5u}) {
    SCOPED_TRACE(searchLog);
    QARN_compressionParameters lazy{23, 22, 22, searchLog, 4, 0, QARN_lazy2};
    QARN_compressionParameters priced = lazy;
    priced.targetLength = 48;
    EXPECT_LT(estimatedBits(data, priced), estimatedBits(data, lazy) * 0.99);
  }
}

TEST(Quality, TablesGrowWithTheLevel) {
  qarn::MatchFinder low, high;
  ASSERT_TRUE(low.configure(QARN_getParams(1, 0, 0).cParams));
  ASSERT_TRUE(high.configure(QARN_getParams(19, 0, 0).cParams));
  EXPECT_GT(low.memoryUsage(), 0u);
  EXPECT_GT(high.memoryUsage(), low.memoryUsage());
  // Settings out of range, or too large for the window, are clamped
  // before anything is allocated.
  qarn::MatchFinder clamped;
  ASSERT_TRUE(clamped.configure({12, 99, 99, 99, 99, 99, QARN_btultra}));
  EXPECT_LT(clamped.memoryUsage(), size_t{1} << 20);
}

}  // namespace
