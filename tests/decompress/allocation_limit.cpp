// allocation_limit.cpp - the replaceable global operator new and delete of
// this test binary, on top of malloc and free, with the size limit of
// allocation_limit.h.
#include "allocation_limit.h"

#include <cstdlib>
#include <new>

namespace mulvex::testing {

std::atomic<size_t> allocationLimit{std::numeric_limits<size_t>::max()};

}  // namespace mulvex::testing

namespace {

void* allocate(size_t size) {
  if (size > mulvex::testing::allocationLimit.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

// The library allocates with the nothrow forms; they must pair with the
// delete above.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
