// x86_filter.cpp - the x86 branch filter and its detector.
//
// The scan looks for an E8/E9 opcode whose fourth displacement byte is 0x00
// or 0xFF (a displacement within +-16 MiB: nearly every call inside one
// program). Such a displacement is a 25-bit signed value; the filter adds
// the position after the instruction to it modulo 2^25 and stores the result
// sign-extended again, so the decoder meets the same opcode and the same
// condition and knows where to subtract. After any E8/E9 opcode, changed or
// not, the scan continues 5 bytes on; any other byte moves it by one. So
// the bytes a decision reads (the opcode, the fourth byte after it) are
// never within the 4 bytes another decision changes, and the decoder,
// reading the filtered bytes, makes the same decisions.
#include "qarn/frame/x86_filter.h"

#include <algorithm>

#include "qarn/common/mem.h"

namespace qarn {

namespace {

constexpr size_t kInstruction = 5;
constexpr uint32_t kLowMask = (1u << 25) - 1;

inline bool isBranch(uint8_t b) { return (b & 0xFE) == 0xE8; }
inline bool isShort(uint8_t top) { return top == 0x00 || top == 0xFF; }

// Sign-extends a 25-bit value to 32 bits.
inline uint32_t extend25(uint32_t v) {
  v &= kLowMask;
  return (v & (1u << 24)) ? v | ~kLowMask : v;
}

template <bool kForward>
size_t transform(uint8_t* p, size_t n, uint64_t offset) {
  if (n < kInstruction) return 0;
  size_t changed = 0;
  const size_t end = n - kInstruction;  // last opcode position
  size_t i = 0;
  while (i <= end) {
    if (!isBranch(p[i])) {
      ++i;
      continue;
    }
    if (!isShort(p[i + 4])) {
      i += kInstruction;
      continue;
    }
    const uint32_t v = load32(p + i + 1);
    const uint32_t here = static_cast<uint32_t>(offset + i + kInstruction);
    store32(p + i + 1, extend25(kForward ? v + here : v - here));
    ++changed;
    i += kInstruction;
  }
  return changed;
}

}  // namespace

size_t x86Filter(uint8_t* p, size_t n, uint64_t offset) noexcept {
  return transform<true>(p, n, offset);
}

void x86Unfilter(uint8_t* p, size_t n, uint64_t offset) noexcept {
  transform<false>(p, n, offset);
}

// Counts the short branches that start in p[0, n) (operands may reach up to
// 4 bytes beyond).
size_t countShortBranches(const uint8_t* p, size_t n, size_t readable) {
  size_t count = 0;
  const size_t end = std::min(n, readable - (kInstruction - 1));
  for (size_t i = 0; i < end; ++i) {
    if (isBranch(p[i]) && isShort(p[i + 4])) {
      ++count;
      i += kInstruction - 1;
    }
  }
  return count;
}

bool looksLikeX86(const uint8_t* p, size_t n) noexcept {
  // x86-64 and 32-bit x86 code has 10 to 50 such branches per KiB; other
  // data (text, tables, media, compressed or random bytes, the data parts
  // of executables) fewer than 2.5. Four stretches spread over the block
  // are enough to tell.
  constexpr size_t kStretch = 2048;
  constexpr size_t kStretches = 4;
  constexpr size_t kPerKiB = 4;
  if (n < kInstruction) return false;
  size_t sampled = 0, count = 0;
  if (n <= kStretch * kStretches) {
    sampled = n;
    count = countShortBranches(p, n, n);
  } else {
    for (size_t k = 0; k < kStretches; ++k) {
      const size_t at = (n - kStretch) / (kStretches - 1) * k;
      count += countShortBranches(p + at, kStretch, n - at);
      sampled += kStretch;
    }
  }
  return count * 1024 >= kPerKiB * sampled;
}

}  // namespace qarn
