// quality_test.cpp - stronger levels find cheaper parses, and the tables
// grow with the level.
//
// The cost of a parse is estimated as the order-0 entropy of each coded
// stream (literals, literal-length, match-length and offset codes) per
// block plus the extra bits: close to what the block coder spends, and
// independent of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

#include "qarn/format/sequences.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"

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

Bytes sample() {
  // Real text when the system has it, otherwise generated words.
  std::ifstream in("/usr/share/dict/american-english-huge", std::ios::binary);
  Bytes data(kSampleSize);
  if (in) {
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (static_cast<size_t>(in.gcount()) == data.size()) return data;
  }
  std::mt19937 rng(5);
  static const char* const kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon, "};
  data.clear();
  while (data.size() < kSampleSize) {
    const char* w = kWords[rng() % 5];
    while (*w) data.push_back(static_cast<uint8_t>(*w++));
    if (rng() % 8 == 0) data.push_back(static_cast<uint8_t>('a' + rng() % 26));
  }
  return data;
}

// Each strategy step finds a cheaper parse. Within one strategy, a deeper
// search may take a longer but farther match that costs a little more on a
// word list, hence the 1% slack between neighbours of the same family.
TEST(Quality, StrongerLevelsFindCheaperParses) {
  const Bytes data = sample();
  const int kLevels[] = {1, 2, 3, 9, 13, 19};
  double previous = 8.0 * static_cast<double>(data.size());
  double levelOne = 0;
  for (int level : kLevels) {
    SCOPED_TRACE(level);
    const double bits = estimatedBits(data, level);
    if (level == 9) {
      EXPECT_LT(bits, previous * 1.01);
    } else {
      EXPECT_LT(bits, previous);
    }
    if (level == 1) levelOne = bits;
    previous = bits;
  }
  EXPECT_LT(previous, levelOne * 0.8);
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
