// match_util.h - the small pieces every match finder shares: unaligned
// loads, multiply-shift hashes, match-length counting, the bounds of one
// block and the writer that appends sequences to a SequenceStore.
//
// Index 0 is never used as a match source: every table treats the value 0
// as "empty", so tables can be cleared with memset and an index that
// shiftIndices() pushes below zero simply becomes empty.
#ifndef QARN_MATCH_MATCH_UTIL_H
#define QARN_MATCH_MATCH_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qarn/format/sequences.h"

namespace qarn::match {

inline uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Hashes the first `bytes` (3..8) bytes at p into `hashLog` bits. Reads 8
// bytes, so p + 8 must lie inside the readable buffer.
inline uint32_t hashBytes(const uint8_t* p, unsigned bytes, unsigned hashLog) {
  constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
  const uint64_t v = read64(p) << (64 - 8 * bytes);
  return static_cast<uint32_t>((v * kPrime) >> (64 - hashLog));
}

// Compile-time width variant for the hot loops.
template <unsigned Bytes>
inline uint32_t hashBytesT(const uint8_t* p, unsigned hashLog) {
  constexpr uint64_t kPrime = 0x9E3779B185EBCA87ull;
  const uint64_t v = read64(p) << (64 - 8 * Bytes);
  return static_cast<uint32_t>((v * kPrime) >> (64 - hashLog));
}

// Number of equal bytes at ip and match, counting no further than ipEnd.
// Requires match < ip (so match reads stay below ipEnd too).
inline uint32_t countMatch(const uint8_t* ip, const uint8_t* match, const uint8_t* ipEnd) {
  const uint8_t* const start = ip;
  while (ip + 8 <= ipEnd) {
    const uint64_t diff = read64(ip) ^ read64(match);
    if (diff != 0) {
      return static_cast<uint32_t>(ip - start) +
             (static_cast<unsigned>(__builtin_ctzll(diff)) >> 3);
    }
    ip += 8;
    match += 8;
  }
  while (ip < ipEnd && *ip == *match) {
    ++ip;
    ++match;
  }
  return static_cast<uint32_t>(ip - start);
}

// The hash length (minMatch) the one-probe parsers use on a block, from a
// cheap look at a sample of its bytes. The configured length suits text,
// where a long hash keeps the table for the long matches that pay most.
// Machine code and binary tables are made of 4-6 byte matches, which a
// hash of 6 or 7 bytes never finds: where many bytes are control
// characters the hash is at most 5 bytes. Sorted word lists are made of
// short lines sharing a prefix with the line before: where many bytes are
// newlines the hash is a byte shorter than configured, down to 4 (one
// step, so that each level still parses such lists better than the one
// below).
inline unsigned adaptMinMatch(const uint8_t* p, size_t size, unsigned configured) {
  if (configured <= 4) return configured;
  // Every 17th byte: an odd stride does not fall into step with records.
  constexpr size_t kStride = 17;
  size_t samples = 0, control = 0, lines = 0;
  for (size_t i = 0; i < size; i += kStride) {
    const unsigned b = p[i];
    control += (b < 9) | (b - 14u < 18u);
    lines += b == '\n';
    ++samples;
  }
  if (samples == 0) return configured;
  if (lines * 16 >= samples) return configured - 1;
  if (control * 16 >= samples && configured > 5) return 5;
  return configured;
}

// Whether a match found by a single probe is worth taking: a short match
// far back costs about as much to code as its bytes as literals, and taking
// it greedily hides the closer match that often starts a byte or two on.
// Measured on text, binaries and word lists: a 4-byte match pays up to 2^8
// back, each further byte buys 4 more bits of distance. A candidate that
// turns out shorter than 4 bytes (a table entry whose bytes no longer match
// the window) is never taken: no sequence can code it.
inline bool worthTaking(uint32_t length, uint32_t distance) {
  if (length >= 8) return true;
  if (length < 4) return false;
  return highBit32(distance) < 8 + (length - 4) * 4;
}

// The offset value (sequences.h) that copies from `distance` back, given
// the repeat offsets in force: a repeat code when one fits.
inline uint32_t offsetValueFor(uint32_t distance, const uint32_t reps[3]) {
  if (distance == reps[0]) return 1;
  if (distance == reps[1]) return 2;
  if (distance == reps[2]) return 3;
  return distance + kRepeatCodes;
}

// What one parse of one block works on. Positions are indices into base.
struct BlockContext {
  const uint8_t* base;
  uint32_t lowLimit;    // oldest index a match may start at (>= 1)
  uint32_t blockStart;  // first index of the block
  uint32_t blockEnd;    // one past its last index; nothing is read there
  uint32_t* reps;       // repeat offsets, updated as sequences are written
  class SequenceWriter* writer;
};

// Appends sequences and their literals to the store, which it empties
// first. A block may be parsed in several pieces (when the window is
// smaller than the block): the literals that end one piece are carried
// into the first sequence of the next. The store's capacities (blockSize /
// kMinMatch + 1 sequences, blockSize literals) always suffice for one
// block, so no check is made per sequence.
class SequenceWriter {
 public:
  // sourceEnd: the end of the block; literals are never read from there on.
  SequenceWriter(SequenceStore& out, const uint8_t* sourceEnd) : out_(out), sourceEnd_(sourceEnd) {
    out_.sequenceCount = 0;
    out_.literalCount = 0;
  }

  // litLength literals starting at `literals`, then a match of matchLength
  // bytes coded as offsetValue.
  void add(const uint8_t* literals, uint32_t litLength, uint32_t offsetValue,
           uint32_t matchLength) {
    uint8_t* const dst = out_.literals + out_.literalCount;
    if (out_.literalCount + litLength + 16 <= out_.literalCapacity &&
        literals + litLength + 16 <= sourceEnd_) {
      // Short runs dominate: copy in 16-byte steps, possibly past the run
      // but never past the store's capacity or the block; the excess is
      // overwritten by later literals.
      std::memcpy(dst, literals, 16);
      for (uint32_t i = 16; i < litLength; i += 16) std::memcpy(dst + i, literals + i, 16);
    } else {
      std::memcpy(dst, literals, litLength);
    }
    out_.literalCount += litLength;
    out_.sequences[out_.sequenceCount++] = Sequence{carried_ + litLength, matchLength, offsetValue};
    carried_ = 0;
  }

  // Where the writer stands, to return to with rewind(): a parse that is
  // only a trial (to gather statistics) is dropped this way.
  struct Mark {
    size_t sequences, literals;
    uint32_t carried;
  };
  Mark mark() const { return {out_.sequenceCount, out_.literalCount, carried_}; }
  void rewind(const Mark& m) {
    out_.sequenceCount = m.sequences;
    out_.literalCount = m.literals;
    carried_ = m.carried;
  }
  const SequenceStore& store() const { return out_; }

  // The literals after the last match of a piece.
  void finish(const uint8_t* literals, size_t count) {
    std::memcpy(out_.literals + out_.literalCount, literals, count);
    out_.literalCount += count;
    carried_ += static_cast<uint32_t>(count);
  }

 private:
  SequenceStore& out_;
  const uint8_t* sourceEnd_;
  uint32_t carried_ = 0;  // literals stored but not yet counted by a sequence
};

}  // namespace qarn::match

#endif
