// block_encoder.cpp - writes the content of compressed blocks.
//
// Layout (docs/format.md): literal section, then sequence section.
//   literals:  mode byte, varint count, then by mode: the bytes / one byte /
//              [table] varint coded size, coded streams.
//   sequences: varint count; when non-zero a byte of three table modes, the
//              tables (literal lengths, offsets, match lengths), the 3-byte
//              size of the first bit stream, then two bit streams (even and
//              odd sequences) to the end of the block holding, per sequence,
//              the three codes and then their extra bits.
// Every choice is priced first in bits, so nothing is written that would not
// make the block smaller than its raw form.
//
// Speed. Literals: one histogram per stream (exact stream sizes), then the
// streams coded two at a time straight into place. Sequences: a first pass
// turns each sequence into its codes and packed extra bits, counting the
// codes apart for the two streams; after the tables are chosen, the counts
// give both streams' exact sizes, and a second pass writes both streams at
// once, usually one add and one flush per sequence. No allocation and no
// clearing of large tables per block.
#include "qarn/frame/block_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/common/bit_writer.h"
#include "qarn/common/mem.h"

namespace qarn {

// The codes of the second pass: for each pair of a literal-length and a
// match-length code, both codes in stream order (low 32 bits) and their
// total length (high 32 bits); for each offset code, the code and its
// length. Pair entries exist only for codes that occur in the block.
constexpr unsigned kMatchCodeBits = 6;
static_assert(kMatchLengthCodes <= (1u << kMatchCodeBits));
constexpr size_t kPairCodes = size_t{kLitLengthCodes} << kMatchCodeBits;
struct SeqCodeTables {
  uint64_t pair[kPairCodes];
  uint64_t offset[kOffsetCodes];
};

// What planLiterals() chose for one form of the literals: the mode, the
// section's size in bits after its mode byte and count, the histograms of
// the four streams and, for kLitHuffman, the new table.
struct BlockEncoder::LiteralPlan {
  unsigned mode;
  uint64_t bits;
  uint32_t streamCounts[4][256];
  HuffmanEncoder code;
};

BlockEncoder::BlockEncoder() noexcept = default;
BlockEncoder::~BlockEncoder() = default;

bool BlockEncoder::init(size_t blockSize) noexcept {
  const size_t need = maxSequences(blockSize < kBlockSizeMax ? blockSize : kBlockSizeMax);
  if (packedCap_ < need) {
    packed_.reset(new (std::nothrow) uint64_t[2 * need]);
    packedCap_ = packed_ ? need : 0;
  }
  if (!tables_) tables_.reset(new (std::nothrow) SeqCodeTables);
  if (!delta_) delta_.reset(new (std::nothrow) uint8_t[2 * (kBlockSizeMax + 16)]);
  if (!plans_) plans_.reset(new (std::nothrow) LiteralPlan[3]);
  return packed_ != nullptr && tables_ != nullptr && delta_ != nullptr && plans_ != nullptr;
}

void BlockEncoder::resetFrame() noexcept {
  lit_.reusable = false;
  for (Table& t : seq_) t.reusable = false;
}

namespace {

unsigned countDistinct(const uint32_t* counts, unsigned n, unsigned* only) {
  unsigned distinct = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (counts[s]) {
      ++distinct;
      *only = s;
    }
  }
  return distinct;
}

bool covers(const HuffmanEncoder& code, const uint32_t* counts, unsigned n) {
  for (unsigned s = 0; s < n; ++s) {
    if (counts[s] && (s >= code.symbolCount || code.length[s] == 0)) return false;
  }
  return true;
}

// The three sequence alphabets in table order: literal lengths, offsets,
// match lengths.
constexpr unsigned kSeqAlphabet[3] = {kLitLengthCodes, kOffsetCodes, kMatchLengthCodes};
constexpr unsigned kSeqAlphabetMax = kMatchLengthCodes;
static_assert(kLitLengthCodes <= kSeqAlphabetMax && kOffsetCodes <= kSeqAlphabetMax);

unsigned extraBitsOf(unsigned alphabet, unsigned code) {
  if (alphabet == 0) return litLengthExtraBits(code);
  if (alphabet == 1) return offsetExtraBits(code);
  return matchLengthExtraBits(code);
}

// Code counts per alphabet, apart for the even and the odd sequences (the
// two bit streams), which also keeps runs of one code from chaining every
// increment on the one before.
struct SequenceCounts {
  uint32_t n[3][2][kSeqAlphabetMax];
};

// The index of the highest set bit of v > 0, read from the exponent of its
// (exact) conversion to double: bit-scan instructions are slow on some
// cores, the conversion is cheap everywhere.
inline uint32_t floorLog2(uint32_t v) {
  const double d = static_cast<double>(v);
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<uint32_t>(bits >> 52) - 1023;
}

// What the first pass keeps of each sequence for the second: its codes
// (bits 0-5 match length, 6-10 literal length, so bits 0-10 index the table
// of both length codes; bits 11-15 offset) and the number of its extra bits
// (bits 24-31), and those extra bits packed in stream order (literal
// length, match length, offset). They fit 64 bits: at most 17 + 16 + 27,
// for offsets within the largest window.
struct PackedSequence {
  uint32_t codes;
  uint32_t pad;
  uint64_t extras;
};
static_assert(QARN_WINDOWLOG_MAX <= 27, "offset extra bits must fit beside the lengths' in 64");

// Where a sequence's fields go in PackedSequence::codes.
constexpr unsigned kMatchCodeShift = 0;  // 6 bits
constexpr unsigned kLitCodeShift = 6;    // 5 bits
constexpr unsigned kOffsetCodeShift = 11;
constexpr unsigned kExtraCountShift = 24;
static_assert(kLitCodeShift == kMatchCodeBits && kOffsetCodeShift == kLitCodeShift + 5 &&
              kLitLengthCodes <= 32 && kOffsetCodes <= 32);

// A small literal or match length, looked up: its code, its share of the
// packed codes word, its number of extra bits and their value.
struct SmallLength {
  uint32_t packed;  // code << its shift | extra bits << kExtraCountShift
  uint8_t code;
  uint8_t extraBits;
  uint8_t extraValue;
  uint8_t unused;
};
constexpr unsigned kSmallLit = 64;
constexpr unsigned kSmallMatch = 128;  // by matchLength - kMinMatch
struct SmallLengthTables {
  SmallLength lit[kSmallLit];
  SmallLength match[kSmallMatch];
  constexpr SmallLengthTables() : lit(), match() {
    auto log2 = [](uint32_t v) {
      uint32_t n = 0;
      while (v >>= 1) ++n;
      return n;
    };
    for (uint32_t v = 0; v < kSmallLit; ++v) {
      const uint32_t x = v < kLitLengthDirect ? 0 : log2(v);
      const uint32_t code = v < kLitLengthDirect ? v : 12 + x;
      lit[v] = {code << kLitCodeShift | x << kExtraCountShift, static_cast<uint8_t>(code),
                static_cast<uint8_t>(x), static_cast<uint8_t>(v & ((1u << x) - 1)), 0};
    }
    for (uint32_t m = 0; m < kSmallMatch; ++m) {
      const uint32_t x = m < kMatchLengthDirect ? 0 : log2(m);
      const uint32_t code = m < kMatchLengthDirect ? m : 27 + x;
      match[m] = {code << kMatchCodeShift | x << kExtraCountShift, static_cast<uint8_t>(code),
                  static_cast<uint8_t>(x), static_cast<uint8_t>(m & ((1u << x) - 1)), 0};
    }
  }
};
constexpr SmallLengthTables kSmall;

// A length beyond the tables: code base + n with n extra bits.
inline SmallLength largeLength(uint32_t v, uint32_t base, unsigned shift) {
  const uint32_t x = floorLog2(v);
  const uint32_t code = base + x;
  // The extra value may exceed a byte here; the caller takes it from v.
  return {code << shift | x << kExtraCountShift, static_cast<uint8_t>(code),
          static_cast<uint8_t>(x), 0, 0};
}

// Codes and packs every sequence into packed[] and counts the codes.
void packSequences(const Sequence* seqs, size_t count, PackedSequence* packed,
                   SequenceCounts& counts) {
  std::memset(&counts, 0, sizeof counts);
  auto one = [&](size_t i, unsigned parity) {
    const Sequence& s = seqs[i];
    const uint32_t ll = s.litLength;
    const uint32_t m = s.matchLength - kMinMatch;
    const uint32_t ov = s.offsetValue;
    SmallLength L, M;
    uint32_t exL, exM;
    if (__builtin_expect(ll < kSmallLit, 1)) {
      L = kSmall.lit[ll];
      exL = L.extraValue;
    } else {
      L = largeLength(ll, 12, kLitCodeShift);
      exL = ll & ((1u << L.extraBits) - 1);
    }
    if (__builtin_expect(m < kSmallMatch, 1)) {
      M = kSmall.match[m];
      exM = M.extraValue;
    } else {
      M = largeLength(m, 27, kMatchCodeShift);
      exM = m & ((1u << M.extraBits) - 1);
    }
    const uint32_t of = floorLog2(ov);
    // The extra bits are the value's bits below its leading one.
    const uint64_t exO = ov ^ (1u << of);
    packed[i].codes = L.packed + M.packed + of * (1u << kOffsetCodeShift | 1u << kExtraCountShift);
    packed[i].extras = ((exO << M.extraBits | exM) << L.extraBits) | exL;
    counts.n[0][parity][L.code]++;
    counts.n[1][parity][of]++;
    counts.n[2][parity][M.code]++;
  };
  size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    one(i, 0);
    one(i + 1, 1);
  }
  if (i < count) one(i, 0);
}

