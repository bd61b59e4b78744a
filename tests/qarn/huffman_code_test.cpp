// Huffman codes of the encoder: the lengths are complete codes within the
// limit for any counts, and literals coded with them (one stream, four
// streams of exactly counted sizes) decode back through the decoder's
// tables. Fixed seeds; round trips, never golden bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qarn/entropy/huffman.h"

namespace qarn_test {
namespace {

using qarn::kHuffmanMaxBits;

// Checks the code of `counts` and returns its cost in bits.
uint64_t expectCompleteCode(const std::vector<uint32_t>& counts, const std::string& what) {
  // One entry for each possible byte value, so counts must not hold more than 256 symbols.
  uint8_t lengths[256];
  const unsigned longest = qarn::buildHuffmanLengths(
      counts.data(), static_cast<unsigned>(counts.size()), kHuffmanMaxBits, lengths);
  uint64_t kraft = 0, bits = 0;
  unsigned maxLength = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    EXPECT_EQ(counts[s] != 0, lengths[s] != 0) << what << ": symbol " << s;
    EXPECT_LE(lengths[s], kHuffmanMaxBits) << what << ": symbol " << s;
    // Sums the code space in units of the longest allowed code: a length of 1 takes half of the
    // total, a length of 2 a quarter. The sum equals 1 << kHuffmanMaxBits exactly when the code is
    // complete. Absent symbols are skipped, as a length of 0 would count as the whole space.
    if (lengths[s]) kraft += (1u << kHuffmanMaxBits) >> lengths[s];
    maxLength = std::max<unsigned>(maxLength, lengths[s]);
    bits += uint64_t{counts[s]} * lengths[s];
  }
  EXPECT_EQ(kraft, 1u << kHuffmanMaxBits) << what << ": the code is not complete";
  EXPECT_EQ(longest, maxLength) << what;
  return bits;
}

TEST(QarnHuffmanCode, LengthsAreCompleteWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<uint32_t> counts;
  };
  std::vector<Case> cases = {
      {"two symbols", {5, 0, 0, 1}},
      {"two equal", {7, 7}},
      {"all 256 equal", std::vector<uint32_t>(256, 3)},
      {"one huge, many rare", {}},
      {"powers of two (deep tree)", {}},
      {"fibonacci (deepest tree)", {}},
  };
  // The last three cases are filled by index, so their order in the list above matters. Here 255
  // symbols occur once and symbol 65 takes the rest of 131072.
  cases[3].counts.assign(256, 1);
  cases[3].counts[65] = 131072 - 255;
  // Each count exceeds the sum of all smaller ones, so without a limit the tree is a chain and the
  // rarest of the 18 symbols get 17 bits. The 26 Fibonacci counts below would likewise reach 25
  // bits, which makes the length limit do real work.
  for (unsigned s = 0; s < 18; ++s) cases[4].counts.push_back(1u << s);
  uint32_t a = 1, b = 1;
  for (unsigned s = 0; s < 26; ++s) {
    cases[5].counts.push_back(a);
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  for (const Case& c : cases) expectCompleteCode(c.counts, c.name);

  std::mt19937 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    // Gives 2 to 256 symbols.
    const unsigned n = 2 + rng() % 255;
    std::vector<uint32_t> counts(n);
    // The four kinds are many ties and gaps, powers of two with about half the symbols absent,
    // every symbol in use, and mostly tiny counts with a few large ones.
    const unsigned kind = round % 4;
    unsigned used = 0;
    for (uint32_t& c : counts) {
      switch (kind) {
        case 0:
          c = rng() % 3;
          break;
        case 1:
          c = rng() % 2 ? 1u << (rng() % 17) : 0;
          break;
        case 2:
          c = 1 + rng() % 100000;
          break;
        default:
          c = rng() % 8 == 0 ? rng() % 131072 : rng() % 4;
      }
      used += c != 0;
    }
    // A lone symbol with a one-bit code fills only half of the code space, so completeness cannot
    // be asked of fewer than two used symbols.
    if (used < 2) continue;
    expectCompleteCode(counts, "random round " + std::to_string(round));
  }
}

