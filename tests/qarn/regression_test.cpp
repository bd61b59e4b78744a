// Real data that once broke a round trip, kept as regression cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "codec_helpers.h"
#include "qarn/qarn.h"
#include "support/fixtures.h"

namespace qarn_test {
namespace {

// Runs of near-identical long lines made the optimal parser's literal price
// wrap around below zero at the start of a stretch; the node then kept stale
// match fields and a later match was coded with a repeat offset that did not
// match, so the frame failed its checksum.
TEST(QarnRegression, RegisterHeaderRoundTripsAtTheOptimalLevels) {
  const Bytes input = mulvex::testing::gunzipFixture("qarn/data/amd_register_header.h.gz");
  ASSERT_EQ(input.size(), 787589u);
  for (int level : {13, 16, 19, 22}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes packed(QARN_compressBound(input.size()));
    const size_t size =
        QARN_compress(packed.data(), packed.size(), input.data(), input.size(), level);
    ASSERT_FALSE(QARN_isError(size)) << QARN_getErrorName(size);
    Bytes back(input.size() + 1);
    const size_t got = QARN_decompress(back.data(), back.size(), packed.data(), size);
    ASSERT_FALSE(QARN_isError(got)) << QARN_getErrorName(got);
    back.resize(got);
    EXPECT_TRUE(back == input);
  }
}

// A last block made only of matches (no literals at all, so its literal
// section is raw and sits a few bytes before the end of the frame) once made
// the decoder's fast path copy 32 literal bytes from there: a read past the
// end of the caller's input (seen on a kernel JSON file of 131,262 bytes).
// The frame and the output sit in buffers of exactly their size, so the
// sanitizer builds catch any such read.
TEST(QarnRegression, FrameEndingInMatchesDecodesWithinItsInput) {
  Bytes input = makeData(Kind::kRandom, 131072 + 200);
  std::memcpy(input.data() + 131072, input.data() + 1000, 100);
  std::memcpy(input.data() + 131172, input.data() + 50000, 100);
  for (int level : {1, 3, 9, 19}) {
    for (int checksum : {0, 1}) {
      SCOPED_TRACE("level " + std::to_string(level) + " checksum " + std::to_string(checksum));
      QARN_parameters params = QARN_getParams(level, input.size(), 0);
      params.fParams.checksumFlag = checksum;
      Bytes packed(QARN_compressBound(input.size()));
      const size_t size =
          QARN_compress_advanced(packed.data(), packed.size(), input.data(), input.size(), params);
      ASSERT_FALSE(QARN_isError(size)) << QARN_getErrorName(size);
      const Bytes frame(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(size));
      Bytes back(input.size());
      const size_t got = QARN_decompress(back.data(), back.size(), frame.data(), frame.size());
      ASSERT_FALSE(QARN_isError(got)) << QARN_getErrorName(got);
      EXPECT_EQ(got, input.size());
      EXPECT_TRUE(back == input);
    }
  }
}

}  // namespace
}  // namespace qarn_test
