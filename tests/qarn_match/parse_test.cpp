// parse_test.cpp - every strategy's parse, checked by executing it.
//
// A small model of the streaming compressor feeds a MatchFinder block by
// block from one contiguous buffer, slides that buffer (calling
// shiftIndices first) when it fills, and starts new frames with
// resetFrame. After every block a reference executor replays the sequences
// with the repeat-offset rules and checks that they rebuild the block
// exactly, that every match lies within the window and the history, that
// no match reaches past the block, and that the counts add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qarn/format/sequences.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The finder uses no threads, so the thread sanitizer has nothing to find
// here but slows the tree strategies twentyfold: it gets smaller samples.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QARN_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QARN_TEST_UNDER_TSAN)
constexpr size_t kSampleSize = 40 * 1024;
constexpr unsigned kWindowLog = 14;  // small enough for the samples to slide it
#else
constexpr size_t kSampleSize = 320 * 1024;
constexpr unsigned kWindowLog = 17;
#endif

// `size` bytes of `data` from `skip` on, fewer where it ends first.
Bytes slice(const Bytes& data, size_t size, size_t skip) {
  skip = std::min(skip, data.size());
  const size_t take = std::min(size, data.size() - skip);
  return Bytes(data.begin() + static_cast<long>(skip),
               data.begin() + static_cast<long>(skip + take));
}

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Words from a small vocabulary with occasional random bytes: plenty of
// matches at every distance, repeat offsets and short literal runs.
Bytes syntheticText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ",    "match ",  "finder ",   "parses ",
                                       "blocks ", "into ",   "sequences", ", ",
                                       ".\n",     "offset ", "length ",   "window "};
  std::mt19937 rng(seed);
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    if (rng() % 16 == 0) {
      data.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    data.insert(data.end(), w, w + std::strlen(w));
  }
  data.resize(size);
  return data;
}

// Periodic records with small changes: long repeats, repeat offsets two
// and three apart.
Bytes records(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) {
    data[i] = static_cast<uint8_t>((i % 37) * 7 + (i % 3));
    if (rng() % 200 == 0) data[i] = static_cast<uint8_t>(rng());
  }
  return data;
}

// A sorted list of generated words, one per line: short lines sharing a
// prefix with the line before, where the fast parsers shorten their hash.
Bytes sortedLines(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  std::string word = "ab";
  size_t total = 0;
  while (total < size) {
    word.resize(1 + rng() % word.size());  // keep a prefix, then grow
    for (unsigned n = 1 + rng() % 6; n > 0; --n) word.push_back(static_cast<char>('a' + rng() % 26));
    if (rng() % 4 == 0) word += "'s";
    words.push_back(word);
    total += word.size() + 1;
  }
  std::sort(words.begin(), words.end());
  Bytes data;
  for (const std::string& w : words) {
    data.insert(data.end(), w.begin(), w.end());
    data.push_back('\n');
  }
  data.resize(size);
  return data;
}

// Little-endian fields with many zero and control bytes, as in machine
// code and binary tables: short matches at varied distances.
Bytes binaryFields(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data;
  std::vector<uint32_t> values(64);
  for (uint32_t& v : values) v = rng() % 4096;
  while (data.size() < size) {
    const uint32_t v = values[rng() % values.size()] + (rng() % 8 == 0 ? rng() % 16 : 0);
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    if (rng() % 3 == 0) data.push_back(static_cast<uint8_t>(0xE8 + rng() % 4));
  }
  data.resize(size);
  return data;
}

struct DataCase {
  const char* name;
  Bytes data;
};