// Writes one sequence: its three codes, then its extra bits. Both usually
// go in with one add and one flush (at most 56 bits).
template <bool kCareful>
__attribute__((always_inline)) inline void putSequence(BitWriter& w, const PackedSequence& s,
                                                       const SeqCodeTables& tabs,
                                                       const uint8_t* limit) {
  const uint64_t eP = tabs.pair[s.codes & ((1u << kOffsetCodeShift) - 1)];
  const uint64_t eO = tabs.offset[(s.codes >> kOffsetCodeShift) & 0x1f];
  const unsigned lenP = static_cast<unsigned>(eP >> 32);
  const unsigned codeLen = lenP + static_cast<unsigned>(eO >> 32);
  const uint64_t codeBits =
      uint64_t{static_cast<uint32_t>(eP)} | uint64_t{static_cast<uint32_t>(eO)} << lenP;
  const unsigned extraLen = s.codes >> kExtraCountShift;
  auto flush = [&w, limit] {
    if (kCareful) {
      w.flushBefore(limit);
    } else {
      w.flush();
    }
  };
  if (__builtin_expect(codeLen + extraLen <= 56, 1)) {
    w.add(codeBits | s.extras << codeLen, codeLen + extraLen);
    flush();
  } else {
    w.add(codeBits, codeLen);  // at most 33 bits
    flush();
    const unsigned low = extraLen < 32 ? extraLen : 32;
    w.add(s.extras & ((uint64_t{1} << low) - 1), low);
    flush();
    w.add(s.extras >> low, extraLen - low);  // at most 28 bits
    flush();
  }
}

