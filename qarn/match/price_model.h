// price_model.h - what a sequence would cost to code, in 1/256 bit, for the
// optimal parser.
//
// The model keeps symbol counts for the four streams the block coder
// entropy-codes (literal bytes, literal-length codes, match-length codes,
// offset codes; qarn/format/sequences.h maps values onto codes) and prices
// a symbol at log2(total / count) bits, plus the raw extra bits of its
// code. Counts start, for the first block of a frame, from the block's own
// byte histogram and flat-ish priors for the codes; after that they carry
// over from the previous block, halved, and grow with every sequence the
// parser commits, so prices follow the data as it changes.
#ifndef QARN_MATCH_PRICE_MODEL_H
#define QARN_MATCH_PRICE_MODEL_H

#include <cstddef>
#include <cstdint>

#include "qarn/format/sequences.h"

namespace qarn::match {

inline constexpr uint32_t kBitCost = 256;  // one bit

// About 256 * log2(x) for x >= 1 (linear between powers of two).
inline uint32_t weight(uint32_t x) {
  const unsigned hb = highBit32(x);
  const uint32_t mantissa = static_cast<uint32_t>((uint64_t{x} << 8) >> hb);  // 256..511
  return hb * kBitCost + mantissa - 256;
}

class PriceModel {
 public:
  // Forgets everything: the next block starts a frame.
  void reset() { havePrevious_ = false; }

  // Prepares the counts for a block of n bytes at `block`.
  void beginBlock(const uint8_t* block, size_t n) {
    literalScale_ = literalScaleFor(block, n);
    if (!havePrevious_) {
      uint32_t counts[256] = {};
      for (size_t i = 0; i < n; ++i) ++counts[block[i]];
      for (int c = 0; c < 256; ++c) lit_[c] = 1 + (counts[c] >> 3);
      for (unsigned c = 0; c < kLitLengthCodes; ++c) ll_[c] = c < 4 ? 16 >> c : 1;
      for (unsigned c = 0; c < kMatchLengthCodes; ++c) ml_[c] = c < 16 ? 1 + (32 >> (c / 2)) : 1;
      for (unsigned c = 0; c < kOffsetCodes; ++c) of_[c] = c < 2 ? 6 : (c < 24 ? 2 : 1);
      havePrevious_ = true;
    } else {
      halve(lit_, 256);
      halve(ll_, kLitLengthCodes);
      halve(ml_, kMatchLengthCodes);
      halve(of_, kOffsetCodes);
    }
    refreshSums();
  }

  // Counts one committed sequence (or, with matchLength 0, trailing
  // literals only).
  void add(const uint8_t* literals, uint32_t litLength, uint32_t offsetValue,
           uint32_t matchLength) {
    for (uint32_t i = 0; i < litLength; ++i) ++lit_[literals[i]];
    litSum_ += litLength;
    if (matchLength == 0) {
      wLit_ = weight(litSum_);
      return;
    }
    ++ll_[litLengthSymbol(litLength).code];
    ++ml_[matchLengthSymbol(matchLength).code];
    ++of_[offsetSymbol(offsetValue).code];
    ++llSum_;
    ++mlSum_;
    ++ofSum_;
    wLit_ = weight(litSum_);
    wLl_ = weight(llSum_);
    wMl_ = weight(mlSum_);
    wOf_ = weight(ofSum_);
  }

  uint32_t literal(uint8_t c) const {
    const uint32_t p = (code(wLit_, lit_[c]) * literalScale_) >> kScaleShift;
    return p < kMaxLiteral ? p : kMaxLiteral;
  }

  uint32_t litLength(uint32_t length) const {
    const SymbolAndExtra s = litLengthSymbol(length);
    return code(wLl_, ll_[s.code]) + s.extraBits * kBitCost;
  }

  // The match part of a sequence: offset and match length.
  uint32_t match(uint32_t offsetValue, uint32_t matchLength) const {
    return offset(offsetValue) + this->matchLength(matchLength);
  }
  uint32_t offset(uint32_t offsetValue) const {
    const SymbolAndExtra o = offsetSymbol(offsetValue);
    return code(wOf_, of_[o.code]) + o.extraBits * kBitCost;
  }
  uint32_t matchLength(uint32_t matchLength) const {
    const SymbolAndExtra m = matchLengthSymbol(matchLength);
    return code(wMl_, ml_[m.code]) + m.extraBits * kBitCost;
  }

 private:
  // A literal never costs much more than its byte: the coder can always
  // fall back to a flat code.
  static constexpr uint32_t kMaxLiteral = 11 * kBitCost;

  // Literal prices are scaled by literalScale_ / 2^kScaleShift. Measured
  // on machine code (cc1plus) and text (the kernel tree, HTML, a word
  // list): on blocks that are mostly bytes text does not use, pricing
  // literals an eighth above their estimate finds cheaper parses (the
  // shorter matches it then takes pay off there); on text, pricing them
  // about a tenth below does. The scale ramps from 58/64 to 72/64 with the
  // share of such bytes, from 15 % to 45 %.
  static constexpr unsigned kScaleShift = 6;
  static constexpr uint32_t kTextScale = 58;
  static constexpr uint32_t kBinaryScale = 72;
  static uint32_t literalScaleFor(const uint8_t* block, size_t n) {
    if (n == 0) return kTextScale;
    size_t binary = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = block[i];
      binary += (b >= 0x80) | ((b < 0x20) & (b != '\t') & (b != '\n') & (b != '\r'));
    }
    const uint64_t permille = uint64_t{binary} * 1000 / n;
    const uint64_t ramp = permille <= 150 ? 0 : permille >= 450 ? 300 : permille - 150;
    return kTextScale + static_cast<uint32_t>(ramp * (kBinaryScale - kTextScale) / 300);
  }

  // A Huffman code spends at least one bit on any symbol.
  static uint32_t code(uint32_t weightOfSum, uint32_t count) {
    const uint32_t p = weightOfSum - weight(count);
    return p > kBitCost ? p : kBitCost;
  }

  static void halve(uint32_t* f, unsigned n) {
    for (unsigned i = 0; i < n; ++i) f[i] = 1 + (f[i] >> 1);
  }
  static uint32_t sum(const uint32_t* f, unsigned n) {
    uint32_t s = 0;
    for (unsigned i = 0; i < n; ++i) s += f[i];
    return s;
  }
  void refreshSums() {
    litSum_ = sum(lit_, 256);
    llSum_ = sum(ll_, kLitLengthCodes);
    mlSum_ = sum(ml_, kMatchLengthCodes);
    ofSum_ = sum(of_, kOffsetCodes);
    wLit_ = weight(litSum_);
    wLl_ = weight(llSum_);
    wMl_ = weight(mlSum_);
    wOf_ = weight(ofSum_);
  }

  bool havePrevious_ = false;
  uint32_t literalScale_ = 1u << kScaleShift;
  uint32_t lit_[256];
  uint32_t ll_[kLitLengthCodes];
  uint32_t ml_[kMatchLengthCodes];
  uint32_t of_[kOffsetCodes];
  uint32_t litSum_ = 1, llSum_ = 1, mlSum_ = 1, ofSum_ = 1;
  uint32_t wLit_ = 0, wLl_ = 0, wMl_ = 0, wOf_ = 0;
};

}  // namespace qarn::match

#endif
