// sequence_table.cpp - building the literal-length / match-length pair table.
#include "qarn/frame/sequence_table.h"

#include "qarn/format/sequences.h"

namespace qarn {

void buildSequencePairTable(const HuffmanDecoder& litLengths, const HuffmanDecoder& matchLengths,
                            SequencePairTable& table) noexcept {
  constexpr uint32_t kEntries = 1u << kHuffmanMaxBits;
  for (uint32_t i = 0; i < kEntries; ++i) {
    const uint32_t first = litLengths.entry[i];
    const unsigned len1 = first & 15;
    const unsigned llc = first >> 4;
    const uint64_t lit = uint64_t{litLengthExtraBits(llc)} << 5 | uint64_t{litLengthBase(llc)}
                                                                      << 16;
    // A decoder table depends only on its first tableLog bits, so the bits
    // after the first code, zero-filled at the top, decode the second code
    // correctly whenever it ends within the known bits.
    const uint32_t second = matchLengths.entry[i >> len1];
    const unsigned both = len1 + (second & 15);
    const unsigned mlc = second >> 4;
    const uint64_t pair =
        lit | both | pairMatchFields(matchLengthExtraBits(mlc), matchLengthBase(mlc));
    // A select, not a branch: which entries hold pairs follows no pattern.
    const uint64_t e = both <= kHuffmanMaxBits ? pair : lit | len1;
    table.entry[i] = e;
  }
}

}  // namespace qarn
