// thread_pool.h - a fixed set of worker threads running jobs in the order
// they were submitted.
//
// The workers take jobs from one unbounded WorkQueue. There is no other
// control: destruction finishes the queue, lets the workers run every job
// already queued and joins them. The pool catches nothing, so jobs report
// their failures through the ErrorSlot and return normally; an exception
// leaving a job ends the process.
#ifndef MULVEX_CONCURRENCY_THREAD_POOL_H
#define MULVEX_CONCURRENCY_THREAD_POOL_H

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "concurrency/work_queue.h"

namespace mulvex {

// A callable of no arguments that owns what it captured. Its captured state
// is released by the worker when it pops its next job (under the job queue's
// mutex) or ends, so that release must not use the pool.
using Job = std::function<void()>;

class ThreadPool {
 public:
  // Starts threadCount workers (0 starts none; jobs would then never run).
  // If a thread cannot be started, the workers already running are finished
  // and joined, then the std::system_error propagates. A count beyond the
  // list's maximum throws std::length_error.
  explicit ThreadPool(size_t threadCount);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The owning thread. Queues the job; never waits for a worker.
  void submit(Job job) { jobs.push(std::move(job)); }

  // The owning thread, never one of the pool's workers. Returns once every
  // job submitted has run and every worker has ended.
  ~ThreadPool();

 private:
  // The loop each worker runs until the job queue is finished and empty.
  void runWorker();

  // Finishes the job queue and joins every started worker, in start order.
  void finishAndJoin();

  std::vector<std::thread> workers;  // in the order they were started
  WorkQueue<Job> jobs;               // unbounded
};

}  // namespace mulvex

#endif
