// mem.h - unaligned little-endian loads and stores and the "wild" copies of
// the decoder's fast loop. All go through memcpy, which compilers turn into
// single moves; no alignment or aliasing assumptions are made.
#ifndef QARN_COMMON_MEM_H
#define QARN_COMMON_MEM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qarn {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian hosts only");

inline uint16_t load16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t load24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}
inline uint32_t load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void store32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline void copy8(void* dst, const void* src) { std::memcpy(dst, src, 8); }
inline void copy16(void* dst, const void* src) { std::memcpy(dst, src, 16); }

// Copies `length` bytes in 16-byte steps: may read and write up to 15 bytes
// beyond the end of both ranges. The ranges must not overlap within 16 bytes
// (dst >= src + 16, or disjoint).
inline void wildCopy16(uint8_t* dst, const uint8_t* src, size_t length) {
  uint8_t* const end = dst + length;
  do {
    copy16(dst, src);
    dst += 16;
    src += 16;
  } while (dst < end);
}

}  // namespace qarn

#endif
