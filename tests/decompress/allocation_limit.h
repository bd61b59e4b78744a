// allocation_limit.h - makes every operator new above a size fail with
// std::bad_alloc while a ScopedAllocationLimit lives, on every thread, so
// tests can show that a failed allocation becomes a recorded failure.
// The replacement operator new lives in allocation_limit.cpp.
#ifndef MULVEX_TESTS_DECOMPRESS_ALLOCATION_LIMIT_H
#define MULVEX_TESTS_DECOMPRESS_ALLOCATION_LIMIT_H

#include <atomic>
#include <cstddef>
#include <limits>

namespace mulvex::testing {

// Allocations of more bytes than this fail; the maximum means no limit.
extern std::atomic<size_t> allocationLimit;

class ScopedAllocationLimit {
 public:
  explicit ScopedAllocationLimit(size_t limit) { allocationLimit.store(limit); }
  ~ScopedAllocationLimit() { allocationLimit.store(std::numeric_limits<size_t>::max()); }
  ScopedAllocationLimit(const ScopedAllocationLimit&) = delete;
  ScopedAllocationLimit& operator=(const ScopedAllocationLimit&) = delete;
};

}  // namespace mulvex::testing

#endif