const std::vector<DataCase>& dataCases() {
  static const std::vector<DataCase> cases = [] {
    constexpr size_t kSize = kSampleSize;
    std::vector<DataCase> c;
    c.push_back({"zeros", Bytes(kSize, 0)});
    c.push_back({"random", randomBytes(kSize, 7)});
    c.push_back({"synthetic_text", syntheticText(kSize, 11)});
    c.push_back({"records", records(kSize, 13)});
    c.push_back({"sorted_lines", sortedLines(kSize, 23)});
    c.push_back({"binary_fields", binaryFields(kSize, 29)});
    c.push_back(
        {"dictionary", slice(mulvex::testing::gunzipFixture("data/words-768k.gz"), kSize, 0)});
    // This executable's own code, from a quarter in: past the headers.
    const Bytes self = mulvex::testing::ownExecutable();
    c.push_back({"binary", slice(self, kSize, self.size() / 4)});
    // Text, then the same text again far back, then random: the window edge.
    Bytes mixed = syntheticText(kSize / 4, 17);
    Bytes noise = randomBytes(kSize / 4, 19);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + static_cast<long>(kSize / 4));
    c.push_back({"mixed", std::move(mixed)});
    return c;
  }();
  return cases;
}

// Replays one block's sequences; reports the first fault, if any.
::testing::AssertionResult executeBlock(const uint8_t* base, uint32_t historyStart,
                                        uint32_t blockStart, uint32_t blockEnd, uint32_t windowLog,
                                        uint32_t reps[3], const qarn::SequenceStore& store) {
  const uint64_t windowSize = uint64_t{1} << windowLog;
  uint64_t pos = blockStart;
  size_t lit = 0;
  uint64_t litSum = 0, matchSum = 0;
  if (store.sequenceCount > store.sequenceCapacity || store.literalCount > store.literalCapacity)
    return ::testing::AssertionFailure() << "store overflow";
  for (size_t i = 0; i < store.sequenceCount; ++i) {
    const qarn::Sequence s = store.sequences[i];
    if (pos + s.litLength > blockEnd || lit + s.litLength > store.literalCount)
      return ::testing::AssertionFailure() << "literals past the block at sequence " << i;
    if (std::memcmp(store.literals + lit, base + pos, s.litLength) != 0)
      return ::testing::AssertionFailure() << "wrong literals at sequence " << i;
    pos += s.litLength;
    lit += s.litLength;
    litSum += s.litLength;
    if (s.offsetValue == 0) return ::testing::AssertionFailure() << "offset value 0 at " << i;
    const uint32_t distance = qarn::applyOffsetValue(reps, s.offsetValue);
    if (s.matchLength < qarn::kMinMatch)
      return ::testing::AssertionFailure() << "match of " << s.matchLength << " at " << i;
    if (distance == 0 || distance > pos || pos - distance < historyStart)
      return ::testing::AssertionFailure()
             << "distance " << distance << " before the history at " << i << " (pos " << pos << ")";
    if (distance >= windowSize)
      return ::testing::AssertionFailure() << "distance " << distance << " beyond the window";
    if (pos + s.matchLength > blockEnd)
      return ::testing::AssertionFailure() << "match past the block end at " << i;
    for (uint32_t k = 0; k < s.matchLength; ++k) {
      if (base[pos + k] != base[pos - distance + k])
        return ::testing::AssertionFailure()
               << "match bytes differ at sequence " << i << " byte " << k << " distance "
               << distance << " offsetValue " << s.offsetValue;
    }
    pos += s.matchLength;
    matchSum += s.matchLength;
  }
  const size_t trailing = store.literalCount - lit;
  if (pos + trailing != blockEnd)
    return ::testing::AssertionFailure()
           << "sizes do not add up: " << pos << " + " << trailing << " != " << blockEnd;
  if (std::memcmp(store.literals + lit, base + pos, trailing) != 0)
    return ::testing::AssertionFailure() << "wrong trailing literals";
  if (litSum + matchSum + trailing != blockEnd - blockStart)
    return ::testing::AssertionFailure() << "length sums differ from the block size";
  return ::testing::AssertionSuccess();
}

