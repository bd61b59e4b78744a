// bit_reader.h - reads a bit stream written by BitWriter (least significant
// bit first) from a buffer of known size, without ever reading outside it.
//
// The 64-bit register is refilled branch-free from an unaligned 8-byte load
// while at least 8 bytes remain; near the end a careful refill reads byte by
// byte and feeds zero bits once the data is exhausted. After any refill()
// at least 56 bits are available, so a caller may consume up to 56 bits
// between refills. Reading past the end is not an error in itself: the
// caller checks overrun() once, after decoding, which tells whether more
// bits were consumed than the stream holds (the data is then damaged).
#ifndef QARN_COMMON_BIT_READER_H
#define QARN_COMMON_BIT_READER_H

#include <cstddef>
#include <cstdint>

#include "qarn/common/mem.h"

namespace qarn {

class BitReader {
 public:
  BitReader() noexcept = default;
  BitReader(const uint8_t* data, size_t size) noexcept : data_(data), size_(size) { refill(); }

  __attribute__((always_inline)) void refill() noexcept {
    if (pos_ + 8 <= size_) {
      bits_ |= load64(data_ + pos_) << count_;
      pos_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      refillCareful();
    }
  }

  // refill() without the bounds test, for a caller that has checked with
  // fastAvailable() that the reads stay in the stream: each call loads 8
  // bytes at the position and advances it by at most 8.
  __attribute__((always_inline)) void refillUnchecked() noexcept {
    bits_ |= load64(data_ + pos_) << count_;
    pos_ += (63 - count_) >> 3;
    count_ |= 56;
  }

  // True when the stream holds at least `margin` bytes from the position
  // (refillUnchecked may then run while fewer than margin - 8 bytes have
  // been consumed since).
  bool fastAvailable(size_t margin) const noexcept { return pos_ + margin <= size_; }

  // n <= 63.
  uint64_t peek(unsigned n) const noexcept { return bits_ & ((uint64_t{1} << n) - 1); }
  void skip(unsigned n) noexcept {
    bits_ >>= n;
    count_ -= n;
  }
  // Reads n bits, n <= 56 and within the budget since the last refill.
  uint64_t read(unsigned n) noexcept {
    uint64_t v = peek(n);
    skip(n);
    return v;
  }
  uint64_t bits() const noexcept { return bits_; }
  // Bits in the register (at least 56 right after refill()).
  unsigned available() const noexcept { return count_; }

  // True if more bits were consumed than the stream holds.
  bool overrun() const noexcept { return pos_ * 8 - count_ > size_ * 8; }
  // True if every byte of the stream was consumed, apart from fewer than 8
  // padding bits in the last byte, and those are all zero (every stream has
  // one encoding only).
  bool exhausted() const noexcept {
    size_t consumed = pos_ * 8 - count_;
    if (consumed > size_ * 8 || consumed + 8 <= size_ * 8) return false;
    return consumed == size_ * 8 || (data_[size_ - 1] >> (consumed & 7)) == 0;
  }

 private:
  // Inlined like the rest: an out-of-line call would take the reader's
  // address and keep its state in memory instead of registers.
  __attribute__((always_inline)) void refillCareful() noexcept {
    while (count_ <= 56) {
      uint64_t byte = pos_ < size_ ? data_[pos_] : 0;
      bits_ |= byte << count_;
      ++pos_;
      count_ += 8;
    }
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;  // next byte to load (may pass size_: zeros fed)
  uint64_t bits_ = 0;
  unsigned count_ = 0;  // valid bits in bits_
};

}  // namespace qarn

#endif