// At most 33 + 60 bits per sequence: the flushes of one sequence store no
// further than 12 + 8 bytes past the position before it.
constexpr ptrdiff_t kSequenceReach = 12 + 8;

// Writes the two sequence streams (even sequences, then odd ones) of the
// given exact sizes from out, both at once: two independent writers keep
// the core busy. The first stream must stop short of the second's start,
// so its last sequences go through the careful flush. Returns false if a
// size came out different (which would be a bug).
bool writeSequenceStreams(const PackedSequence* seqs, size_t count, const SeqCodeTables& tabs,
                          uint8_t* out, size_t size0, size_t size1) {
  uint8_t* const start1 = out + size0;
  BitWriter w0(out), w1(start1);
  size_t i = 0;
  for (; i + 2 <= count && w0.room(start1) >= kSequenceReach; i += 2) {
    putSequence<false>(w0, seqs[i], tabs, start1);
    putSequence<false>(w1, seqs[i + 1], tabs, nullptr);
  }
  for (; i + 2 <= count; i += 2) {
    putSequence<true>(w0, seqs[i], tabs, start1);
    putSequence<false>(w1, seqs[i + 1], tabs, nullptr);
  }
  if (i < count) putSequence<true>(w0, seqs[i], tabs, start1);
  const size_t written0 = w0.finishBefore(start1);
  const size_t written1 = w1.finish();
  return written0 == size0 && written1 == size1;
}

