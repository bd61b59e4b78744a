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

// What the one-probe parsers make of a block, from a cheap look at a
// sample of its bytes (lookAtBlock).
struct BlockLook {
  // The hash length to use. The configured length suits text, where a
  // long hash keeps the table for the long matches that pay most. Machine
  // code and binary tables are made of 4-6 byte matches, which a hash of 6
  // or 7 bytes never finds: where many bytes are control characters the
  // hash is at most 5 bytes. Columns of numbers (many digits) are the
  // opposite: a hash shorter than 6 bytes fills the table with the many
  // short repeats among digits, which pay little, and loses the longer
  // ones; there the hash is at least 6 bytes.
  unsigned minMatch;
  // Many newlines: short lines, as in a sorted word list, where each line
  // shares a prefix with the line before. Such blocks get a parse of their
  // own (a 4-byte hash, and later matches taking bytes back from earlier
  // ones), which pays there and would only cost time elsewhere.
  bool shortLines;
};

inline BlockLook lookAtBlock(const uint8_t* p, size_t size, unsigned configured) {
  // Every 17th byte: an odd stride does not fall into step with records.
  constexpr size_t kStride = 17;
  size_t samples = 0, control = 0, lines = 0, digits = 0;
  for (size_t i = 0; i < size; i += kStride) {
    const unsigned b = p[i];
    control += (b < 9) | (b - 14u < 18u);
    lines += b == '\n';
    digits += b - '0' < 10u;
    ++samples;
  }
  if (samples == 0) return {configured, false};
  if (lines * 16 >= samples) return {4, true};
  if (control * 16 >= samples && configured > 5) return {5, false};
  if (digits * 5 >= samples * 2 && configured < 6) return {6, false};
  return {configured, false};
}

// Whether a match found by a single probe is worth taking: a short match
// far back costs about as much to code as its bytes as literals, and taking
// it greedily hides the closer match that often starts a byte or two on.
// Measured on text, binaries and word lists: a 4-byte match pays up to 2^8
// back, each further byte buys 4 more bits of distance. A candidate that
// turns out shorter than 4 bytes (a table entry whose bytes no longer match
// the window) is never taken: no sequence can code it.
// In blocks of short lines (BlockLook::shortLines) a line's best match is
// the prefix it shares with a line just before, and a short match from
// further back costs more than its bytes as literals: the stronger levels
// pass a smaller nearLog and slope there.
inline bool worthTaking(uint32_t length, uint32_t distance, uint32_t nearLog = 8,
                        uint32_t slope = 4) {
  if (length >= 8) return true;
  if (length < 4) return false;
  return highBit32(distance) < nearLog + (length - 4) * slope;
}

// The offset value (sequences.h) that copies from `distance` back, given
// the repeat offsets in force: a repeat code when one fits.
inline uint32_t offsetValueFor(uint32_t distance, const uint32_t reps[3]) {
  if (distance == reps[0]) return 1;
  if (distance == reps[1]) return 2;
  if (distance == reps[2]) return 3;
  return distance + kRepeatCodes;
}

// The last match a greedy parser wrote in the current piece, which the next
// match may take bytes from (takeFromLast).
struct LastMatch {
  uint32_t end = 0;  // index one past its last byte; 0: none yet
  uint32_t length = 0;
  uint32_t distance = 0;
  uint32_t reps[3] = {0, 0, 0};  // the repeat offsets in force before it
};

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

  // The last sequence added gives up the last k bytes of its match to a
  // following match that reaches back over them; with `drop` it goes
  // altogether, its literals and the `rest` bytes of its match left at
  // matchStart (fewer than 8) becoming literals of the next sequence.
  // Nothing may have been added or finished since, and matchStart + 8 must
  // lie within the block. Written without branches: both outcomes are
  // common and hard to predict.
  void retractLast(uint32_t k, bool drop, const uint8_t* matchStart, uint32_t rest) {
    Sequence& s = out_.sequences[out_.sequenceCount - 1];
    s.matchLength -= k;
    // Eight bytes always: the excess is overwritten by later literals.
    std::memcpy(out_.literals + out_.literalCount, matchStart, 8);
    out_.literalCount += drop ? rest : 0;
    carried_ = drop ? s.litLength + rest : 0;
    out_.sequenceCount -= drop ? 1 : 0;
  }

  // The literals after the last match of a piece.
  void finish(const uint8_t* literals, size_t count) {
    std::memcpy(out_.literals + out_.literalCount, literals, count);
    out_.literalCount += count;
    carried_ += static_cast<uint32_t>(count);
  }

 private:
  friend class LocalWriter;
  SequenceStore& out_;
  const uint8_t* sourceEnd_;
  uint32_t carried_ = 0;  // literals stored but not yet counted by a sequence
};

