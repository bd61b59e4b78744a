// block_decoder.cpp - decodes compressed blocks.
//
// The literals are decoded first into the literal buffer (four interleaved
// Huffman streams for large sections). The sequences are then handled in
// chunks of 64: first decoded from their two interleaved bit streams into a
// small array, then executed: copy the literals, then the match. Keeping the
// two phases apart keeps the live state of each small enough for registers,
// and the two streams' table lookups overlap.
//
// Fast path and margins: a sequence is executed with "wild" copies (two
// unconditional 16-byte steps, then a loop, for literals and far matches,
// four for far matches in chunks of long matches; 8 bytes at a time for
// near ones) when the output has kWildSlack (64) bytes of room beyond the
// sequence's end and the literal source has 32 readable bytes beyond the
// literals taken. Wild copies overshoot by less than 64 bytes; the
// overshoot lands on bytes that are overwritten later or lie in the
// caller's slack. Otherwise (the last sequences of a buffer without
// slack, or damaged data) exact copies follow exact checks. Every length and
// distance is checked against the block, the literals left and the history
// before any byte moves.
#include "qarn/frame/block_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/common/bit_reader.h"
#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/format/sequences.h"
#include "qarn/frame/sequence_table.h"

namespace qarn {

namespace {

// Readable bytes the fast path needs beyond the literals it takes.
constexpr ptrdiff_t kLitCopyReach = 32;
// Every sequence makes at least kMinMatch bytes of the block.
constexpr size_t kMaxSequenceCount = kBlockSizeMax / kMinMatch;

// Copies a match of length ml from distance d with 8- or 16-byte steps.
// Writes up to kLong ? 64 : 32 bytes beyond op + ml - 3 (and at least 32
// from op). With kLong, far matches take four unconditional 16-byte steps
// instead of two: in data of long matches, whether a match passes 32
// bytes follows no pattern, and the branch on it mispredicts; in data of
// short ones the two more stores cost more than that branch.
template <bool kLong = false>
__attribute__((always_inline)) inline void copyMatchWild(uint8_t* op, size_t d, size_t ml) {
  const uint8_t* src = op - d;
  if (d >= 16) {
    copy16(op, src);
    copy16(op + 16, src + 16);
    if constexpr (kLong) {
      copy16(op + 32, src + 32);
      copy16(op + 48, src + 48);
      if (ml > 64) wildCopy16(op + 64, src + 64, ml - 64);
    } else {
      if (ml > 32) wildCopy16(op + 32, src + 32, ml - 32);
    }
    return;
  }
  uint8_t* const end = op + ml;
  if (d < 8) {
    // Lay down 8 bytes one at a time, then continue from a distance that is
    // a multiple of d and at least 8, so 8-byte steps repeat the pattern.
    static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    for (int i = 0; i < 8; ++i) op[i] = src[i];
    op += 8;
    src = op - kStep[d];
  }
  // Two unconditional steps: most near matches are short, and a loop
  // whose trip count varies mispredicts.
  copy8(op, src);
  copy8(op + 8, src + 8);
  op += 16;
  src += 16;
  while (op < end) {
    copy8(op, src);
    op += 8;
    src += 8;
  }
}

inline void copyMatchExact(uint8_t* op, size_t d, size_t ml) {
  const uint8_t* src = op - d;
  if (d >= ml) {
    std::memcpy(op, src, ml);
  } else {
    for (size_t i = 0; i < ml; ++i) op[i] = src[i];
  }
}

// How distances are checked in one block: against the bytes decoded so far
// (all of the frame lies within the window), against the window (the frame
// already has a full window of history), or both.
enum class DistanceRule { kHistory, kWindow, kBoth };

struct SequenceState {
  uint8_t* op;
  const uint8_t* litPtr;
  uint32_t reps[3];
};

// One decoded sequence before its offset value is resolved.
struct RawSequence {
  uint32_t ll, ml, offsetValue;
};

// Sequences are decoded in chunks into a small array (phase one: only bit
// readers and tables are live, so the two streams' lookups overlap freely),
// then executed (phase two: only output, literal and repeat-offset state is
// live). Splitting the work keeps every hot value in a register.
constexpr uint32_t kChunk = 64;  // even, so chunk starts keep stream parity

// kLowBits[n] = 2^n - 1: masks of extra-bit fields (a load is cheaper than
// building the mask with shifts).
struct LowBitMasks {
  uint64_t mask[64];
  constexpr LowBitMasks() : mask() {
    for (unsigned n = 0; n < 64; ++n) mask[n] = (uint64_t{1} << n) - 1;
  }
  constexpr uint64_t operator[](unsigned n) const { return mask[n]; }
};
constexpr LowBitMasks kLowBits;

// Decodes one sequence: literal and match length codes through the pair
// table (one lookup, usually), the offset code, then all extra bits at once.
// With kChecked false the caller has made sure that the reader has
// kChunkReach bytes left for the sequences it decodes before checking again.
template <bool kChecked>
__attribute__((always_inline)) inline void refillFor(BitReader& in) {
  if constexpr (kChecked) {
    in.refill();
  } else {
    in.refillUnchecked();
  }
}

template <bool kChecked>
__attribute__((always_inline)) inline RawSequence decodeSequence(const SequencePairTable& pairs,
                                                                 const HuffmanDecoder* tables,
                                                                 BitReader& in) {
  constexpr uint64_t kMask = (uint64_t{1} << kHuffmanMaxBits) - 1;
  // Three codes (at most 33 bits) after one refill.
  refillFor<kChecked>(in);
  uint64_t e = pairs.entry[in.bits() & kMask];
  in.skip(pairCodeBits(e));
  if (__builtin_expect(!(e & kPairBoth), 0)) {
    const uint32_t m = tables[2].entry[in.bits() & kMask];
    in.skip(m & 15);
    const unsigned mlc = m >> 4;
    e |= pairMatchFields(matchLengthExtraBits(mlc), matchLengthBase(mlc));
  }
  const uint32_t o = tables[1].entry[in.bits() & kMask];
  in.skip(o & 15);
  const unsigned ofc = o >> 4;
  const unsigned llBits = pairLitExtra(e);
  const unsigned mlBits = pairMatchExtra(e);
  RawSequence s;
  if (llBits + mlBits + ofc <= in.available()) {
    // Usually every extra bit is already in the register: each value is cut
    // out of it with a mask from a table, then all are skipped at once.
    const uint64_t v = in.bits();
    s.ll = pairLitBase(e) + static_cast<uint32_t>(v & kLowBits[llBits]);
    s.ml = pairMatchBase(e) + static_cast<uint32_t>((v >> llBits) & kLowBits[mlBits]);
    s.offsetValue =
        static_cast<uint32_t>(((v >> (llBits + mlBits)) & kLowBits[ofc]) + (uint64_t{1} << ofc));
    in.skip(llBits + mlBits + ofc);
    return s;
  }
  // The codes took at most 33 of the 56 bits a refill leaves, so the
  // literal-length bits (at most 17) are there; the match-length bits (17)
  // and the offset bits (31) each after a refill of their own. (Only
  // lengths beyond any block, i.e. damaged data, need more than 56 bits.)
  s.ll = pairLitBase(e) + static_cast<uint32_t>(in.read(llBits));
  refillFor<kChecked>(in);
  s.ml = pairMatchBase(e) + static_cast<uint32_t>(in.read(mlBits));
  refillFor<kChecked>(in);
  s.offsetValue = static_cast<uint32_t>((uint64_t{1} << ofc) + in.read(ofc));
  return s;
}

// The repeat-offset rule of applyOffsetValue (sequences.h), written with
// selects: whether a sequence repeats an offset is data-dependent and a
// branch on it would mispredict often. Returns the distance.
__attribute__((always_inline)) inline size_t resolveDistance(uint32_t offsetValue, uint32_t& r0,
                                                             uint32_t& r1, uint32_t& r2) {
  const uint32_t fresh = offsetValue - kRepeatCodes;
  uint32_t d32 = r0;
#if defined(__x86_64__) && defined(__GNUC__)
  // Conditional moves written out: the compiler turns the selects below
  // into a chain of branches on the offset value.
  __asm__(
      "cmpl $2, %[ov]\n\t"
      "cmove %[r1], %[d]\n\t"
      "cmpl $3, %[ov]\n\t"
      "cmove %[r2], %[d]\n\t"
      "cmova %[fresh], %[d]\n\t"
      "cmovae %[r1], %[r2]\n\t"
      "cmpl $1, %[ov]\n\t"
      "cmovne %[r0], %[r1]"
      : [d] "+&r"(d32), [r1] "+&r"(r1), [r2] "+&r"(r2)
      : [ov] "r"(offsetValue), [r0] "r"(r0), [fresh] "r"(fresh)
      : "cc");
#else
  d32 = offsetValue == 2 ? r1 : d32;
  d32 = offsetValue == 3 ? r2 : d32;
  d32 = offsetValue > kRepeatCodes ? fresh : d32;
  r2 = offsetValue >= 3 ? r1 : r2;
  r1 = offsetValue != 1 ? r0 : r1;
#endif
  r0 = d32;
  return d32;
}

template <DistanceRule kRule>
__attribute__((always_inline)) inline bool badDistance(size_t d, const uint8_t* matchStart,
                                                       const uint8_t* historyStart, size_t window) {
  if constexpr (kRule == DistanceRule::kHistory) {
    return d > static_cast<size_t>(matchStart - historyStart);
  } else if constexpr (kRule == DistanceRule::kWindow) {
    return d > window;
  } else {
    return d > window || d > static_cast<size_t>(matchStart - historyStart);
  }
}

// Copies ll literals and then ml bytes from d back, 16 or 32 bytes at a time;
// the caller has checked the fast-path limits and the distance.
template <bool kLong = false>
__attribute__((always_inline)) inline void copySequenceWild(uint8_t*& op, const uint8_t*& litPtr,
                                                            size_t ll, size_t d, size_t ml) {
  copy16(op, litPtr);
  copy16(op + 16, litPtr + 16);
  if (ll > 32) wildCopy16(op + 32, litPtr + 32, ll - 32);
  op += ll;
  litPtr += ll;
  copyMatchWild<kLong>(op, d, ml);
  op += ml;
}

// Executes one sequence with wild copies; the caller has checked that its
// literals and output fit the fast-path limits. False for a bad distance.
template <DistanceRule kRule, bool kLong>
__attribute__((always_inline)) inline bool executeFast(const RawSequence& s, uint8_t*& op,
                                                       const uint8_t*& litPtr, uint32_t& r0,
                                                       uint32_t& r1, uint32_t& r2,
                                                       const uint8_t* historyStart, size_t window) {
  const size_t ll = s.ll;
  const size_t ml = s.ml;
  const size_t d = resolveDistance(s.offsetValue, r0, r1, r2);
  if (badDistance<kRule>(d, op + ll, historyStart, window)) return false;
  copySequenceWild<kLong>(op, litPtr, ll, d, ml);
  return true;
}

// Chunks whose matches are this long on average take the far-match copy
// of four 16-byte steps (copyMatchWild<true>).
constexpr size_t kLongMatchMean = 20;

// Bytes of a stream that the sequences of one chunk can consume at most,
// plus what the refills read ahead: a sequence takes at most 33 bits of
// codes and 17 + 17 + 31 extra bits (13 bytes), a stream holds half a chunk,
// and a refill reads 8 bytes from a position at most 8 bytes ahead of the
// bits consumed (decodeSequence never consumes more bits than the register
// holds, so that relation always stands).
constexpr size_t kChunkReach = (kChunk / 2) * 13 + 16;

// Decodes n sequences into c, alternating between the two streams, and sums
// their literal and output lengths.
template <bool kChecked>
__attribute__((always_inline)) inline void decodeChunkWith(const SequencePairTable& pairs,
                                                           const HuffmanDecoder* tables,
                                                           BitReader& inA, BitReader& inB,
                                                           RawSequence* c, uint32_t n,
                                                           size_t& litSum, size_t& outSum) {
  uint32_t j = 0;
  litSum = 0;
  outSum = 0;
  for (; j + 2 <= n; j += 2) {
    c[j] = decodeSequence<kChecked>(pairs, tables, inA);
    c[j + 1] = decodeSequence<kChecked>(pairs, tables, inB);
    litSum += size_t{c[j].ll} + c[j + 1].ll;
    outSum += size_t{c[j].ml} + c[j + 1].ml;
  }
  if (j < n) {
    c[j] = decodeSequence<kChecked>(pairs, tables, inA);
    litSum += c[j].ll;
    outSum += c[j].ml;
  }
  outSum += litSum;
}

// Far from the streams' ends, refills need no bounds test.
__attribute__((always_inline)) inline void decodeChunk(const SequencePairTable& pairs,
                                                       const HuffmanDecoder* tables, BitReader& inA,
                                                       BitReader& inB, RawSequence* c, uint32_t n,
                                                       size_t& litSum, size_t& outSum) {
  if (inA.fastAvailable(kChunkReach) && inB.fastAvailable(kChunkReach)) {
    decodeChunkWith<false>(pairs, tables, inA, inB, c, n, litSum, outSum);
  } else {
    decodeChunkWith<true>(pairs, tables, inA, inB, c, n, litSum, outSum);
  }
}

// Delta literals (blocks whose literal section has the delta flag): each
// output byte is the decoded literal plus the byte r0 back, 0 where that
// lies before the frame. runSequences takes them in an instantiation of its
// own, so the loop of all other blocks stays as it is.

// Eight byte-wise additions modulo 256 in one register.
inline uint64_t addBytes(uint64_t a, uint64_t b) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  return ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
}

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint32_t U32x4 __attribute__((vector_size(16)));

// Lanes moved S places up (toward later bytes), zeros in the first S: one
// byte shift of the register.
template <int S>
inline Bytes16 shiftUp(Bytes16 x) {
  const Bytes16 z = {};
  if constexpr (S == 1) {
    return __builtin_shufflevector(x, z, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  } else if constexpr (S == 2) {
    return __builtin_shufflevector(x, z, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  } else if constexpr (S == 4) {
    return __builtin_shufflevector(x, z, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  } else {
    static_assert(S == 8);
    return __builtin_shufflevector(x, z, 16, 16, 16, 16, 16, 16, 16, 16, 0, 1, 2, 3, 4, 5, 6, 7);
  }
}

// The last R bytes of x repeated over all 16 lanes, as shuffles of 16-bit
// and 32-bit lanes (which every x86-64 core has; a shuffle of bytes would
// not be one instruction there).
template <int R>
inline Bytes16 repeatLast(Bytes16 x) {
  if constexpr (R == 1) {
    return repeatLast<2>(
        __builtin_shufflevector(x, x, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15));
  } else if constexpr (R == 2) {
    const U16x8 u = reinterpret_cast<U16x8>(x);
    return reinterpret_cast<Bytes16>(__builtin_shufflevector(u, u, 7, 7, 7, 7, 7, 7, 7, 7));
  } else {
    static_assert(R == 4);
    const U32x4 u = reinterpret_cast<U32x4>(x);
    return reinterpret_cast<Bytes16>(__builtin_shufflevector(u, u, 3, 3, 3, 3));
  }
}

// Delta literals whose reference lies R = 1, 2 or 4 bytes back, 16 at a
// time: within 16 bytes each adds the ones R, 2R, ... back (a prefix sum by
// steps of R, in log steps), plus the R bytes made before them, repeated.
// Those R bytes are read at `before`: op - R, or the same bytes where a
// match copied them from (reading them there does not wait for the copy's
// stores). Reads and writes 16 bytes at a time up to `blocks` * 16.
template <int R>
__attribute__((always_inline)) inline void addNearDeltasBy(uint8_t* op, const uint8_t* lit,
                                                           size_t blocks, const uint8_t* before) {
  Bytes16 carry;
  if constexpr (R == 1) {
    const uint8_t t = before[0];
    carry = Bytes16{t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t};
  } else if constexpr (R == 2) {
    uint16_t t;
    std::memcpy(&t, before, 2);
    carry = reinterpret_cast<Bytes16>(U16x8{t, t, t, t, t, t, t, t});
  } else {
    uint32_t t;
    std::memcpy(&t, before, 4);
    carry = reinterpret_cast<Bytes16>(U32x4{t, t, t, t});
  }
  for (size_t i = 0; i < blocks; ++i) {
    Bytes16 x;
    std::memcpy(&x, lit + 16 * i, 16);
    x += shiftUp<R>(x);
    if constexpr (2 * R < 16) x += shiftUp<2 * R>(x);
    if constexpr (4 * R < 16) x += shiftUp<4 * R>(x);
    if constexpr (8 * R < 16) x += shiftUp<8 * R>(x);
    x += carry;
    std::memcpy(op + 16 * i, &x, 16);
    carry = repeatLast<R>(x);
  }
}

// addNearDeltasBy for r = 1, 2 or 4; returns the bytes done.
inline size_t addNearDeltas(uint8_t* op, const uint8_t* lit, size_t blocks, size_t r,
                            const uint8_t* before) {
  if (r == 2) {
    addNearDeltasBy<2>(op, lit, blocks, before);
  } else if (r == 4) {
    addNearDeltasBy<4>(op, lit, blocks, before);
  } else {
    addNearDeltasBy<1>(op, lit, blocks, before);
  }
  return 16 * blocks;
}

inline bool isNearDelta(size_t r) { return r == 1 || r == 2 || r == 4; }

// Adds ll delta literals to the bytes r0 back, writing op[0, ll). The bytes
// read lie before the ones written (r0 >= 1), so steps of 8 are exact when
// r0 >= 8; references 1, 2 or 4 back go 16 at a time as above, others
// byte by byte, each adding to the one just made.
inline void addDeltaLiterals(uint8_t* op, const uint8_t* lit, size_t ll, size_t r0,
                             const uint8_t* historyStart) {
  size_t k = 0;
  // Only the frame's very first byte has no reference (r0 = 1 there), or,
  // with a fixed reference, its first bytes.
  while (ll && static_cast<size_t>(op - historyStart) < r0) {
    *op++ = *lit++;
    --ll;
  }
  const uint8_t* ref = op - r0;
  if (r0 >= 8) {
    for (; k + 8 <= ll; k += 8) store64(op + k, addBytes(load64(lit + k), load64(ref + k)));
  } else if (isNearDelta(r0) && ll >= 16) {
    // (ll > 0 here, so the r0 bytes before op are the frame's.)
    k = addNearDeltas(op, lit, ll / 16, r0, op - r0);
  }
  for (; k < ll; ++k) op[k] = static_cast<uint8_t>(lit[k] + ref[k]);
}

// addDeltaLiterals within the fast-path limits (the literals have 32
// readable bytes after them, the output 32 writable ones): steps of 16 or 8
// bytes that may run past ll, as the plain fast path's copies do; the bytes
// past ll are garbage that the match overwrites.
__attribute__((always_inline)) inline void addDeltaLiteralsWild(uint8_t* op, const uint8_t* lit,
                                                                size_t ll, size_t r0,
                                                                const uint8_t* historyStart) {
  const uint8_t* ref = op - r0;
  if (r0 >= 16) {
    size_t k = 0;
    do {
      Bytes16 a, b;
      std::memcpy(&a, lit + k, 16);
      std::memcpy(&b, ref + k, 16);
      a += b;
      std::memcpy(op + k, &a, 16);
      k += 16;
    } while (k < ll);
  } else if (r0 >= 8) {
    size_t k = 0;
    do {
      store64(op + k, addBytes(load64(lit + k), load64(ref + k)));
      k += 8;
    } while (k < ll);
  } else if (isNearDelta(r0) && static_cast<size_t>(op - historyStart) >= r0) {
    // Steps of 16 that may run past ll, as above.
    addNearDeltas(op, lit, (ll + 15) / 16, r0, op - r0);
  } else {
    addDeltaLiterals(op, lit, ll, r0, historyStart);
  }
}

// Decodes and executes nbSeq sequences from the two streams. Output and
// literal positions and repeat offsets live in locals: stores through the
// output pointer may alias any memory, so values kept in memory would be
// reloaded after every copy. With kDelta, the literals are added to the
// bytes r0 back (r0 before the sequence's own offset), or fixedRef back
// when that is not 0, instead of copied.
// Returns 0 or an error result; on success st holds the positions and
// repeat offsets after the last sequence.
template <DistanceRule kRule, bool kDelta>
size_t runSequences(const SequencePairTable& pairs, const HuffmanDecoder* tables, BitReader inA,
                    BitReader inB, uint32_t nbSeq, SequenceState& st, const uint8_t* const litEnd,
                    const uint8_t* const litFastEnd, uint8_t* const limit,
                    uint8_t* const outFastEnd, uint8_t* const blockLimit,
                    const uint8_t* const historyStart, const size_t window,
                    [[maybe_unused]] const size_t fixedRef = 0) {
  const size_t corrupt = errorResult(QARN_error_corruption);
  uint8_t* op = st.op;
  const uint8_t* litPtr = st.litPtr;
  uint32_t r0 = st.reps[0], r1 = st.reps[1], r2 = st.reps[2];
  RawSequence chunk[kChunk];

  // A fixed reference of 1, 2 or 4 bytes makes each literal after a match
  // depend on the match's last bytes: they are read where the match copied
  // them from (`nearBefore`, null when unknown), so that the literals need
  // not wait for the copy.
  [[maybe_unused]] const bool nearFixed = kDelta && isNearDelta(fixedRef);
  [[maybe_unused]] const uint8_t* nearBefore = nullptr;

  for (uint32_t first = 0; first < nbSeq; first += kChunk) {
    const uint32_t n = std::min(kChunk, nbSeq - first);
    size_t litSum, outSum;
    decodeChunk(pairs, tables, inA, inB, chunk, n, litSum, outSum);

    // When the whole chunk fits the fast-path limits, so does each of its
    // sequences: only distances are left to check.
    if (static_cast<ptrdiff_t>(litSum) <= litFastEnd - litPtr &&
        static_cast<ptrdiff_t>(outSum) <= outFastEnd - op) {
      if (!kDelta && outSum - litSum >= kLongMatchMean * n) {
        for (uint32_t j = 0; j < n; ++j) {
          if (!executeFast<kRule, true>(chunk[j], op, litPtr, r0, r1, r2, historyStart, window)) {
            return corrupt;
          }
        }
        continue;
      }
      for (uint32_t j = 0; j < n; ++j) {
        if constexpr (kDelta) {
          if (nearFixed) {
            const size_t ll = chunk[j].ll;
            const size_t ml = chunk[j].ml;
            const size_t d = resolveDistance(chunk[j].offsetValue, r0, r1, r2);
            if (badDistance<kRule>(d, op + ll, historyStart, window)) return corrupt;
            if (ll) {
              if (static_cast<size_t>(op - historyStart) >= fixedRef) {
                addNearDeltas(op, litPtr, (ll + 15) / 16, fixedRef,
                              nearBefore ? nearBefore : op - fixedRef);
              } else {
                addDeltaLiterals(op, litPtr, ll, fixedRef, historyStart);
              }
              op += ll;
              litPtr += ll;
            }
            copyMatchWild(op, d, ml);
            op += ml;
            // The match's last fixedRef bytes are those fixedRef before
            // its source's end.
            nearBefore = ml >= fixedRef ? op - d - fixedRef : nullptr;
            continue;
          }
          const size_t ll = chunk[j].ll;
          const size_t litRef = fixedRef ? fixedRef : r0;
          const size_t d = resolveDistance(chunk[j].offsetValue, r0, r1, r2);
          if (badDistance<kRule>(d, op + ll, historyStart, window)) return corrupt;
          if (static_cast<size_t>(op - historyStart) >= litRef) {
            addDeltaLiteralsWild(op, litPtr, ll, litRef, historyStart);
          } else {
            // A fixed reference at the frame's start reaches before it.
            addDeltaLiterals(op, litPtr, ll, litRef, historyStart);
          }
          op += ll;
          litPtr += ll;
          copyMatchWild(op, d, chunk[j].ml);
          op += chunk[j].ml;
        } else if (!executeFast<kRule, false>(chunk[j], op, litPtr, r0, r1, r2, historyStart,
                                              window)) {
          return corrupt;
        }
      }
      continue;
    }

    nearBefore = nullptr;
    for (uint32_t j = 0; j < n; ++j) {
      const size_t ll = chunk[j].ll;
      const size_t ml = chunk[j].ml;
      // The delta literals' reference: r0 before this sequence, or fixed.
      [[maybe_unused]] const size_t litRef = fixedRef ? fixedRef : r0;
      const size_t d = resolveDistance(chunk[j].offsetValue, r0, r1, r2);
      const size_t total = ll + ml;
      if constexpr (!kDelta) {
        if (static_cast<ptrdiff_t>(ll) <= litFastEnd - litPtr &&
            static_cast<ptrdiff_t>(total) <= outFastEnd - op &&
            !badDistance<kRule>(d, op + ll, historyStart, window)) {
          copySequenceWild(op, litPtr, ll, d, ml);
          continue;
        }
      }
      // Careful path: the last sequences of a buffer without slack, or bad
      // data.
      if (ll > static_cast<size_t>(litEnd - litPtr)) return corrupt;
      if (total > static_cast<size_t>(limit - op)) {
        return total > static_cast<size_t>(blockLimit - op) ? corrupt
                                                            : errorResult(QARN_error_dstTooSmall);
      }
      if (d > window || d > static_cast<size_t>(op + ll - historyStart)) return corrupt;
      if constexpr (kDelta) {
        const bool wild = static_cast<ptrdiff_t>(total) <= outFastEnd - op;
        addDeltaLiterals(op, litPtr, ll, litRef, historyStart);
        op += ll;
        litPtr += ll;
        if (wild) {
          copyMatchWild(op, d, ml);
        } else {
          copyMatchExact(op, d, ml);
        }
      } else {
        std::memcpy(op, litPtr, ll);
        op += ll;
        litPtr += ll;
        copyMatchExact(op, d, ml);
      }
      op += ml;
    }
  }
  if (!inA.exhausted() || !inB.exhausted()) return corrupt;
  st.op = op;
  st.litPtr = litPtr;
  st.reps[0] = r0;
  st.reps[1] = r1;
  st.reps[2] = r2;
  return 0;
}

}  // namespace

bool BlockDecoder::init(size_t largestBlock) noexcept {
  const size_t need = largestBlock < kBlockSizeMax ? largestBlock : kBlockSizeMax;
  if (!litBuffer_ || litCap_ < need) {
    litBuffer_.reset(new (std::nothrow) uint8_t[need + kWildSlack]);
    litCap_ = litBuffer_ ? need : 0;
  }
  return litBuffer_ != nullptr;
}

void BlockDecoder::resetFrame() noexcept {
  litValid_ = false;
  for (bool& v : seqValid_) v = false;
  reps_[0] = kInitialRepeats[0];
  reps_[1] = kInitialRepeats[1];
  reps_[2] = kInitialRepeats[2];
}

// Returns the bytes of src used by the literal section, or 0 when damaged.
size_t BlockDecoder::decodeLiterals(const uint8_t* src, size_t size, const uint8_t** lits,
                                    const uint8_t** litSafeEnd, size_t* litCount,
                                    size_t* deltaDistance) noexcept {
  if (size < 1) return 0;
  const unsigned mode = src[0] & kLitModeMask;
  size_t pos = 1;
  *deltaDistance = 0;
  if (src[0] & kLitFixedDeltaFlag) {
    // The distance byte, 1 to 255, of delta literals only.
    if (!(src[0] & kLitDeltaFlag) || size < 2 || src[1] == 0) return 0;
    *deltaDistance = src[1];
    pos = 2;
  }
  uint32_t count;
  if (!readVarint(src, size, &pos, &count) || count > kBlockSizeMax) return 0;
  // A buffer sized for a frame's declared content is grown for a block
  // with more literals (damaged, but to be reported as it always was: by
  // what the block decodes to).
  if (count > litCap_ && !init(kBlockSizeMax)) {
    litMemoryShort_ = true;
    return 0;
  }
  *litCount = count;
  switch (mode) {
    case kLitRaw:
      if (size - pos < count) return 0;
      if (static_cast<ptrdiff_t>(size - pos) < kLitCopyReach) {
        // The fast path copies literals 32 bytes at a time, even none: this
        // close to the end of the block that would read past it (and past
        // the caller's input when the frame ends here), so such literals
        // are decoded from the buffer, which has slack.
        std::memcpy(litBuffer_.get(), src + pos, count);
        *lits = litBuffer_.get();
        *litSafeEnd = litBuffer_.get() + litCap_ + kWildSlack;
        return pos + count;
      }
      *lits = src + pos;
      *litSafeEnd = src + size;
      return pos + count;
    case kLitRun:
      if (size - pos < 1) return 0;
      std::memset(litBuffer_.get(), src[pos], count);
      *lits = litBuffer_.get();
      *litSafeEnd = litBuffer_.get() + litCap_ + kWildSlack;
      return pos + 1;
    default:
      break;
  }
  if (mode == kLitHuffman) {
    size_t used = readHuffmanDescription(src + pos, size - pos, 256, lit_);
    if (used == 0) return 0;
    buildHuffmanPairDecoder(lit_, litPairs_);
    litValid_ = true;
    pos += used;
  } else if (!litValid_) {
    return 0;
  }
  uint32_t coded;
  if (!readVarint(src, size, &pos, &coded) || size - pos < coded || count == 0) return 0;
  if (!huffmanDecodeLiterals(litPairs_, src + pos, coded, litBuffer_.get(), count)) return 0;
  *lits = litBuffer_.get();
  *litSafeEnd = litBuffer_.get() + litCap_ + kWildSlack;
  return pos + coded;
}

size_t BlockDecoder::decode(const uint8_t* src, size_t size, const BlockOutput& out) noexcept {
  const size_t corrupt = errorResult(QARN_error_corruption);
  const uint8_t* lits = nullptr;
  const uint8_t* litSafeEnd = nullptr;
  size_t litCount = 0;
  // Literal-section flags of a later version: refused as such, not as damage.
  if (size >= 1 && (src[0] & ~kLitKnownBits)) return errorResult(QARN_error_frameUnsupported);
  const bool delta = size >= 1 && (src[0] & kLitDeltaFlag);
  size_t deltaDistance = 0;
  size_t pos = decodeLiterals(src, size, &lits, &litSafeEnd, &litCount, &deltaDistance);
  if (pos == 0) {
    if (litMemoryShort_) {
      litMemoryShort_ = false;
      return errorResult(QARN_error_memory);
    }
    return corrupt;
  }
  const uint8_t* litPtr = lits;
  const uint8_t* const litEnd = lits + litCount;

  uint32_t nbSeq;
  if (!readVarint(src, size, &pos, &nbSeq) || nbSeq > kMaxSequenceCount) return corrupt;

  uint8_t* op = out.start;
  uint8_t* const blockLimit = out.start + kBlockSizeMax;
  uint8_t* const limit = std::min(blockLimit, out.end);
  // What a length that overflows the room means: damage if it would pass
  // the block size, otherwise a too small destination.
  auto overflow = [&](size_t need) {
    return need > static_cast<size_t>(blockLimit - op) ? corrupt
                                                       : errorResult(QARN_error_dstTooSmall);
  };

  if (nbSeq > 0) {
    if (pos >= size) return corrupt;
    unsigned modes = src[pos++];
    if (modes >> 6) return corrupt;
    static constexpr unsigned kAlphabet[3] = {kLitLengthCodes, kOffsetCodes, kMatchLengthCodes};
    bool lengthsChanged = false;
    for (int t = 0; t < 3; ++t) {
      unsigned mode = (modes >> (2 * t)) & 3;
      HuffmanDecoder& dec = seq_[t];
      if (mode == kTableHuffman) {
        size_t used = readHuffmanDescription(src + pos, size - pos, kAlphabet[t], dec);
        if (used == 0) return corrupt;
        pos += used;
      } else if (mode == kTableSingle) {
        if (pos >= size || src[pos] >= kAlphabet[t]) return corrupt;
        setSingleSymbol(dec, src[pos]);
        ++pos;
      } else if (mode != kTableRepeat || !seqValid_[t]) {
        return corrupt;
      }
      if (mode != kTableRepeat && t != 1) lengthsChanged = true;
      seqValid_[t] = true;
    }
    if (lengthsChanged) buildSequencePairTable(seq_[0], seq_[2], seqPairs_);
    if (size - pos < 3) return corrupt;
    const size_t firstSize = load24(src + pos);
    pos += 3;
    if (firstSize > size - pos) return corrupt;
    const BitReader inA(src + pos, firstSize);
    const BitReader inB(src + pos + firstSize, size - pos - firstSize);
    const size_t window = out.windowSize;
    const uint8_t* const historyStart = out.historyStart;
    uint8_t* const slackEnd = out.slackEnd;

    // Fast-path limits: a sequence whose literals end at or before
    // litFastEnd has 32 readable bytes after them, and one whose output ends
    // at or before outFastEnd has kWildSlack writable bytes after it and
    // stays in the block. Pointers are compared as signed differences, so a position
    // already past a limit simply fails the test.
    const uint8_t* litFastEnd = lits;
    if (litSafeEnd - lits >= kLitCopyReach) {
      litFastEnd = std::min(litEnd, litSafeEnd - kLitCopyReach);
    }
    uint8_t* outFastEnd = out.start;
    if (slackEnd - out.start >= static_cast<ptrdiff_t>(kWildSlack)) {
      outFastEnd = std::min(limit, slackEnd - kWildSlack);
    }
    SequenceState st{op, litPtr, {reps_[0], reps_[1], reps_[2]}};
    const size_t before = static_cast<size_t>(out.start - historyStart);
    size_t r;
    if (delta) {
      if (before >= window) {
        r = runSequences<DistanceRule::kWindow, true>(seqPairs_, seq_, inA, inB, nbSeq, st, litEnd,
                                                      litFastEnd, limit, outFastEnd, blockLimit,
                                                      historyStart, window, deltaDistance);
      } else {
        r = runSequences<DistanceRule::kBoth, true>(seqPairs_, seq_, inA, inB, nbSeq, st, litEnd,
                                                    litFastEnd, limit, outFastEnd, blockLimit,
                                                    historyStart, window, deltaDistance);
      }
    } else if (before >= window) {
      r = runSequences<DistanceRule::kWindow, false>(seqPairs_, seq_, inA, inB, nbSeq, st, litEnd,
                                                     litFastEnd, limit, outFastEnd, blockLimit,
                                                     historyStart, window);
    } else if (before + kBlockSizeMax <= window) {
      r = runSequences<DistanceRule::kHistory, false>(seqPairs_, seq_, inA, inB, nbSeq, st, litEnd,
                                                      litFastEnd, limit, outFastEnd, blockLimit,
                                                      historyStart, window);
    } else {
      r = runSequences<DistanceRule::kBoth, false>(seqPairs_, seq_, inA, inB, nbSeq, st, litEnd,
                                                   litFastEnd, limit, outFastEnd, blockLimit,
                                                   historyStart, window);
    }
    if (r) return r;
    op = st.op;
    litPtr = st.litPtr;
    reps_[0] = st.reps[0];
    reps_[1] = st.reps[1];
    reps_[2] = st.reps[2];
  } else if (pos != size) {
    return corrupt;
  }

  size_t rest = static_cast<size_t>(litEnd - litPtr);
  if (rest > static_cast<size_t>(limit - op)) return overflow(rest);
  if (delta) {
    addDeltaLiterals(op, litPtr, rest, deltaDistance ? deltaDistance : reps_[0], out.historyStart);
  } else if (rest) {
    std::memcpy(op, litPtr, rest);
  }
  op += rest;
  return static_cast<size_t>(op - out.start);
}

}  // namespace qarn
