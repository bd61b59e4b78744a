// Real data that once broke a round trip, kept as regression cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codec_helpers.h"
#include "qarn/qarn.h"

namespace qarn_test {
namespace {

// Unpacks a gzip fixture of tests/qarn/data with the system's gzip.
Bytes gunzipFixture(const std::string& name) {
  const std::string command = "gzip -dc '" MULVEX_SOURCE_DIR "/tests/qarn/data/" + name + "'";
  Bytes out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + got);
  pclose(pipe);
  return out;
}

// Runs of near-identical long lines made the optimal parser's literal price
// wrap around below zero at the start of a stretch; the node then kept stale
// match fields and a later match was coded with a repeat offset that did not
// match, so the frame failed its checksum.
TEST(QarnRegression, RegisterHeaderRoundTripsAtTheOptimalLevels) {
  const Bytes input = gunzipFixture("amd_register_header.h.gz");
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

}  // namespace
}  // namespace qarn_test