// applyOffsetValue() with selects: which repeat a sequence uses is
// data-dependent, and branches on it mispredict often.
inline void advanceRepeats(uint32_t* reps, uint32_t offsetValue) {
  const uint32_t r0 = reps[0], r1 = reps[1], r2 = reps[2];
  const bool keep = offsetValue == 1;
  reps[0] = offsetValue > kRepeatCodes ? offsetValue - kRepeatCodes
            : offsetValue == 3         ? r2
            : offsetValue == 2         ? r1
                                       : r0;
  reps[1] = keep ? r1 : r0;
  reps[2] = (keep || offsetValue == 2) ? r2 : r1;
}

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Fewer literals than this are not worth a second look.
constexpr size_t kDeltaMinLiterals = 64;
// Literals the quick look takes at least (or all there are).
constexpr size_t kDeltaSample = 2048;

// Writes delta[k] = literal k minus the byte r0 back from the literal's
// place, r0 being the first repeat offset as it stands when the literal is
// placed: that of the sequences before it, not yet updated by the sequence
// the literal belongs to; or, when fixed is not 0, the byte `fixed` back.
// Where that byte would lie before the frame (with r0, only at the frame's
// first byte, whose r0 of 1 reaches nothing) it counts as 0.
void makeDeltaLiterals(const SequenceStore& store, const BlockContext& ctx,
                       uint8_t* __restrict delta, uint32_t fixed) {
  const uint8_t* const block = ctx.block;
  const uint8_t* __restrict lit = store.literals;
  uint32_t reps[3] = {ctx.reps[0], ctx.reps[1], ctx.reps[2]};
  size_t pos = 0;
  auto run = [&](size_t ll) {
    const uint32_t r0 = fixed ? fixed : reps[0];
    if (r0 >= 16 && pos + ctx.before >= r0) {
      // (r0 is the distance of an earlier match, or a fixed distance no
      // further back than the frame's start: its bytes are there.)
      const uint8_t* __restrict ref = block + pos - r0;
      // Steps of 16 that may run past ll (the literals have 16 readable
      // bytes more, the delta buffer slack); the references they read lie
      // before the block's end.
      size_t k = 0;
      do {
        Bytes16 a, b;
        std::memcpy(&a, lit + k, 16);
        std::memcpy(&b, ref + k, 16);
        a -= b;
        std::memcpy(delta + k, &a, 16);
        k += 16;
      } while (k < ll);
    } else {
      size_t k = 0;
      // Only at the frame's very start does r0 reach before it.
      for (; k < ll && pos + k + ctx.before < r0; ++k) delta[k] = lit[k];
      const ptrdiff_t back = static_cast<ptrdiff_t>(pos) - static_cast<ptrdiff_t>(r0);
      for (; k < ll; ++k) delta[k] = static_cast<uint8_t>(lit[k] - block[back + static_cast<ptrdiff_t>(k)]);
    }
    delta += ll;
    lit += ll;
  };
  size_t litLeft = store.literalCount;
  for (size_t i = 0; i < store.sequenceCount; ++i) {
    const Sequence& s = store.sequences[i];
    run(s.litLength);
    litLeft -= s.litLength;
    pos += size_t{s.litLength} + s.matchLength;
    advanceRepeats(reps, s.offsetValue);
  }
  run(litLeft);
}

// About 256 * log2(x) for x >= 1 (linear between powers of two): the
// estimate needs no more.
inline uint64_t log2Fixed(uint32_t x) {
  const unsigned hb = floorLog2(x);
  return hb * 256u + static_cast<uint32_t>((uint64_t{x} << 8) >> hb) - 256u;
}