// The streaming compressor, reduced to what the finder sees.
class CompressorModel {
 public:
  explicit CompressorModel(const QARN_compressionParameters& params)
      : params_(params),
        window_(size_t{1} << params.windowLog),
        buffer_(2 * window_ + QARN_BLOCKSIZE_MAX + 64) {
    sequences_.resize(QARN_BLOCKSIZE_MAX / qarn::kMinMatch + 1);
    literals_.resize(QARN_BLOCKSIZE_MAX);
    store_.sequences = sequences_.data();
    store_.sequenceCapacity = sequences_.size();
    store_.literals = literals_.data();
    store_.literalCapacity = literals_.size();
  }

  bool configure() { return finder_.configure(params_); }

  // A new frame starts at the current position; its history is empty.
  void newFrame() {
    finder_.resetFrame();
    historyStart_ = pos_;
    std::copy(std::begin(qarn::kInitialRepeats), std::end(qarn::kInitialRepeats), reps_);
    std::copy(std::begin(qarn::kInitialRepeats), std::end(qarn::kInitialRepeats), checkReps_);
  }

  // Parses `data` in blocks of `blockSize` and checks each. Returns the
  // number of bytes the sequences cover with matches.
  ::testing::AssertionResult feed(const Bytes& data, size_t blockSize, uint64_t* matched) {
    for (size_t at = 0; at < data.size(); at += blockSize) {
      const size_t n = std::min(blockSize, data.size() - at);
      if (pos_ + n > buffer_.size()) slide();
      std::memcpy(buffer_.data() + pos_, data.data() + at, n);
      const uint32_t start = static_cast<uint32_t>(pos_);
      const uint32_t end = static_cast<uint32_t>(pos_ + n);
      finder_.parseBlock(buffer_.data(), historyStart_, start, end, reps_, store_);
      auto result = executeBlock(buffer_.data(), historyStart_, start, end, params_.windowLog,
                                 checkReps_, store_);
      if (!result) return result << " (block at " << at << ")";
      if (!std::equal(reps_, reps_ + 3, checkReps_))
        return ::testing::AssertionFailure() << "repeat offsets left wrong after block " << at;
      for (size_t i = 0; i < store_.sequenceCount; ++i) *matched += store_.sequences[i].matchLength;
      pos_ += n;
    }
    return ::testing::AssertionSuccess();
  }

  size_t slides() const { return slides_; }

 private:
  // Keeps the last window of bytes and moves it to the front.
  void slide() {
    const size_t keep = std::min(window_, pos_ - historyStart_);
    const size_t delta = pos_ - keep;
    finder_.shiftIndices(static_cast<uint32_t>(delta));
    std::memmove(buffer_.data(), buffer_.data() + delta, keep);
    pos_ -= delta;
    historyStart_ = pos_ - keep;
    ++slides_;
  }

  QARN_compressionParameters params_;
  size_t window_;
  Bytes buffer_;
  std::vector<qarn::Sequence> sequences_;
  Bytes literals_;
  qarn::SequenceStore store_;
  qarn::MatchFinder finder_;
  size_t pos_ = 0;
  size_t historyStart_ = 0;
  size_t slides_ = 0;
  uint32_t reps_[3] = {1, 4, 8};
  uint32_t checkReps_[3] = {1, 4, 8};
};

struct StrategyCase {
  const char* name;
  int level;               // its settings, with the window lowered so that the buffer slides
  unsigned searchLog = 0;  // when not 0, replaces the level's
  int targetLength = -1;   // when not negative, replaces the level's
};

const StrategyCase kStrategies[] = {
    {"fast", 1},
    {"dfast2", 2},
    {"dfast", 3},
    {"greedy", 5},
    {"lazy", 7},
    {"lazy2", 9},
    {"lazy2rows32", 10, 5, 0},
    {"lazy2chain", 10, 6, 0},
    {"btlazy2", 13},
    {"btopt", 16},
    {"btultra", 19},
    {"rowpriced16", 10, 4, 32},
    {"rowpriced32", 12, 5, 64},
};

