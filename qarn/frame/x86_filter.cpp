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
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qarn/common/mem.h"

namespace qarn {

namespace {

constexpr size_t kInstruction = 5;

inline bool isBranch(uint8_t b) { return (b & 0xFE) == 0xE8; }
inline bool isShort(uint8_t top) { return static_cast<uint8_t>(top + 1) <= 1; }

// Sign-extends a 25-bit value to 32 bits.
inline uint32_t extend25(uint32_t v) {
  return static_cast<uint32_t>(static_cast<int32_t>(v << 7) >> 7);
}

// One instruction at opcode position i (p[i] is E8 or E9): its displacement
// changed when short. Returns 1 when it was.
template <bool kForward>
__attribute__((always_inline)) inline size_t convertAt(uint8_t* p, size_t i, uint64_t offset) {
  // Short or not is data-dependent: a select, not a branch.
  const uint32_t v = load32(p + i + 1);
  const uint32_t here = static_cast<uint32_t>(offset + i + kInstruction);
  const bool convert = isShort(static_cast<uint8_t>(v >> 24));
  store32(p + i + 1, convert ? extend25(kForward ? v + here : v - here) : v);
  return convert;
}

#if defined(__SSE2__)
// Bit k set when q[k] is E8 or E9, for the 64 bytes at q.
inline uint64_t branchMask(const uint8_t* q) {
  const __m128i low = _mm_set1_epi8(1);
  const __m128i e9 = _mm_set1_epi8(static_cast<char>(0xE9));
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
    const unsigned m =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(x, low), e9)));
    mask |= uint64_t{m} << (16 * k);
  }
  return mask;
}
#endif

template <bool kForward>
size_t transform(uint8_t* p, size_t n, uint64_t offset) {
  if (n < kInstruction) return 0;
  size_t changed = 0;
  const size_t end = n - kInstruction;  // last opcode position
  size_t next = 0;                      // first position a step may start at
  size_t i = 0;
#if defined(__SSE2__)
  // 64 bytes at a time: a mask of their E8/E9 bytes, walked bit by bit. A
  // step changes only the 4 bytes after its opcode, which the walk skips, so
  // a mask taken before the changes is right for every position visited.
  // The next group's mask is therefore taken before this group's changes
  // are stored: no load waits for a store.
  const size_t groups = n / 64;
  uint64_t mask = groups ? branchMask(p) : 0;
  for (size_t g = 0; g < groups; ++g) {
    const uint64_t following = g + 1 < groups ? branchMask(p + 64 * (g + 1)) : 0;
    const size_t base = 64 * g;
    while (mask) {
      const size_t at = base + static_cast<size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      if (at < next) continue;  // inside the instruction before
      if (at > end) return changed;
      changed += convertAt<kForward>(p, at, offset);
      next = at + kInstruction;
    }
    mask = following;
  }
  i = 64 * groups;
#endif
  for (i = std::max(i, next); i <= end; ++i) {
    if (!isBranch(p[i])) continue;
    changed += convertAt<kForward>(p, i, offset);
    i += kInstruction - 1;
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
