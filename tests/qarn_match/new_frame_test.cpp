// new_frame_test.cpp - a finder that starts a new frame parses exactly as a
// fresh one.
//
// The finder clears only the table entries a frame can have written (the
// slots of the positions it parsed, the roots of a trial pass), not whole
// tables. A stale entry would not break a round trip by itself, but it
// would change the parse (and a stale tree node would break the order the
// tree relies on), so comparing the sequences of a reused finder with
// those of a fresh one catches any entry left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qarn/format/sequences.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Words of a large random vocabulary with random bytes between them:
// matches at many distances, in many hash buckets.
Bytes wordsAndNoise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> words(4000);
  for (Bytes& w : words) {
    w.resize(3 + rng() % 6);
    for (uint8_t& c : w) c = static_cast<uint8_t>('a' + rng() % 26);
    w.push_back(' ');
  }
  Bytes data;
  while (data.size() < size) {
    if (rng() % 8 == 0) {
      data.push_back(static_cast<uint8_t>(rng()));
      continue;
    }
    const Bytes& w = words[rng() % (rng() % 2 ? 50 : words.size())];
    data.insert(data.end(), w.begin(), w.end());
  }
  data.resize(size);
  // A long repeat: positions inside it are not all inserted.
  if (size > 40000) std::memcpy(data.data() + size / 2, data.data() + 1000, 20000);
  return data;
}

// Every block's sequences, flattened: (litLength, matchLength, offsetValue).
std::vector<uint32_t> parseFrame(qarn::MatchFinder& finder, const Bytes& data) {
  finder.resetFrame();
  std::vector<qarn::Sequence> sequences(QARN_BLOCKSIZE_MAX / qarn::kMinMatch + 1);
  Bytes literals(QARN_BLOCKSIZE_MAX);
  qarn::SequenceStore store{sequences.data(), 0, sequences.size(),
                            literals.data(),  0, literals.size()};
  uint32_t reps[3] = {1, 4, 8};
  std::vector<uint32_t> out;
  for (size_t at = 0; at < data.size(); at += QARN_BLOCKSIZE_MAX) {
    const size_t end = std::min(data.size(), at + QARN_BLOCKSIZE_MAX);
    finder.parseBlock(data.data(), 0, static_cast<uint32_t>(at), static_cast<uint32_t>(end), reps,
                      store);
    for (size_t i = 0; i < store.sequenceCount; ++i) {
      const qarn::Sequence& s = store.sequences[i];
      out.insert(out.end(), {s.litLength, s.matchLength, s.offsetValue});
    }
    out.push_back(static_cast<uint32_t>(store.literalCount));
  }
  return out;
}

TEST(NewFrame, ParsesAsAFreshFinder) {
  // Long first frames fill more of the tables than short later ones.
  const Bytes first = wordsAndNoise(600 * 1024, 3);
  const Bytes second = wordsAndNoise(200 * 1024, 5);
  const Bytes third = wordsAndNoise(3000, 7);
  // Other text, then the first frame's start again: its hash buckets were
  // filled by the first frame, at positions the new frame has passed.
  Bytes fourth = wordsAndNoise(700 * 1024, 9);
  fourth.insert(fourth.end(), first.begin(), first.begin() + 100 * 1024);
  for (int level : {3, 9, 12, 13, 18, 19}) {
    SCOPED_TRACE(level);
    const QARN_compressionParameters params = QARN_getParams(level, 0, 0).cParams;
    qarn::MatchFinder reused;
    ASSERT_TRUE(reused.configure(params));
    parseFrame(reused, first);
    for (const Bytes* data : {&second, &third, static_cast<const Bytes*>(&fourth)}) {
      qarn::MatchFinder fresh;
      ASSERT_TRUE(fresh.configure(params));
      EXPECT_EQ(parseFrame(reused, *data), parseFrame(fresh, *data));
    }
    // Configuring again for the same settings also starts clean.
    ASSERT_TRUE(reused.configure(params));
    qarn::MatchFinder fresh;
    ASSERT_TRUE(fresh.configure(params));
    EXPECT_EQ(parseFrame(reused, second), parseFrame(fresh, second));
  }
}

}  // namespace
