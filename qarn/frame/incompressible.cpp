// incompressible.cpp - the sampled flatness test of incompressible.h.
#include "qarn/frame/incompressible.h"

#include <cstring>

namespace qarn {

namespace {

constexpr size_t kRunEvery = 2048;  // one sampled run per this many bytes
constexpr size_t kRun = 256;        // bytes per sampled run

// Flat: at most kSkewNum / kSkewDen times the equal-pair rate of uniform
// bytes, i.e. a collision entropy of at least 7.5 bits per byte. Measured
// per stretch of 16 KiB, sampled 2,048 bytes at a time: .xz and .gz data
// 0.97 to 1.12, JPEG data 1.0 to 1.05 (its header stretch 1.47), a
// compiled binary's tables and code 5 to 60, source text 15 to 300.
constexpr uint64_t kSkewNum = 1414;
constexpr uint64_t kSkewDen = 1000;
// The first look at one run of 256 bytes only weeds out what is plainly
// not flat (text and code lie far above): one run may well hold a header
// of a stretch that is flat elsewhere, and uniform bytes sampled 256 at a
// time spread by about 0.09.
constexpr uint64_t kFirstLookSkewNum = 3000;

class Histogram {
 public:
  Histogram() { std::memset(counts_, 0, sizeof counts_); }

  void add(const uint8_t* p, size_t len) {
    size_t i = 0;
    // Two count arrays halve the chains of increments on one counter.
    for (; i + 2 <= len; i += 2) {
      counts_[0][p[i]]++;
      counts_[1][p[i + 1]]++;
    }
    if (i < len) counts_[0][p[i]]++;
    n_ += len;
  }

  // Whether the ordered pairs of equal bytes are at most skewNum / kSkewDen
  // times those of uniform bytes.
  bool flat(uint64_t skewNum) const {
    if (n_ < 64) return false;
    uint64_t pairs = 0;
    for (unsigned s = 0; s < 256; ++s) {
      const uint64_t c = uint64_t{counts_[0][s]} + counts_[1][s];
      if (c) pairs += c * (c - 1);
    }
    // pairs / (n (n - 1)) <= skew / 256
    return pairs * 256 * kSkewDen <= n_ * (n_ - 1) * skewNum;
  }

 private:
  uint32_t counts_[2][256];
  uint64_t n_ = 0;
};

bool flatStretch(const uint8_t* src, size_t size) {
  {
    // A first look at one run from the middle, which text or code fails
    // at once.
    Histogram first;
    const size_t at = size >= 2 * kRun ? size / 2 : 0;
    first.add(src + at, size - at < kRun ? size - at : kRun);
    if (!first.flat(kFirstLookSkewNum)) return false;
  }
  Histogram h;
  for (size_t at = 0; at < size; at += kRunEvery) {
    h.add(src + at, size - at < kRun ? size - at : kRun);
  }
  return h.flat(kSkewNum);
}

}  // namespace

uint32_t flatStretches(const uint8_t* src, size_t size) noexcept {
  if (size < 2 * kFlatStretch) return 0;
  uint32_t mask = 0;
  unsigned k = 0;
  for (size_t at = 0; at < size; at += kFlatStretch, ++k) {
    const size_t len = size - at < kFlatStretch ? size - at : kFlatStretch;
    if (len >= kFlatStretch / 4 && flatStretch(src + at, len)) mask |= uint32_t{1} << k;
  }
  return mask;
}

}  // namespace qarn
