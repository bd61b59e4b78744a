// buffer.cpp - the out-of-line parts of Buffer: allocation and the fault
// raised for counts beyond a view's size.
#include "concurrency/buffer.h"

#include <stdexcept>

namespace mulvex {

void throwIndexOutOfRange() { throw std::out_of_range("index out of range"); }

// make_shared_for_overwrite leaves the bytes uninitialised: they are always
// written (by a read or a library call) before anyone looks at them.
Buffer::Buffer(size_t size)
    : storage(std::make_shared_for_overwrite<uint8_t[]>(size)),
      view{storage.get(), storage.get() + size} {}

}  // namespace mulvex
