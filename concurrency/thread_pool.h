// thread_pool.h - a fixed set of worker threads running jobs in the order
// they were submitted.
//
// The workers take jobs from one unbounded WorkQueue. There is no other
// control: destruction finishes the queue, lets the workers run every job
// already queued and joins them. The pool catches nothing, so jobs report
// their failures through the ErrorSlot and return normally; an exception
// leaving a job ends the process.
//
// A pool started on demand begins with one worker and adds one only when a
// submitted job would otherwise wait for a busy worker, up to its limit: an
// input of one frame costs one thread, not one per core. Workers run on
// small stacks (thread_start.h). A pool given a ThreadCache takes its
// workers from there instead of creating threads; its destruction then
// waits until each worker's loop has returned (every job has run), and the
// bare threads go back to the cache.
#ifndef MULVEX_CONCURRENCY_THREAD_POOL_H
#define MULVEX_CONCURRENCY_THREAD_POOL_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "concurrency/thread_cache.h"
#include "concurrency/work_queue.h"

namespace mulvex {

// A callable of no arguments that owns what it captured. Its captured state
// is released by the worker when it pops its next job (under the job queue's
// mutex) or ends, so that release must not use the pool.
using Job = std::function<void()>;

class ThreadPool {
 public:
  // How the workers are started.
  enum class Start {
    AllAtOnce,  // every worker by the constructor
    OnDemand,   // one by the constructor, the others by submit when needed
  };

  // Prepares threadCount workers (0 starts none; jobs would then never run)
  // and starts all of them, or with OnDemand the first. If a thread cannot
  // be started here, the workers already running are finished and joined,
  // then the std::system_error propagates. A count beyond the list's maximum
  // throws std::length_error. With a cache, workers are leased from it (it
  // must outlive the pool).
  explicit ThreadPool(size_t threadCount, Start start = Start::AllAtOnce,
                      ThreadCache* cache = nullptr);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The owning thread. Queues the job; never waits for a worker. With
  // OnDemand, first starts one more worker when every started one still has
  // an unfinished job and the limit allows; a thread that cannot be started
  // then is not an error (the workers already running take the job later).
  void submit(Job job);

  // The owning thread. Workers started so far.
  size_t startedCount() const { return workers.size() + leases.size(); }

  // The owning thread, never one of the pool's workers. Returns once every
  // job submitted has run and every worker has ended.
  ~ThreadPool();

 private:
  // Starts one worker; throws std::system_error when the thread cannot be
  // created.
  void startWorker();

  // The loop each worker runs until the job queue is finished and empty.
  void runWorker();

  // Finishes the job queue and joins every started worker, in start order.
  void finishAndJoin();

  std::vector<pthread_t> workers;             // own threads, in start order
  std::vector<ThreadCache::Lease> leases;     // or threads of the cache
  WorkQueue<Job> jobs;                        // unbounded
  ThreadCache* const cache;                   // null: the pool's own threads
  const size_t limit;                         // most workers ever started
  const bool onDemand;                        // submit may start workers
  size_t submitted = 0;                       // jobs submitted; the owning thread only
  std::atomic<size_t> completed{0};           // jobs that have returned
};

}  // namespace mulvex

#endif
