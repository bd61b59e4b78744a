// Already compressed data: the flatness test on stretches of a block, and
// what the compressor makes of blocks that are flat in whole or in part
// (stored at every level, the rest still compressed, every frame decodes).
#include <gtest/gtest.h>

#include <string>

#include "codec_helpers.h"
#include "qarn/frame/incompressible.h"

namespace qarn_test {
namespace {

constexpr size_t kBlock = QARN_BLOCKSIZE_MAX;
constexpr size_t kStretch = qarn::kFlatStretch;

// Stretches of text ('t') and random bytes ('r'), kStretch bytes each,
// shifted by `offset` bytes of text in front.
Bytes pattern(const std::string& kinds, size_t offset = 0, uint32_t seed = 3) {
  Bytes out = makeData(Kind::kText, offset, seed);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Bytes part =
        makeData(kinds[i] == 'r' ? Kind::kRandom : Kind::kText, kStretch, seed + 10 + i);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(QarnIncompressible, FlatStretchesAreTheRandomOnes) {
  struct Case {
    std::string kinds;
    uint32_t mask;
  };
  const Case cases[] = {
      {"rrrrrrrr", 0xff}, {"tttttttt", 0x00}, {"rrrtrrrr", 0xf7},
      {"trrrrrrt", 0x7e}, {"rr", 0x03},       {"rt", 0x01},
  };
  for (const Case& c : cases) {
    const Bytes data = pattern(c.kinds);
    EXPECT_EQ(qarn::flatStretches(data.data(), data.size()), c.mask) << c.kinds;
  }
  // Machine code and repetitive data are never flat.
  for (Kind kind : {Kind::kBinary, Kind::kZeros, Kind::kMixed}) {
    const Bytes data = makeData(kind, kBlock);
    EXPECT_EQ(qarn::flatStretches(data.data(), data.size()), 0u) << kindName(kind);
  }
  // Too short to be worth the test, and a tail too short to judge.
  const Bytes random = makeData(Kind::kRandom, kBlock);
  EXPECT_EQ(qarn::flatStretches(random.data(), 2 * kStretch - 1), 0u);
  EXPECT_EQ(qarn::flatStretches(random.data(), 2 * kStretch + kStretch / 4 - 1), 0x3u);
  EXPECT_EQ(qarn::flatStretches(random.data(), 2 * kStretch + kStretch / 4), 0x7u);
  EXPECT_EQ(qarn::allStretches(kBlock), 0xffu);
  EXPECT_EQ(qarn::allStretches(2 * kStretch + 1), 0x7u);
}

// Random data at every level: stored, so the frame is its content plus the
// frame and block headers and the checksum, and it decodes both ways. The
// sizes end in a tail too short to judge, which must not cost a block
// header of its own.
TEST(QarnIncompressible, RandomDataIsStoredAtEveryLevel) {
  const size_t sizes[] = {3 * kBlock + 5000, 7 * kStretch + 1000, 2 * kStretch + 3000};
  for (size_t size : sizes) {
    const Bytes src = makeData(Kind::kRandom, size, 11);
    const size_t blocks = (size + kBlock - 1) / kBlock;
    const size_t overhead = 13 + 3 * blocks + 4;
    for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
      const std::string what = std::to_string(size) + " level " + std::to_string(level);
      Bytes frame(QARN_compressBound(src.size()));
      const size_t n = QARN_compress(frame.data(), frame.size(), src.data(), src.size(), level);
      ASSERT_FALSE(QARN_isError(n)) << what;
      EXPECT_LE(n, src.size() + overhead) << what;
      frame.resize(n);
      Bytes back;
      ASSERT_FALSE(QARN_isError(wholeDecompress(frame, src.size(), &back))) << what;
      EXPECT_TRUE(back == src) << what;
      const Bytes streamed = streamCompress(src, levelParams(level), 5000, 1 << 20);
      ASSERT_FALSE(streamed.empty()) << what;
      EXPECT_LE(streamed.size(), src.size() + overhead) << what;
      const StreamResult r = streamDecompress(streamed, 7000, 3000);
      ASSERT_EQ(r.error, 0u) << what;
      EXPECT_TRUE(r.output == src) << what;
    }
  }
}

// Text between random stretches, at boundaries off the stretch grid: the
// text still compresses about as well as it does alone (the random parts
// go out as blocks of their own), and the round trip holds at every level,
// through both kinds of calls.
TEST(QarnIncompressible, TextBesideRandomStretchesStillCompresses) {
  const Bytes src = pattern("rrrttrrrrrrrrrrrtrrrrrrr", 777);
  size_t randomBytes = 0;
  for (char k : std::string("rrrttrrrrrrrrrrrtrrrrrrr")) randomBytes += k == 'r' ? kStretch : 0;
  const Bytes textAlone = pattern("ttt", 777);
  for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
    QARN_parameters p = levelParams(level);
    if (level > 19) p.cParams = QARN_getParams(level, src.size(), 0).cParams;
    size_t error = 0;
    const Bytes frame = streamCompress(src, p, 1 << 16, 1 << 16, &error);
    ASSERT_EQ(error, 0u) << level << ": " << QARN_getErrorName(error);
    const Bytes textFrame = streamCompress(textAlone, p, 1 << 16, 1 << 16, &error);
    ASSERT_EQ(error, 0u) << level;
    // The random part is stored; the text costs at most 25 % more than
    // alone (its history is shorter beside the random stretches).
    EXPECT_LE(frame.size(), randomBytes + textFrame.size() * 5 / 4 + 200) << level;
    EXPECT_LE(frame.size(), QARN_compressBound(src.size())) << level;
    const StreamResult streamed = streamDecompress(frame, 4096, 1 << 16);
    ASSERT_EQ(streamed.error, 0u) << level;
    EXPECT_TRUE(streamed.output == src) << level;
    Bytes whole;
    ASSERT_FALSE(QARN_isError(wholeDecompress(frame, src.size(), &whole))) << level;
    EXPECT_TRUE(whole == src) << level;
  }
}

}  // namespace
}  // namespace qarn_test
