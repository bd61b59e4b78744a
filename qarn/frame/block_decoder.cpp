// block_decoder.cpp - decodes compressed blocks.
//
// The literals are decoded first into the literal buffer (four interleaved
// Huffman streams for large sections); then one loop decodes each sequence
// from the bit stream and executes it at once: copy the literals, then the
// match.
//
// Fast path and margins: a sequence is executed with "wild" copies (two
// unconditional 16-byte steps, then a loop, for literals and far matches; 8
// bytes at a time for near ones) when the output has kWildSlack (32) bytes
// of room beyond the sequence's end and the literal source has 32 readable
// bytes beyond the literals taken. Wild copies overshoot by less than 32
// bytes; the overshoot lands on bytes that are overwritten later or lie in
// the caller's slack. Otherwise (the last
// sequences of a buffer without slack) exact copies are used. Every length
// and distance is checked against the block, the literals left and the
// history before any byte moves.
#include "qarn/frame/block_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qarn/common/bit_reader.h"
#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/format/sequences.h"

namespace qarn {

namespace {

constexpr size_t kLitBufferSize = kBlockSizeMax + kWildSlack;
constexpr size_t kMaxSequenceCount = kBlockSizeMax / kMinMatch + 1;

struct CodeTables {
  uint32_t llBase[kLitLengthCodes];
  uint8_t llBits[kLitLengthCodes];
  uint32_t mlBase[kMatchLengthCodes];
  uint8_t mlBits[kMatchLengthCodes];
  constexpr CodeTables() : llBase(), llBits(), mlBase(), mlBits() {
    for (unsigned c = 0; c < kLitLengthCodes; ++c) {
      llBase[c] = c < kLitLengthDirect ? c : (1u << (c - 12));
      llBits[c] = static_cast<uint8_t>(c < kLitLengthDirect ? 0 : c - 12);
    }
    for (unsigned c = 0; c < kMatchLengthCodes; ++c) {
      mlBase[c] = kMinMatch + (c < kMatchLengthDirect ? c : (1u << (c - 27)));
      mlBits[c] = static_cast<uint8_t>(c < kMatchLengthDirect ? 0 : c - 27);
    }
  }
};
constexpr CodeTables kCodes;

// Copies a match of length ml from distance d with 8- or 16-byte steps.
// Writes up to 32 bytes beyond op + ml - 3 (and at least 32 from op).
inline void copyMatchWild(uint8_t* op, size_t d, size_t ml) {
  const uint8_t* src = op - d;
  if (d >= 16) {
    // Two unconditional steps cover most matches without a loop branch.
    copy16(op, src);
    copy16(op + 16, src + 16);
    if (ml > 32) wildCopy16(op + 32, src + 32, ml - 32);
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

}  // namespace

bool BlockDecoder::init() noexcept {
  if (!litBuffer_) litBuffer_.reset(new (std::nothrow) uint8_t[kLitBufferSize]);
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
                                    const uint8_t** litSafeEnd, size_t* litCount) noexcept {
  if (size < 1) return 0;
  unsigned mode = src[0];
  if (mode > kLitRepeat) return 0;
  size_t pos = 1;
  uint32_t count;
  if (!readVarint(src, size, &pos, &count) || count > kBlockSizeMax) return 0;
  *litCount = count;
  switch (mode) {
    case kLitRaw:
      if (size - pos < count) return 0;
      *lits = src + pos;
      *litSafeEnd = src + size;
      return pos + count;
    case kLitRun:
      if (size - pos < 1) return 0;
      std::memset(litBuffer_.get(), src[pos], count);
      *lits = litBuffer_.get();
      *litSafeEnd = litBuffer_.get() + kLitBufferSize;
      return pos + 1;
    default:
      break;
  }
  if (mode == kLitHuffman) {
    size_t used = readHuffmanDescription(src + pos, size - pos, 256, lit_);
    if (used == 0) return 0;
    litValid_ = true;
    pos += used;
  } else if (!litValid_) {
    return 0;
  }
  uint32_t coded;
  if (!readVarint(src, size, &pos, &coded) || size - pos < coded || count == 0) return 0;
  if (!huffmanDecodeLiterals(lit_, src + pos, coded, litBuffer_.get(), count)) return 0;
  *lits = litBuffer_.get();
  *litSafeEnd = litBuffer_.get() + kLitBufferSize;
  return pos + coded;
}

size_t BlockDecoder::decode(const uint8_t* src, size_t size, const BlockOutput& out) noexcept {
  const size_t corrupt = errorResult(QARN_error_corruption);
  const uint8_t* lits = nullptr;
  const uint8_t* litSafeEnd = nullptr;
  size_t litCount = 0;
  size_t pos = decodeLiterals(src, size, &lits, &litSafeEnd, &litCount);
  if (pos == 0) return corrupt;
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
    for (int t = 0; t < 3; ++t) {
      unsigned mode = (modes >> (2 * t)) & 3;
      HuffmanDecoder& dec = seq_[t];
      if (mode == kTableHuffman) {
        size_t used = readHuffmanDescription(src + pos, size - pos, kAlphabet[t], dec);
        if (used == 0) return corrupt;
        pos += used;
      } else if (mode == kTableSingle) {
        if (pos >= size || src[pos] >= kAlphabet[t]) return corrupt;
        dec.tableLog = 0;
        dec.entry[0] = static_cast<uint16_t>(src[pos] << 4);
        ++pos;
      } else if (mode != kTableRepeat || !seqValid_[t]) {
        return corrupt;
      }
      seqValid_[t] = true;
    }
    const HuffmanDecoder& llDec = seq_[0];
    const HuffmanDecoder& ofDec = seq_[1];
    const HuffmanDecoder& mlDec = seq_[2];
    if (size - pos < 3) return corrupt;
    size_t firstSize = load24(src + pos);
    pos += 3;
    if (firstSize > size - pos) return corrupt;
    BitReader inA(src + pos, firstSize);
    BitReader inB(src + pos + firstSize, size - pos - firstSize);
    uint32_t reps[3] = {reps_[0], reps_[1], reps_[2]};
    const size_t window = out.windowSize;
    const uint8_t* const historyStart = out.historyStart;
    uint8_t* const slackEnd = out.slackEnd;

    // Executes one sequence; returns 0 or an error result.
    auto execute = [&](size_t ll, size_t ml, uint32_t offsetValue) -> size_t {
      size_t d = applyOffsetValue(reps, offsetValue);
      if (ll > static_cast<size_t>(litEnd - litPtr)) return corrupt;
      size_t total = ll + ml;
      if (total > static_cast<size_t>(limit - op)) return overflow(total);
      if (d > static_cast<size_t>(op + ll - historyStart) || d > window) return corrupt;
      if (total + kWildSlack <= static_cast<size_t>(slackEnd - op) &&
          32 + ll <= static_cast<size_t>(litSafeEnd - litPtr)) {
        copy16(op, litPtr);
        copy16(op + 16, litPtr + 16);
        if (ll > 32) wildCopy16(op + 32, litPtr + 32, ll - 32);
        op += ll;
        litPtr += ll;
        copyMatchWild(op, d, ml);
      } else {
        std::memcpy(op, litPtr, ll);
        op += ll;
        litPtr += ll;
        copyMatchExact(op, d, ml);
      }
      op += ml;
      return 0;
    };
    struct Decoded {
      size_t ll, ml;
      uint32_t offsetValue;
    };
    // Tables and masks in locals: stores through the output pointer could
    // alias any member, which would force reloads inside the loop.
    const uint16_t* const llTable = llDec.entry;
    const uint16_t* const mlTable = mlDec.entry;
    const uint16_t* const ofTable = ofDec.entry;
    const uint64_t llMask = (uint64_t{1} << llDec.tableLog) - 1;
    const uint64_t mlMask = (uint64_t{1} << mlDec.tableLog) - 1;
    const uint64_t ofMask = (uint64_t{1} << ofDec.tableLog) - 1;
    auto symbol = [](const uint16_t* table, uint64_t mask, BitReader& in) -> unsigned {
      uint32_t e = table[in.bits() & mask];
      in.skip(e & 15);
      return e >> 4;
    };
    auto decodeOne = [&](BitReader& in) -> Decoded {
      in.refill();
      unsigned llc = symbol(llTable, llMask, in);
      unsigned mlc = symbol(mlTable, mlMask, in);
      unsigned ofc = symbol(ofTable, ofMask, in);
      const unsigned llBits = kCodes.llBits[llc];
      const unsigned mlBits = kCodes.mlBits[mlc];
      const unsigned lmBits = llBits + mlBits;
      // Usually all extra bits are already in the register: one read, split
      // three ways. Long lengths with a far offset need refills in between.
      if (lmBits + ofc <= in.available()) {
        uint64_t v = in.read(lmBits + ofc);
        size_t ll = kCodes.llBase[llc] + (v & ((uint64_t{1} << llBits) - 1));
        size_t ml = kCodes.mlBase[mlc] + ((v >> llBits) & ((uint64_t{1} << mlBits) - 1));
        uint32_t ov = static_cast<uint32_t>(offsetBase(ofc) + (v >> lmBits));
        return {ll, ml, ov};
      }
      in.refill();
      size_t ll = kCodes.llBase[llc] + in.read(llBits);
      size_t ml = kCodes.mlBase[mlc] + in.read(mlBits);
      in.refill();
      uint32_t ov = static_cast<uint32_t>(offsetBase(ofc) + in.read(ofc));
      return {ll, ml, ov};
    };
    uint32_t i = 0;
    for (; i + 2 <= nbSeq; i += 2) {
      Decoded a = decodeOne(inA);
      Decoded b = decodeOne(inB);
      size_t r = execute(a.ll, a.ml, a.offsetValue);
      if (r) return r;
      r = execute(b.ll, b.ml, b.offsetValue);
      if (r) return r;
    }
    if (i < nbSeq) {
      Decoded a = decodeOne(inA);
      size_t r = execute(a.ll, a.ml, a.offsetValue);
      if (r) return r;
    }
    if (!inA.exhausted() || !inB.exhausted()) return corrupt;
    reps_[0] = reps[0];
    reps_[1] = reps[1];
    reps_[2] = reps[2];
  } else if (pos != size) {
    return corrupt;
  }

  size_t rest = static_cast<size_t>(litEnd - litPtr);
  if (rest > static_cast<size_t>(limit - op)) return overflow(rest);
  if (rest) std::memcpy(op, litPtr, rest);
  op += rest;
  return static_cast<size_t>(op - out.start);
}

}  // namespace qarn
