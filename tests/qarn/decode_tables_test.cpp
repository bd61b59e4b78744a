// The decoder's lookup tables against a plain reading of the codes: the
// single-symbol tables built from a description, the literal pair table and
// the literal-length / match-length pair table, over complete codes of
// every longest length; incomplete codes are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qarn/entropy/huffman.h"
#include "qarn/format/sequences.h"
#include "qarn/frame/sequence_table.h"

namespace {

using qarn::HuffmanDecoder;
using qarn::kHuffmanMaxBits;
// One entry for each value of the next kHuffmanMaxBits bits, so a loop up to this count tries
// every possible lookup.
constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;

struct Code {
  std::vector<uint8_t> lengths;
  unsigned longest = 0;
};

// Lengths of a random code over `symbols` symbols, at most maxBits long;
// with `holes`, some symbols are dropped afterwards, leaving the code
// incomplete.
Code randomCode(std::mt19937& rng, unsigned symbols, unsigned maxBits, bool holes) {
  std::vector<uint32_t> counts(symbols);
  std::uniform_int_distribution<uint32_t> skew(0, 20);
  // The second draw is at most 20, so the remainder leaves it unchanged. Draws of 10 and 3 give 1
  // << 10 >> 3 = 128, and draws of 3 and 10 give 0. The counts spread over many powers of two,
  // which leads to codes of very different lengths.
  for (uint32_t& c : counts) c = 1u << skew(rng) >> skew(rng) % 21;
  // The first and last symbols always get a count, so at least two symbols are in use.
  counts[0] = counts[0] ? counts[0] : 1;
  counts[symbols - 1] = counts[symbols - 1] ? counts[symbols - 1] : 1;
  Code code;
  code.lengths.resize(symbols);
  qarn::buildHuffmanLengths(counts.data(), symbols, maxBits, code.lengths.data());
  if (holes) {
    // The last symbol is never dropped, so the code can't become empty. Dropping a symbol that had
    // no code changes nothing, so a code may stay complete even with holes asked for. That is why
    // build() asks complete() and not this flag.
    for (unsigned s = 0; s + 1 < symbols; ++s) {
      if (rng() % 3 == 0) code.lengths[s] = 0;
    }
  }
  // Taken after the dropping, since the longest code may be among those removed.
  for (uint8_t l : code.lengths) code.longest = std::max<unsigned>(code.longest, l);
  return code;
}

// The first byte holds the symbol count less one, so that 256 fits. Then come the lengths, four
// bits each, with even symbols in the low half. Lengths 1, 2, 2 give the bytes 02 21 02.
std::vector<uint8_t> describe(const Code& code) {
  std::vector<uint8_t> d(1 + (code.lengths.size() + 1) / 2, 0);
  d[0] = static_cast<uint8_t>(code.lengths.size() - 1);
  for (size_t s = 0; s < code.lengths.size(); ++s) {
    d[1 + s / 2] |= static_cast<uint8_t>(code.lengths[s] << (s & 1 ? 4 : 0));
  }
  return d;
}

// What the next bits `index` decode to, read the long way: the canonical
// code whose bit-reversed form matches the low bits, else symbol 0 with the
// longest length.
struct Decoded {
  unsigned symbol, length;
};
Decoded decodeSlowly(const Code& code, uint32_t index) {
  uint32_t next[kHuffmanMaxBits + 2] = {};
  uint32_t perLength[kHuffmanMaxBits + 2] = {};
  for (uint8_t l : code.lengths) perLength[l]++;
  // Unused symbols have length 0 and must not shift the first code of length 1.
  perLength[0] = 0;
  uint32_t c = 0;
  for (unsigned l = 1; l <= kHuffmanMaxBits; ++l) {
    // The first code of each length follows the last one of the length before, extended by a zero
    // bit. Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the codes are 0, 10
    // and 11.
    c = (c + perLength[l - 1]) << 1;
    next[l] = c;
  }
  for (unsigned s = 0; s < code.lengths.size(); ++s) {
    const unsigned l = code.lengths[s];
    if (!l) continue;
    // Counted up for every used symbol, matching or not, because a code depends on how many
    // earlier symbols share its length.
    const uint32_t value = next[l]++;
    uint32_t reversed = 0;
    // The stream is read from the low bit, so the first bit of a code must end up lowest. Code 10
    // becomes 01, and any index whose low two bits are 01 decodes to that symbol.
    for (unsigned b = 0; b < l; ++b) reversed |= ((value >> b) & 1u) << (l - 1 - b);
    if ((index & ((1u << l) - 1)) == reversed) return {s, l};
  }
  return {0, code.longest};
}

bool complete(const Code& code) {
  uint32_t kraft = 0;
  // The Kraft sum in whole units: a code of length l covers 2^(kHuffmanMaxBits - l) table entries.
  // Lengths 1, 2, 2 cover a half and two quarters, which fills the table exactly. Any gap makes
  // the sum smaller.
  for (uint8_t l : code.lengths) kraft += l ? (1u << kHuffmanMaxBits) >> l : 0;
  return kraft == 1u << kHuffmanMaxBits;
}

// Builds the decoder of a code's description: accepted exactly when the
// code is complete (false then, and the caller checks nothing more).
bool build(const Code& code, unsigned maxSymbols, HuffmanDecoder& dec) {
  const std::vector<uint8_t> d = describe(code);
  const size_t used = qarn::readHuffmanDescription(d.data(), d.size(), maxSymbols, dec);
  EXPECT_EQ(used, complete(code) ? d.size() : 0u);
  return used != 0;
}

TEST(DecodeTables, SingleTablesMatchTheCodes) {
  std::mt19937 rng(7);
  for (unsigned maxBits = 1; maxBits <= kHuffmanMaxBits; ++maxBits) {
    for (int round = 0; round < 20; ++round) {
      const unsigned symbols = 2 + rng() % 255;
      // There are at most 2^maxBits codes of that length, so with maxBits 3 only draws of 2 to 8
      // symbols go on.
      if ((1u << maxBits) < symbols) continue;
      const Code code = randomCode(rng, symbols, maxBits, round % 2);
      HuffmanDecoder dec;
      if (!build(code, 256, dec)) continue;
      for (uint32_t i = 0; i < kEntries; ++i) {
        const Decoded want = decodeSlowly(code, i);
        // An entry holds the code length in its low four bits and the symbol above them. Symbol 65
        // with length 7 is 65 * 16 + 7 = 1047.
        ASSERT_EQ(dec.entry[i] >> 4, want.symbol) << "entry " << i;
        ASSERT_EQ(dec.entry[i] & 15u, want.length) << "entry " << i;
      }
    }
  }
}

TEST(DecodeTables, LiteralPairsDecodeTwoCodes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const unsigned maxBits = 2 + round % 10;
    const Code code = randomCode(rng, std::min(256u, 1u << maxBits), maxBits, round % 3 == 0);
    HuffmanDecoder dec;
    if (!build(code, 256, dec)) continue;
    qarn::HuffmanPairDecoder pairs;
    qarn::buildHuffmanPairDecoder(dec, pairs);
    for (uint32_t i = 0; i < kEntries; ++i) {
      const Decoded first = decodeSlowly(code, i);
      // The shift brings in zeros at the top, so the second code is real only if both codes fit in
      // kHuffmanMaxBits. The sum below decides that.
      const Decoded second = decodeSlowly(code, i >> first.length);
      // From the low end: first symbol, second symbol, total bits, bits of the first code, number
      // of symbols. Symbol 65 in 3 bits followed by 66 in 4 bits gives 0x02374241.
      const uint32_t e = pairs.entry[i];
      ASSERT_EQ(e & 255u, first.symbol);
      ASSERT_EQ((e >> 20) & 15u, first.length);
      if (first.length + second.length <= kHuffmanMaxBits) {
        ASSERT_EQ(e >> 24, 2u) << "entry " << i;
        ASSERT_EQ((e >> 8) & 255u, second.symbol);
        ASSERT_EQ((e >> 16) & 15u, first.length + second.length);
      } else {
        ASSERT_EQ(e >> 24, 1u) << "entry " << i;
        ASSERT_EQ((e >> 16) & 15u, first.length);
      }
    }
  }
}

