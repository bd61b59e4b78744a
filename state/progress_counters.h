// progress_counters.h - how far the jobs of the current input have got, for
// the progress view: bytes the library has taken from the jobs and bytes it
// has given back. The jobs add after every library call, so the counts move
// while every frame is still in work, long before the writer sees a frame.
#ifndef MULVEX_STATE_PROGRESS_COUNTERS_H
#define MULVEX_STATE_PROGRESS_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace mulvex {

class ProgressCounters {
 public:
  // Any thread. Relaxed: the counts are a display, ordered by nothing.
  void add(uint64_t consumedBytes, uint64_t producedBytes) {
    if (consumedBytes != 0) consumed_.fetch_add(consumedBytes, std::memory_order_relaxed);
    if (producedBytes != 0) produced_.fetch_add(producedBytes, std::memory_order_relaxed);
  }

  // Any thread. The library's input taken so far (uncompressed bytes when
  // compressing, compressed bytes, size frames included, when decompressing)
  // and its output given so far.
  uint64_t consumed() const { return consumed_.load(std::memory_order_relaxed); }
  uint64_t produced() const { return produced_.load(std::memory_order_relaxed); }

  // The thread that drives the inputs, before an input's threads start.
  void reset() {
    consumed_.store(0, std::memory_order_relaxed);
    produced_.store(0, std::memory_order_relaxed);
  }

 private:
  // Apart, so that the two counts the workers bump share no cache line.
  alignas(64) std::atomic<uint64_t> consumed_{0};
  alignas(64) std::atomic<uint64_t> produced_{0};
};

}  // namespace mulvex

#endif