QARN_compressionParameters paramsFor(const StrategyCase& sc, unsigned windowLog) {
  QARN_compressionParameters p = QARN_getParams(sc.level, 0, 0).cParams;
  p.windowLog = windowLog;
  if (sc.searchLog != 0) p.searchLog = sc.searchLog;
  if (sc.targetLength >= 0) p.targetLength = static_cast<unsigned>(sc.targetLength);
  return QARN_adjustCParams(p, 0, 0);
}

class ParseTest : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(ParseTest, RebuildsEveryDataKindAcrossSlidesAndFrames) {
  const StrategyCase& sc = GetParam();
  const QARN_compressionParameters params = paramsFor(sc, kWindowLog);
  ASSERT_EQ(params.strategy, QARN_getParams(sc.level, 0, 0).cParams.strategy) << sc.name;
  CompressorModel model(params);
  ASSERT_TRUE(model.configure());
  for (const DataCase& dc : dataCases()) {
    SCOPED_TRACE(dc.name);
    model.newFrame();
    uint64_t matched = 0;
    ASSERT_TRUE(model.feed(dc.data, QARN_BLOCKSIZE_MAX, &matched));
    if (std::string(dc.name) == "zeros") {
      EXPECT_GT(matched, dc.data.size() * 99 / 100);
    }
    if (std::string(dc.name) == "random") {
      EXPECT_LT(matched, dc.data.size() / 100);
    }
  }
  EXPECT_GT(model.slides(), 0u);
}

// Odd block sizes, tiny blocks and a frame that begins mid-buffer with the
// previous frame's entries still in the tables' reach.
TEST_P(ParseTest, HandlesOddBlockSizesAndNewFrames) {
  const StrategyCase& sc = GetParam();
  CompressorModel model(paramsFor(sc, 16));
  ASSERT_TRUE(model.configure());
  const Bytes text = syntheticText(96 * 1024, 23);
  const Bytes rec = records(64 * 1024, 29);
  const size_t kBlockSizes[] = {1, 2, 3, 7, 8, 9, 15, 100, 4099, 65536, QARN_BLOCKSIZE_MAX};
  for (size_t blockSize : kBlockSizes) {
    SCOPED_TRACE(blockSize);
    model.newFrame();
    uint64_t matched = 0;
    const Bytes& data = blockSize < 16 ? rec : text;
    const Bytes part(
        data.begin(),
        data.begin() + std::min<long>(std::min(blockSize * 2000, kSampleSize / 3), data.size()));
    ASSERT_TRUE(model.feed(part, blockSize, &matched));
  }
}

// A finder reconfigured for another strategy, and one that was never
// configured, still produce valid parses.
TEST(MatchFinder, ReconfiguresAndDegradesToLiterals) {
  const Bytes text = syntheticText(200 * 1024, 31);
  for (const StrategyCase& a : kStrategies) {
    CompressorModel model(paramsFor(a, 18));
    ASSERT_TRUE(model.configure());
    model.newFrame();
    uint64_t matched = 0;
    ASSERT_TRUE(model.feed(Bytes(text.begin(), text.begin() + 50000), 30000, &matched)) << a.name;
  }
  qarn::MatchFinder unconfigured;
  std::vector<qarn::Sequence> seqs(100);
  Bytes lits(200);
  qarn::SequenceStore store{seqs.data(), 0, seqs.size(), lits.data(), 0, lits.size()};
  uint32_t reps[3] = {1, 4, 8};
  unconfigured.parseBlock(text.data(), 0, 0, 200, reps, store);
  EXPECT_EQ(store.sequenceCount, 0u);
  EXPECT_EQ(store.literalCount, 200u);
  EXPECT_EQ(0, std::memcmp(lits.data(), text.data(), 200));
}

INSTANTIATE_TEST_SUITE_P(Strategies, ParseTest, ::testing::ValuesIn(kStrategies),
                         [](const ::testing::TestParamInfo<StrategyCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
