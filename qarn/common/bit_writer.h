// bit_writer.h - writes a bit stream least significant bit first into a
// buffer: bits accumulate in a 64-bit register and whole bytes are stored
// with one unaligned 8-byte store per flush.
//
// Budget: after flush() at most 7 bits stay pending, so up to 57 bits may be
// added before the next flush. The buffer needs 8 bytes of room beyond the
// last byte actually produced, because flush() stores 8 bytes at a time.
#ifndef QARN_COMMON_BIT_WRITER_H
#define QARN_COMMON_BIT_WRITER_H

#include <cstddef>
#include <cstdint>

#include "qarn/common/mem.h"

namespace qarn {

class BitWriter {
 public:
  // Writes from `start`; the caller guarantees room (see above).
  explicit BitWriter(uint8_t* start) noexcept : start_(start), out_(start) {}

  // Adds the low `count` bits of `value` (count <= 57 - pending bits; the
  // bits of value above count must be zero).
  void add(uint64_t value, unsigned count) noexcept {
    acc_ |= value << pending_;
    pending_ += count;
  }

  // Stores the complete bytes pending.
  void flush() noexcept {
    store64(out_, acc_);
    out_ += pending_ >> 3;
    acc_ >>= pending_ & ~7u;
    pending_ &= 7;
  }

  // Flushes everything, padding the last byte with zero bits. Returns the
  // number of bytes written since construction.
  size_t finish() noexcept {
    flush();
    if (pending_ > 0) {
      store64(out_, acc_);
      out_ += 1;
      acc_ = 0;
      pending_ = 0;
    }
    return static_cast<size_t>(out_ - start_);
  }

 private:
  uint8_t* start_;
  uint8_t* out_;
  uint64_t acc_ = 0;
  unsigned pending_ = 0;
};

}  // namespace qarn

#endif
