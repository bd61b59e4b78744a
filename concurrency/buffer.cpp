// buffer.cpp - the out-of-line parts of Buffer: allocation and the fault
// raised for counts beyond a view's size.
#include "concurrency/buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace mulvex {

void throwIndexOutOfRange() { throw std::out_of_range("index out of range"); }

// make_shared_for_overwrite leaves the bytes uninitialised: they are always
// written (by a read or a library call) before anyone looks at them.
Buffer::Buffer(size_t size)
    : storage(std::make_shared_for_overwrite<uint8_t[]>(size)),
      view{storage.get(), storage.get() + size} {}

Buffer Buffer::forFilling(size_t size) {
  constexpr size_t kLargePage = size_t{2} << 20;
  if (size < kLargePage) return Buffer(size);
  // posix_memalign takes any size (aligned_alloc wants a multiple of the
  // alignment).
  void* array = nullptr;
  if (posix_memalign(&array, kLargePage, size) != 0) throw std::bad_alloc();
  // Unused hints are ignored: the array works the same without them.
  madvise(array, size - size % kLargePage, MADV_HUGEPAGE);
  std::shared_ptr<uint8_t[]> storage(static_cast<uint8_t*>(array),
                                     [](uint8_t* bytes) { std::free(bytes); });
  return Buffer(std::move(storage), size);
}

}  // namespace mulvex