TEST(DecodeTables, LengthPairsDecodeBothCodes) {
  std::mt19937 rng(13);
  for (int round = 0; round < 60; ++round) {
    // The literal limit runs through 5 to 11 and the match limit moves on every seven rounds
    // through 6 to 11. All 42 combinations come up within the 60 rounds.
    const unsigned llBits = 5 + round % 7, mlBits = 6 + (round / 7) % 6;
    const Code ll = randomCode(rng, qarn::kLitLengthCodes, llBits, round % 2);
    const Code ml = randomCode(rng, qarn::kMatchLengthCodes, mlBits, round % 3 == 0);
    HuffmanDecoder llDec, mlDec;
    const bool llBuilt = build(ll, qarn::kLitLengthCodes, llDec);
    // The literal table was built on its own line before this test, so the acceptance check in
    // build() runs for both codes even when one of them is refused.
    if (!build(ml, qarn::kMatchLengthCodes, mlDec) || !llBuilt) continue;
    qarn::SequencePairTable table;
    qarn::buildSequencePairTable(llDec, mlDec, table);
    for (uint32_t i = 0; i < kEntries; ++i) {
      const Decoded first = decodeSlowly(ll, i);
      // The match length code directly follows the literal length code. If it does not fit, the
      // entry must describe the literal length alone, and its match fields are not looked at.
      const Decoded second = decodeSlowly(ml, i >> first.length);
      const uint64_t e = table.entry[i];
      ASSERT_EQ(qarn::pairLitBase(e), qarn::litLengthBase(first.symbol));
      ASSERT_EQ(qarn::pairLitExtra(e), qarn::litLengthExtraBits(first.symbol));
      if (first.length + second.length <= kHuffmanMaxBits) {
        ASSERT_TRUE(e & qarn::kPairBoth) << "entry " << i;
        ASSERT_EQ(qarn::pairCodeBits(e), first.length + second.length);
        ASSERT_EQ(qarn::pairMatchBase(e), qarn::matchLengthBase(second.symbol));
        ASSERT_EQ(qarn::pairMatchExtra(e), qarn::matchLengthExtraBits(second.symbol));
      } else {
        ASSERT_FALSE(e & qarn::kPairBoth) << "entry " << i;
        ASSERT_EQ(qarn::pairCodeBits(e), first.length);
      }
    }
  }
}

// A single-symbol table (no bits) on either side pairs with the other.
TEST(DecodeTables, LengthPairsWithSingleSymbolTables) {
  HuffmanDecoder llDec, mlDec;
  qarn::setSingleSymbol(llDec, 20);
  qarn::setSingleSymbol(mlDec, 40);
  qarn::SequencePairTable table;
  qarn::buildSequencePairTable(llDec, mlDec, table);
  // Neither code takes any bits, so both always fit and each entry must hold the same pair
  // whatever the index.
  for (uint32_t i = 0; i < kEntries; ++i) {
    const uint64_t e = table.entry[i];
    ASSERT_TRUE(e & qarn::kPairBoth);
    ASSERT_EQ(qarn::pairCodeBits(e), 0u);
    ASSERT_EQ(qarn::pairLitBase(e), qarn::litLengthBase(20));
    ASSERT_EQ(qarn::pairMatchBase(e), qarn::matchLengthBase(40));
  }
}

}  // namespace