// Order-0 cost of a histogram of `total` symbols, in 1/256 bit.
uint64_t entropyCost(const uint32_t* counts, uint32_t total) {
  const uint64_t wTotal = log2Fixed(total);
  uint64_t cost = 0;
  for (unsigned s = 0; s < 256; ++s) {
    if (counts[s]) cost += uint64_t{counts[s]} * (wTotal - log2Fixed(counts[s]));
  }
  return cost;
}

// The fixed reference distances the encoder tries besides r0: 16-bit
// samples and words, fields of 32 and 64 bits. Measured at level 19 on the
// data set of many kinds: 8 makes the tar of small binaries 2.3 % smaller,
// 4 and 8 the PE code 0.7 %, the ICU tables 0.7 %; 2 the 16-bit audio
// 2.2 % (4 % at level 3), decoded as fast as before by the 16-byte prefix
// sums of the decoder.
constexpr uint32_t kFixedDeltas[] = {2, 4, 8};
constexpr unsigned kFixedDeltaCount = sizeof kFixedDeltas / sizeof kFixedDeltas[0];
constexpr uint64_t kFixedGainPermille = 20;
// Returned by chooseDelta for the delta form against r0.
constexpr int kDeltaByRepeat = 0;
constexpr int kNoDelta = -1;

// A quick look before a delta form is made and priced in full (which costs
// about as much as coding the literals once more): the order-0 cost of the
// plain form and of each delta form (against r0 and against each fixed
// distance) of the literals of the block's first sequences, up to `sample`
// literals. Fills forms[0, 2) with the delta form that looks cheapest and
// the next one where it looks nearly as cheap (within kCloseCallPercent),
// among those that look cheaper than the plain one by a margin
// (kDeltaByRepeat, or the fixed distance; kNoDelta where there are fewer):
// the estimate may rank such a pair wrongly.
constexpr uint64_t kDeltaMarginPercent = 97;
constexpr uint64_t kCloseCallPercent = 103;
void chooseDelta(const SequenceStore& store, const BlockContext& ctx, size_t sample, int forms[2]) {
  forms[0] = forms[1] = kNoDelta;
  uint32_t plain[256] = {}, delta[256] = {};
  uint32_t fixed[kFixedDeltaCount][256] = {};
  const uint8_t* const block = ctx.block;
  const uint8_t* lit = store.literals;
  uint32_t reps[3] = {ctx.reps[0], ctx.reps[1], ctx.reps[2]};
  size_t pos = 0, seen = 0, litLeft = store.literalCount;
  constexpr uint32_t kFarthest = kFixedDeltas[kFixedDeltaCount - 1];
  // The literals of a sequence, or with i = sequenceCount those after the
  // last one.
  for (size_t i = 0; i <= store.sequenceCount && seen < sample; ++i) {
    const bool tail = i == store.sequenceCount;
    const uint32_t ll = tail ? static_cast<uint32_t>(std::min(litLeft, sample - seen))
                             : store.sequences[i].litLength;
    const uint32_t r0 = reps[0];
    if (pos + ctx.before >= std::max(r0, kFarthest)) {
      const uint8_t* ref = block + pos - r0;
      const uint8_t* here = block + pos;
      for (uint32_t k = 0; k < ll; ++k) {
        ++plain[lit[k]];
        ++delta[static_cast<uint8_t>(lit[k] - ref[k])];
        for (unsigned f = 0; f < kFixedDeltaCount; ++f) {
          const ptrdiff_t back = static_cast<ptrdiff_t>(k) - kFixedDeltas[f];
          ++fixed[f][static_cast<uint8_t>(lit[k] - here[back])];
        }
      }
      seen += ll;
    }
    if (tail) break;
    const Sequence& s = store.sequences[i];
    lit += ll;
    litLeft -= ll;
    pos += size_t{ll} + s.matchLength;
    advanceRepeats(reps, s.offsetValue);
  }
  if (seen == 0) {
    forms[0] = kDeltaByRepeat;  // nothing to look at: only the full look tells
    return;
  }
  // A margin: where the gain looks smaller, the full look rarely finds
  // much (a few hundred bytes in 8 MB of number tables against 20 % more
  // time at level 1).
  const uint32_t n = static_cast<uint32_t>(seen);
  const uint64_t bar = kDeltaMarginPercent * entropyCost(plain, n);
  uint64_t cost[2] = {bar, bar};
  auto consider = [&](int form, uint64_t c) {
    if (c >= cost[1]) return;
    if (c < cost[0]) {
      forms[1] = forms[0];
      cost[1] = cost[0];
      forms[0] = form;
      cost[0] = c;
    } else {
      forms[1] = form;
      cost[1] = c;
    }
  };
  consider(kDeltaByRepeat, 100 * entropyCost(delta, n));
  for (unsigned f = 0; f < kFixedDeltaCount; ++f) {
    consider(static_cast<int>(kFixedDeltas[f]), 100 * entropyCost(fixed[f], n));
  }
  if (100 * cost[1] > kCloseCallPercent * cost[0]) forms[1] = kNoDelta;
}

}  // namespace

