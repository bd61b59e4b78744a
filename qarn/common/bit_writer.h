// bit_writer.h - writes a bit stream least significant bit first into a
// buffer: bits accumulate in a 64-bit register and whole bytes are stored
// with one unaligned 8-byte store per flush.
//
// Budget: after flush() at most 7 bits stay pending, so up to 56 bits may be
// added before the next flush (the pending count must stay below 64, the
// width of the shift that drops the stored bytes). The buffer needs 8 bytes of room beyond the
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

  // Adds the low `count` bits of `value` (count <= 63 - pending bits; the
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

  // Bytes from the next store position to limit.
  ptrdiff_t room(const uint8_t* limit) const noexcept { return limit - out_; }

  // flush() for a stream that ends right before `limit` with other bytes
  // already written from there on: near the end the complete bytes are
  // stored one at a time, so nothing at or beyond limit is touched (the
  // bits added so far must fit before limit).
  void flushBefore(const uint8_t* limit) noexcept {
    if (__builtin_expect(limit - out_ >= 8, 1)) {
      flush();
      return;
    }
    for (unsigned n = pending_ >> 3; n > 0; --n) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
    }
    pending_ &= 7;
  }

  // finish() with the guarantee of flushBefore().
  size_t finishBefore(const uint8_t* limit) noexcept {
    flushBefore(limit);
    if (pending_ > 0) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ = 0;
      pending_ = 0;
    }
    return static_cast<size_t>(out_ - start_);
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