// Literals through the encoder and back through the decoder's tables.
void expectLiteralRoundTrip(const std::vector<uint8_t>& src, const std::string& what) {
  // The encoder needs the counts of each stream separately, while the code lengths are built from
  // their sum.
  uint32_t streamCounts[4][256];
  qarn::literalHistograms(src.data(), src.size(), streamCounts);
  std::vector<uint32_t> counts(256);
  unsigned used = 0;
  for (unsigned s = 0; s < 256; ++s) {
    counts[s] = streamCounts[0][s] + streamCounts[1][s] + streamCounts[2][s] + streamCounts[3][s];
    used += counts[s] != 0;
  }
  // Callers must pass at least two different byte values.
  ASSERT_GE(used, 2u) << what;
  uint8_t lengths[256];
  qarn::buildHuffmanLengths(counts.data(), 256, kHuffmanMaxBits, lengths);
  qarn::HuffmanEncoder enc;
  qarn::buildHuffmanEncoder(lengths, 256, enc);

  // The encoder is not told how large this buffer is, so the room must be ample from the start.
  std::vector<uint8_t> coded(2 * src.size() + 64);
  const size_t size =
      qarn::huffmanEncodeLiterals(enc, src.data(), src.size(), streamCounts, coded.data());
  ASSERT_GT(size, 0u) << what;
  const uint64_t bits = qarn::huffmanCost(enc, counts.data(), 256);
  // One stream may only round its bits up to a whole byte: 13 bits give 13 / 8 + 1 = 2 bytes. The
  // four-stream layout pads each stream and gets a wider allowance.
  EXPECT_LE(size, bits / 8 + (src.size() < qarn::kFourStreamMin ? 1 : 13)) << what;

  // One byte for the symbol count and 256 lengths of four bits each.
  uint8_t description[1 + 128];
  const size_t described = qarn::writeHuffmanDescription(enc, description);
  qarn::HuffmanDecoder dec;
  // The reader must consume exactly as many bytes as the writer produced.
  ASSERT_EQ(qarn::readHuffmanDescription(description, described, 256, dec), described) << what;
  qarn::HuffmanPairDecoder pairs;
  qarn::buildHuffmanPairDecoder(dec, pairs);
  // The 16 extra bytes are cut off before the comparison, so whatever decoding leaves there does
  // not matter.
  std::vector<uint8_t> back(src.size() + 16);
  ASSERT_TRUE(qarn::huffmanDecodeLiterals(pairs, coded.data(), size, back.data(), src.size()))
      << what;
  back.resize(src.size());
  EXPECT_TRUE(back == src) << what << ": decoded literals differ";
}

TEST(QarnHuffmanCode, LiteralsRoundTripAroundTheStreamLayouts) {
  // The sizes 256 to 259 leave each possible remainder when divided by four, so the literals do
  // not always split evenly. The largest size is a full 128 KiB block.
  const size_t sizes[] = {32, 255, 256, 257, 258, 259, 260, 1000, 4099, 65536, 131071, 131072};
  std::mt19937 rng(7);
  for (size_t size : sizes) {
    // Skewed bytes (long codes near the limit) and near-uniform ones.
    std::vector<uint8_t> skewed(size), flat(size);
    // The standard fixes the output of mt19937 but not that of its distributions, so the skewed
    // bytes can differ between standard libraries.
    std::geometric_distribution<int> geo(0.08);
    for (size_t i = 0; i < size; ++i) {
      skewed[i] = static_cast<uint8_t>(std::min(255, geo(rng)));
      flat[i] = static_cast<uint8_t>(rng());
    }
    skewed[0] = 0;
    skewed[size - 1] = 255;  // at least two symbols, one of them rare
    expectLiteralRoundTrip(skewed, "skewed " + std::to_string(size));
    expectLiteralRoundTrip(flat, "flat " + std::to_string(size));
  }
}

}  // namespace
}  // namespace qarn_test
