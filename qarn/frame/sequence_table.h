// sequence_table.h - a lookup table that decodes the literal-length code and
// the match-length code of a sequence in one step.
//
// The two codes stand next to each other in a sequence's bits. The table is
// indexed by the next kHuffmanMaxBits bits; when both codes end within them
// (the usual case: both are short), one entry gives both codes' lengths,
// base values and extra-bit counts, which takes one table lookup off the
// serial chain of every sequence. Otherwise the entry holds the literal
// length alone and the caller decodes the match-length code itself.
#ifndef QARN_FRAME_SEQUENCE_TABLE_H
#define QARN_FRAME_SEQUENCE_TABLE_H

#include <cstdint>

#include "qarn/entropy/huffman.h"

namespace qarn {

// Entry bits:
//   0-3    code bits consumed (both codes, or the literal-length code alone)
//   4      set when the entry holds both codes
//   5-9    literal-length extra bits
//   10-14  match-length extra bits (when bit 4 is set)
//   16-35  literal-length base value
//   40-63  match-length base value (when bit 4 is set)
struct SequencePairTable {
  uint64_t entry[1u << kHuffmanMaxBits];
};

inline constexpr uint64_t kPairBoth = 1u << 4;

inline unsigned pairCodeBits(uint64_t e) { return static_cast<unsigned>(e & 15); }
inline unsigned pairLitExtra(uint64_t e) { return static_cast<unsigned>(e >> 5) & 31; }
inline unsigned pairMatchExtra(uint64_t e) { return static_cast<unsigned>(e >> 10) & 31; }
inline uint32_t pairLitBase(uint64_t e) { return static_cast<uint32_t>(e >> 16) & 0xFFFFF; }
inline uint32_t pairMatchBase(uint64_t e) { return static_cast<uint32_t>(e >> 40); }

// An entry's match-length fields, for a code decoded on its own.
inline uint64_t pairMatchFields(unsigned extraBits, uint32_t base) {
  return kPairBoth | uint64_t{extraBits} << 10 | uint64_t{base} << 40;
}

// Builds the table from the literal-length and match-length decoders.
void buildSequencePairTable(const HuffmanDecoder& litLengths, const HuffmanDecoder& matchLengths,
                            SequencePairTable& table) noexcept;

}  // namespace qarn

#endif