unsigned BlockEncoder::chooseTable(const uint32_t* counts, unsigned alphabet, Table& prev,
                                   Table& next, uint64_t* bits) noexcept {
  unsigned only = 0;
  if (countDistinct(counts, alphabet, &only) == 1) {
    next.code.symbolCount = only + 1;
    next.code.length[0] = static_cast<uint8_t>(only);  // the symbol, for writing
    next.reusable = false;
    *bits = 8;
    return kTableSingle;
  }
  uint8_t lengths[kHuffmanMaxSymbols];
  buildHuffmanLengths(counts, alphabet, kHuffmanMaxBits, lengths);
  buildHuffmanEncoder(lengths, alphabet, next.code);
  uint64_t fresh =
      huffmanCost(next.code, counts, alphabet) + 8 * huffmanDescriptionSize(next.code.symbolCount);
  if (prev.reusable && covers(prev.code, counts, alphabet)) {
    uint64_t reused = huffmanCost(prev.code, counts, alphabet);
    if (reused <= fresh) {
      next = prev;
      *bits = reused;
      return kTableRepeat;
    }
  }
  next.reusable = true;
  *bits = fresh;
  return kTableHuffman;
}

void BlockEncoder::planLiterals(const uint8_t* lits, size_t litCount, LiteralPlan& plan) noexcept {
  uint32_t counts[256];
  unsigned only = 0;
  literalHistograms(lits, litCount, plan.streamCounts);
  for (unsigned s = 0; s < 256; ++s) {
    counts[s] = plan.streamCounts[0][s] + plan.streamCounts[1][s] + plan.streamCounts[2][s] +
                plan.streamCounts[3][s];
  }
  const unsigned distinct = litCount ? countDistinct(counts, 256, &only) : 0;
  plan.mode = kLitRaw;
  plan.bits = 8 * uint64_t{litCount};
  if (distinct == 1 && litCount > 1) {
    plan.mode = kLitRun;
    plan.bits = 8;
  } else if (distinct > 1 && litCount >= 32) {
    uint8_t lengths[256];
    buildHuffmanLengths(counts, 256, kHuffmanMaxBits, lengths);
    buildHuffmanEncoder(lengths, 256, plan.code);
    // 12 bytes: the coded size and the three stream sizes.
    const uint64_t fresh = huffmanCost(plan.code, counts, 256) +
                           8 * (huffmanDescriptionSize(plan.code.symbolCount) + 12);
    uint64_t reused = ~uint64_t{0};
    if (lit_.reusable && covers(lit_.code, counts, 256)) {
      reused = huffmanCost(lit_.code, counts, 256) + 8 * 12;
    }
    if (reused <= fresh && reused < plan.bits) {
      plan.mode = kLitRepeat;
      plan.bits = reused;
    } else if (fresh < plan.bits) {
      plan.mode = kLitHuffman;
      plan.bits = fresh;
    }
  }
}

