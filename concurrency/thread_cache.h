// thread_cache.h - threads kept from one thread pool to the next, so that a
// run over a thousand small files does not create and end two thousand
// threads.
//
// A ThreadPool that is given a cache takes its workers from it: each worker
// is a lease on a parked thread (or a new one when none is parked), and the
// pool's destruction waits, lease by lease, until the worker's loop has
// returned; the thread then parks again, holding nothing of the pool. So a
// pool still ends with all of its jobs, exactly as one that joins its own
// threads: only the bare threads outlive it.
//
// Threads are created with a small stack (see thread_start.h) and never
// more than are busy at once. The cache's destruction stops and joins every
// thread.
#ifndef MULVEX_CONCURRENCY_THREAD_CACHE_H
#define MULVEX_CONCURRENCY_THREAD_CACHE_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mulvex {

class ThreadCache {
  struct Slot;

 public:
  // A task handed to one thread of the cache. wait() returns once the task
  // has returned (and its callable has been destroyed); the thread is then
  // parked again. Destroying a lease that was not waited for waits.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : slot(other.slot), ticket(other.ticket) { other.slot = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { wait(); }

    // The thread that took the lease. Returns at once after the first call.
    void wait();

   private:
    friend class ThreadCache;
    Lease(Slot* slot, uint64_t ticket) : slot(slot), ticket(ticket) {}
    Slot* slot = nullptr;  // null once waited for
    uint64_t ticket = 0;   // the number of this task on its thread
  };

  // No thread exists until the first run().
  ThreadCache();
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Any thread, after every lease has been waited for. Stops and joins
  // every thread of the cache.
  ~ThreadCache();

  // Any thread. Runs `task` on a parked thread, or on a new one when none
  // is parked. Throws std::system_error when a new thread cannot be created
  // (nothing runs then); std::bad_alloc when memory is short.
  Lease run(std::function<void()> task);

  // Any thread. Threads created so far (parked or running).
  size_t threadCount();

 private:
  // The parked thread's loop: waits for a task, runs it, reports its end,
  // parks again, until told to stop.
  void serve(Slot& slot);

  std::mutex mutex;                          // guards idle and the slot list
  std::vector<Slot*> idle;                   // parked threads, last parked at the back
  std::vector<std::unique_ptr<Slot>> slots;  // every thread ever created
};

}  // namespace mulvex

#endif
