// sequence_table.cpp - building the literal-length / match-length pair table.
#include "qarn/frame/sequence_table.h"

#include <cstring>

#include "qarn/format/sequences.h"

namespace qarn {

void buildSequencePairTable(const HuffmanDecoder& litLengths, const HuffmanDecoder& matchLengths,
                            SequencePairTable& table) noexcept {
  // Each symbol's fields once, so that the loop over the entries only looks
  // them up.
  uint64_t litFields[kLitLengthCodes];
  uint64_t matchFields[kMatchLengthCodes];
  for (unsigned c = 0; c < kLitLengthCodes; ++c) {
    litFields[c] = uint64_t{litLengthExtraBits(c)} << 5 | uint64_t{litLengthBase(c)} << 16;
  }
  for (unsigned c = 0; c < kMatchLengthCodes; ++c) {
    matchFields[c] = pairMatchFields(matchLengthExtraBits(c), matchLengthBase(c));
  }
  constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;
  // An entry depends only on the first tableLog bits of each code, so on
  // the first (sum of both tableLogs) bits: the entries below that period
  // are built, the rest copied. Small blocks have short codes, and their
  // tables would otherwise cost more than their sequences.
  const unsigned periodLog = litLengths.tableLog + matchLengths.tableLog;
  const uint32_t period = periodLog < kHuffmanMaxBits ? 1u << periodLog : kEntries;
  for (uint32_t i = 0; i < period; ++i) {
    const uint32_t first = litLengths.entry[i];
    const unsigned len1 = first & 15;
    const uint64_t lit = litFields[first >> 4];
    // A decoder table depends only on its first tableLog bits, so the bits
    // after the first code, zero-filled at the top, decode the second code
    // correctly whenever it ends within the known bits.
    const uint32_t second = matchLengths.entry[i >> len1];
    const unsigned both = len1 + (second & 15);
    const uint64_t pair = lit | both | matchFields[second >> 4];
    // A select, not a branch: which entries hold pairs follows no pattern.
    table.entry[i] = both <= kHuffmanMaxBits ? pair : lit | len1;
  }
  for (uint32_t filled = period; filled < kEntries; filled *= 2) {
    std::memcpy(table.entry + filled, table.entry, filled * sizeof(table.entry[0]));
  }
}

}  // namespace qarn