size_t BlockEncoder::encode(const SequenceStore& store, size_t rawSize, uint8_t* out,
                            const BlockContext* ctx) noexcept {
  const size_t litCount = store.literalCount;
  const size_t nbSeq = store.sequenceCount;
  if (nbSeq > packedCap_ || litCount > kBlockSizeMax) return 0;
  uint8_t* p = out;

  // ---- Literals.
  LiteralPlan& plain = plans_[0];
  planLiterals(store.literals, litCount, plain);
  const LiteralPlan* lit = &plain;
  const uint8_t* litBytes = store.literals;
  unsigned deltaFlag = 0;
  uint32_t deltaDistance = 0;
  if (ctx && plain.mode != kLitRun && litCount >= kDeltaMinLiterals) {
    int forms[2];
    chooseDelta(store, *ctx, std::max<size_t>(kDeltaSample, litCount / 8), forms);
    // Each form that looks good is priced in full; the cheaper one (or the
    // plain form) is written. plans_[1 + i] and half i of delta_ hold form i.
    uint64_t bestBits = plain.bits;
    for (int i = 0; i < 2 && forms[i] != kNoDelta; ++i) {
      const uint32_t fixed = forms[i] == kDeltaByRepeat ? 0 : static_cast<uint32_t>(forms[i]);
      uint8_t* const delta = delta_.get() + i * (kBlockSizeMax + 16);
      makeDeltaLiterals(store, *ctx, delta, fixed);
      LiteralPlan& alt = plans_[1 + i];
      planLiterals(delta, litCount, alt);
      // A fixed reference pays its distance byte, and must save more than
      // kFixedGainPermille of the plain form's bits: each literal then
      // waits for the bytes made just before it, which costs a little
      // decoding time (the blocks of the data set of many kinds that take
      // it all save far more than that).
      const uint64_t bits = alt.bits + (fixed ? 8 + plain.bits * kFixedGainPermille / 1000 : 0);
      if (bits < bestBits) {
        bestBits = bits;
        lit = &alt;
        litBytes = delta;
        deltaFlag = kLitDeltaFlag | (fixed ? kLitFixedDeltaFlag : 0);
        deltaDistance = fixed;
      }
    }
  }
  {
    const unsigned mode = lit->mode;
    *p++ = static_cast<uint8_t>(mode | deltaFlag);
    if (deltaDistance) *p++ = static_cast<uint8_t>(deltaDistance);
    p += writeVarint(p, static_cast<uint32_t>(litCount));
    if (mode == kLitRaw) {
      if (litCount) std::memcpy(p, litBytes, litCount);
      p += litCount;
    } else if (mode == kLitRun) {
      *p++ = litBytes[0];
    } else {
      const HuffmanEncoder& code = mode == kLitHuffman ? lit->code : lit_.code;
      if (mode == kLitHuffman) p += writeHuffmanDescription(code, p);
      // The coded size is written in front as a 3-byte varint slot.
      uint8_t* sizeAt = p;
      p += 3;
      size_t coded = huffmanEncodeLiterals(code, litBytes, litCount, lit->streamCounts, p);
      if (coded == 0) return 0;
      sizeAt[0] = static_cast<uint8_t>(coded | 0x80);
      sizeAt[1] = static_cast<uint8_t>((coded >> 7) | 0x80);
      sizeAt[2] = static_cast<uint8_t>(coded >> 14);
      p += coded;
    }
    if (static_cast<size_t>(p - out) >= rawSize) return 0;
  }

  // ---- Sequences.
  p += writeVarint(p, static_cast<uint32_t>(nbSeq));
  Table newSeq[3];
  if (nbSeq > 0) {
    const Sequence* const seqs = store.sequences;
    PackedSequence* const packed = reinterpret_cast<PackedSequence*>(packed_.get());
    SequenceCounts counts;
    uint8_t singleSymbol[3] = {};
    packSequences(seqs, nbSeq, packed, counts);
    uint32_t sum[kSeqAlphabetMax];
    unsigned modes[3];
    uint64_t tableBits = 0;
    for (unsigned t = 0; t < 3; ++t) {
      const unsigned alphabet = kSeqAlphabet[t];
      for (unsigned c = 0; c < alphabet; ++c) sum[c] = counts.n[t][0][c] + counts.n[t][1][c];
      uint64_t bits;
      modes[t] = chooseTable(sum, alphabet, seq_[t], newSeq[t], &bits);
      if (modes[t] == kTableSingle) {
        tableBits += 8;
        // Single tables code every symbol in zero bits.
        unsigned only = newSeq[t].code.symbolCount - 1;
        singleSymbol[t] = static_cast<uint8_t>(only);
        std::memset(newSeq[t].code.length, 0, sizeof newSeq[t].code.length);
        newSeq[t].code.code[only] = 0;
      } else if (modes[t] == kTableHuffman) {
        tableBits += 8 * huffmanDescriptionSize(newSeq[t].code.symbolCount);
      }
    }
    // The exact size of each stream, from the counts of its sequences.
    uint64_t streamBits[2] = {0, 0};
    for (unsigned t = 0; t < 3; ++t) {
      const unsigned alphabet = kSeqAlphabet[t];
      for (unsigned c = 0; c < alphabet; ++c) {
        const unsigned bits = newSeq[t].code.length[c] + extraBitsOf(t, c);
        streamBits[0] += uint64_t{counts.n[t][0][c]} * bits;
        streamBits[1] += uint64_t{counts.n[t][1][c]} * bits;
      }
    }
    SeqCodeTables& tabs = *tables_;
    {
      const HuffmanEncoder& lc = newSeq[0].code;
      const HuffmanEncoder& oc = newSeq[1].code;
      const HuffmanEncoder& mc = newSeq[2].code;
      for (unsigned c = 0; c < kOffsetCodes; ++c) {
        tabs.offset[c] =
            (counts.n[1][0][c] | counts.n[1][1][c]) ? oc.code[c] | uint64_t{oc.length[c]} << 32 : 0;
      }
      uint8_t usedMatch[kMatchLengthCodes];
      unsigned nbMatch = 0;
      for (unsigned c = 0; c < kMatchLengthCodes; ++c) {
        if (counts.n[2][0][c] | counts.n[2][1][c]) usedMatch[nbMatch++] = static_cast<uint8_t>(c);
      }
      for (unsigned l = 0; l < kLitLengthCodes; ++l) {
        if (!(counts.n[0][0][l] | counts.n[0][1][l])) continue;
        uint64_t* const row = tabs.pair + (size_t{l} << kMatchCodeBits);
        const unsigned lenL = lc.length[l];
        for (unsigned k = 0; k < nbMatch; ++k) {
          const unsigned m = usedMatch[k];
          row[m] = (lc.code[l] | uint32_t{mc.code[m]} << lenL) | uint64_t{lenL + mc.length[m]}
                                                                     << 32;
        }
      }
    }
    const size_t size0 = static_cast<size_t>((streamBits[0] + 7) / 8);
    const size_t size1 = static_cast<size_t>((streamBits[1] + 7) / 8);
    const size_t total = static_cast<size_t>(p - out) + 1 + tableBits / 8 + 3 + size0 + size1;
    if (total >= rawSize) return 0;

    *p++ = static_cast<uint8_t>(modes[0] | (modes[1] << 2) | (modes[2] << 4));
    for (unsigned t = 0; t < 3; ++t) {
      if (modes[t] == kTableSingle) {
        *p++ = singleSymbol[t];
      } else if (modes[t] == kTableHuffman) {
        p += writeHuffmanDescription(newSeq[t].code, p);
      }
    }
    store24(p, static_cast<uint32_t>(size0));
    p += 3;
    if (!writeSequenceStreams(packed, nbSeq, tabs, p, size0, size1)) return 0;
    p += size0 + size1;
  }
  size_t size = static_cast<size_t>(p - out);
  if (size >= rawSize) return 0;
  // Committed: the tables of this block become the previous ones.
  if (lit->mode == kLitHuffman) {
    lit_.code = lit->code;
    lit_.reusable = true;
  }
  if (nbSeq > 0) {
    for (int t = 0; t < 3; ++t) seq_[t] = newSeq[t];
  }
  return size;
}

}  // namespace qarn