// A SequenceWriter's add() and finish() for the hot loop of one piece,
// with the writer's position in locals: the literals it copies are bytes,
// which may alias anything in memory, so a writer reached through a
// pointer has its counts reloaded and stored again around every copy,
// while these stay in registers. Nothing else may use the writer between
// construction and finishAndCommit(), which hands the position back.
class LocalWriter {
 public:
  explicit LocalWriter(SequenceWriter& w)
      : w_(w),
        literals_(w.out_.literals),
        lit_(w.out_.literals + w.out_.literalCount),
        litRoomEnd_(w.out_.literals + w.out_.literalCapacity),
        seq_(w.out_.sequences + w.out_.sequenceCount),
        sourceEnd_(w.sourceEnd_),
        carried_(w.carried_) {}

  // As SequenceWriter::add.
  __attribute__((always_inline)) void add(const uint8_t* literals, uint32_t litLength,
                                          uint32_t offsetValue, uint32_t matchLength) {
    if (lit_ + litLength + 16 <= litRoomEnd_ && literals + litLength + 16 <= sourceEnd_) {
      std::memcpy(lit_, literals, 16);
      for (uint32_t i = 16; i < litLength; i += 16) std::memcpy(lit_ + i, literals + i, 16);
    } else {
      std::memcpy(lit_, literals, litLength);
    }
    lit_ += litLength;
    *seq_++ = Sequence{carried_ + litLength, matchLength, offsetValue};
    carried_ = 0;
  }

  // As SequenceWriter::retractLast.
  __attribute__((always_inline)) void retractLast(uint32_t k, bool drop, const uint8_t* matchStart,
                                                  uint32_t rest) {
    Sequence& s = seq_[-1];
    s.matchLength -= k;
    std::memcpy(lit_, matchStart, 8);
    lit_ += drop ? rest : 0;
    carried_ = drop ? s.litLength + rest : 0;
    seq_ -= drop ? 1 : 0;
  }

  // As SequenceWriter::finish, then hands the position back.
  void finishAndCommit(const uint8_t* literals, size_t count) {
    std::memcpy(lit_, literals, count);
    lit_ += count;
    carried_ += static_cast<uint32_t>(count);
    w_.out_.literalCount = static_cast<size_t>(lit_ - literals_);
    w_.out_.sequenceCount = static_cast<size_t>(seq_ - w_.out_.sequences);
    w_.carried_ = carried_;
  }

 private:
  SequenceWriter& w_;
  uint8_t* const literals_;
  uint8_t* lit_;
  uint8_t* const litRoomEnd_;
  Sequence* seq_;
  const uint8_t* const sourceEnd_;
  uint32_t carried_;
};

// A match that starts where the last one ends (start == last.end, with no
// literals between) may reach back into it: in a sorted word list the last
// match often covers the end of one word and the start of the next, found
// far back, while the new one is the whole next word, found close by. The
// bytes that match backwards go to the new match: the
// last sequence is shortened, or undone (its bytes becoming literals) when
// the rest would not pay for a sequence. Returns the number of bytes taken
// (0 when start is not last.end); *undone tells whether the last sequence
// went, in which case the caller restores last.reps before coding the new
// match. `from` is the new match's source, >= lowLimit; start + 8 lies
// within the block.
template <class Writer>
__attribute__((always_inline)) inline uint32_t takeFromLast(const uint8_t* base, uint32_t start,
                                                            uint32_t from, uint32_t lowLimit,
                                                            const LastMatch& last, Writer& writer,
                                                            bool* undone) {
  *undone = false;
  if (start != last.end) return 0;
  // A word at a time while eight bytes before the source are inside the
  // window: most calls end at the first word.
  uint32_t k = 0;
  const uint32_t room = from - lowLimit;
  for (;;) {
    if (k + 8 > room) {
      const uint32_t limit = last.length < room ? last.length : room;
      while (k < limit && base[start - 1 - k] == base[from - 1 - k]) ++k;
      break;
    }
    const uint64_t diff = read64(base + start - k - 8) ^ read64(base + from - k - 8);
    if (diff != 0) {
      k += static_cast<uint32_t>(__builtin_clzll(diff)) >> 3;
      break;
    }
    k += 8;
    if (k >= last.length) break;
  }
  k = k < last.length ? k : last.length;
  // A rest of 8 or more always pays (worthTaking), so a dropped one is short.
  const uint32_t rest = last.length - k;
  const bool drop = k != 0 && !(rest >= 4 && worthTaking(rest, last.distance));
  writer.retractLast(k, drop, base + start - last.length, rest);
  *undone = drop;
  return k;
}

}  // namespace qarn::match

#endif
