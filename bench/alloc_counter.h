// alloc_counter.h - counts the calls of the malloc family made by this
// process (alloc_counter.cpp replaces malloc, calloc, realloc and the
// aligned variants for the whole program, libraries included, and forwards
// them to the C library's own). Used to measure allocations per codec call.
#ifndef MULVEX_BENCH_ALLOC_COUNTER_H
#define MULVEX_BENCH_ALLOC_COUNTER_H

#include <cstddef>
#include <cstdint>

namespace mulvex::bench {

struct AllocCount {
  uint64_t calls = 0;  // allocations (malloc, calloc, realloc, aligned)
  uint64_t bytes = 0;  // bytes asked for by them
};

// The totals so far (all threads).
AllocCount allocationsSoFar();

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_ALLOC_COUNTER_H
