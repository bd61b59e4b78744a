// block_decoder.cpp - decodes compressed blocks.
//
// The literals are decoded first into the literal buffer (four interleaved
// Huffman streams for large sections); then one loop decodes each sequence
// from the bit stream and executes it at once: copy the literals, then the
// match.
//
// Fast path and margins: a sequence is executed with "wild" copies (16 bytes
// at a time for literals and far matches, 8 at a time for near ones) when
// the output has kWildSlack bytes of room beyond the sequence's end and the
// literal source has 16 readable bytes beyond the literals taken. Wild
// copies overshoot by at most 15 bytes; the overshoot lands on bytes that are
// overwritten later or lie in the caller's slack. Otherwise (the last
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
// Writes up to 15 bytes beyond op + ml.
inline void copyMatchWild(uint8_t* op, size_t d, size_t ml) {
  const uint8_t* src = op - d;
  if (d >= 16) {
    wildCopy16(op, src, ml);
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
    BitReader in(src + pos, size - pos);
    uint32_t reps[3] = {reps_[0], reps_[1], reps_[2]};
    const size_t window = out.windowSize;
    for (uint32_t i = 0; i < nbSeq; ++i) {
      in.refill();
      unsigned llc = huffmanDecodeSymbol(llDec, in);
      unsigned mlc = huffmanDecodeSymbol(mlDec, in);
      unsigned ofc = huffmanDecodeSymbol(ofDec, in);
      in.refill();
      size_t ll = kCodes.llBase[llc] + in.read(kCodes.llBits[llc]);
      size_t ml = kCodes.mlBase[mlc] + in.read(kCodes.mlBits[mlc]);
      in.refill();
      uint32_t offsetValue = static_cast<uint32_t>(offsetBase(ofc) + in.read(ofc));
      size_t d = applyOffsetValue(reps, offsetValue);

      if (ll > static_cast<size_t>(litEnd - litPtr)) return corrupt;
      size_t total = ll + ml;
      if (total > static_cast<size_t>(limit - op)) return overflow(total);
      if (d > static_cast<size_t>(op + ll - out.historyStart) || d > window) return corrupt;

      if (total + kWildSlack <= static_cast<size_t>(out.slackEnd - op) &&
          16 + ll <= static_cast<size_t>(litSafeEnd - litPtr)) {
        wildCopy16(op, litPtr, ll);
        op += ll;
        litPtr += ll;
        copyMatchWild(op, d, ml);
        op += ml;
      } else {
        std::memcpy(op, litPtr, ll);
        op += ll;
        litPtr += ll;
        copyMatchExact(op, d, ml);
        op += ml;
      }
    }
    if (!in.exhausted()) return corrupt;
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
