// sequences.h - the LZ77 sequences that the match finders produce and the
// block coder encodes, with the repeat-offset rules and the mapping of
// lengths and offsets onto entropy-coded symbols plus raw extra bits.
//
// This header is the contract between the match finders (qarn/match/) and
// the block coder and decoder (qarn/frame/, qarn/entropy/). The decoder
// applies exactly the same rules, so any change here is a format change.
#ifndef QARN_FORMAT_SEQUENCES_H
#define QARN_FORMAT_SEQUENCES_H

#include <cstddef>
#include <cstdint>

namespace qarn {

// Shortest match the format can express.
inline constexpr uint32_t kMinMatch = 3;

// One sequence: litLength literals, then a copy of matchLength bytes from
// `distance` bytes back. offsetValue encodes the distance:
//   1, 2, 3   the first, second or third repeat offset;
//   4 and up  a new distance of offsetValue - 3.
struct Sequence {
  uint32_t litLength;
  uint32_t matchLength;  // kMinMatch or more
  uint32_t offsetValue;
};

inline constexpr uint32_t kRepeatCodes = 3;
inline constexpr uint32_t kInitialRepeats[3] = {1, 4, 8};

// Repeat offsets, updated after every sequence:
//   new distance d:   {d, r0, r1}
//   repeat 1:         unchanged
//   repeat 2:         {r1, r0, r2}
//   repeat 3:         {r2, r0, r1}
// Returns the distance that the sequence copies from.
inline uint32_t applyOffsetValue(uint32_t reps[3], uint32_t offsetValue) {
  uint32_t distance;
  if (offsetValue > kRepeatCodes) {
    distance = offsetValue - kRepeatCodes;
    reps[2] = reps[1];
    reps[1] = reps[0];
    reps[0] = distance;
  } else if (offsetValue == 1) {
    distance = reps[0];
  } else if (offsetValue == 2) {
    distance = reps[1];
    reps[1] = reps[0];
    reps[0] = distance;
  } else {
    distance = reps[2];
    reps[2] = reps[1];
    reps[1] = reps[0];
    reps[0] = distance;
  }
  return distance;
}

inline unsigned highBit32(uint32_t v) {  // v > 0
  return 31u - static_cast<unsigned>(__builtin_clz(v));
}

// Literal lengths: values 0..15 are their own code; a value v >= 16 with
// n = highBit32(v) is code 12 + n followed by n extra bits (v - 2^n).
inline constexpr unsigned kLitLengthDirect = 16;
inline constexpr unsigned kMaxLitLengthCode = 12 + 17;  // v < 2^18
inline constexpr unsigned kLitLengthCodes = kMaxLitLengthCode + 1;

// Match lengths are coded as m = matchLength - kMinMatch: values 0..31 are
// their own code; m >= 32 with n = highBit32(m) is code 27 + n followed by n
// extra bits (m - 2^n).
inline constexpr unsigned kMatchLengthDirect = 32;
inline constexpr unsigned kMaxMatchLengthCode = 27 + 17;  // m < 2^18
inline constexpr unsigned kMatchLengthCodes = kMaxMatchLengthCode + 1;

// Offset values (always >= 1): code n = highBit32(offsetValue) followed by
// n extra bits (offsetValue - 2^n).
inline constexpr unsigned kMaxOffsetCode = 31;
inline constexpr unsigned kOffsetCodes = kMaxOffsetCode + 1;

struct SymbolAndExtra {
  uint32_t code;
  uint32_t extraBits;   // number of extra bits
  uint32_t extraValue;  // their value
};

inline SymbolAndExtra litLengthSymbol(uint32_t litLength) {
  if (litLength < kLitLengthDirect) return {litLength, 0, 0};
  unsigned n = highBit32(litLength);
  return {12 + n, n, litLength - (1u << n)};
}

inline SymbolAndExtra matchLengthSymbol(uint32_t matchLength) {
  uint32_t m = matchLength - kMinMatch;
  if (m < kMatchLengthDirect) return {m, 0, 0};
  unsigned n = highBit32(m);
  return {27 + n, n, m - (1u << n)};
}

inline SymbolAndExtra offsetSymbol(uint32_t offsetValue) {
  unsigned n = highBit32(offsetValue);
  return {n, n, offsetValue - (1u << n)};
}

// Base value and extra-bit count of each code, for the decoder.
inline uint32_t litLengthBase(unsigned code) {
  return code < kLitLengthDirect ? code : (1u << (code - 12));
}
inline unsigned litLengthExtraBits(unsigned code) {
  return code < kLitLengthDirect ? 0 : code - 12;
}
inline uint32_t matchLengthBase(unsigned code) {
  return kMinMatch + (code < kMatchLengthDirect ? code : (1u << (code - 27)));
}
inline unsigned matchLengthExtraBits(unsigned code) {
  return code < kMatchLengthDirect ? 0 : code - 27;
}
inline uint32_t offsetBase(unsigned code) { return 1u << code; }
inline unsigned offsetExtraBits(unsigned code) { return code; }

// Where a match finder leaves the parse of one block: the sequences in
// order, and every literal byte of the block (those of the sequences, then
// the trailing literals after the last match) back to back in `literals`.
// The trailing literal count is literalCount minus the sum of litLength.
struct SequenceStore {
  Sequence* sequences = nullptr;
  size_t sequenceCount = 0;
  size_t sequenceCapacity = 0;  // at least blockSize / kMinMatch + 1
  uint8_t* literals = nullptr;
  size_t literalCount = 0;
  size_t literalCapacity = 0;  // at least blockSize
};

}  // namespace qarn

#endif
