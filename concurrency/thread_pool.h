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
// input of one frame keeps one worker busy, not one per core. Workers run
// on small stacks (thread_start.h).
//
// A pool may serve many batches of jobs (the inputs of a run) one after
// another: waitIdle() returns once every job submitted so far has returned
// and released what it captured, so the owner knows that a batch has ended
// without ending the threads.
#ifndef MULVEX_CONCURRENCY_THREAD_POOL_H
#define MULVEX_CONCURRENCY_THREAD_POOL_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "concurrency/work_queue.h"

namespace mulvex {

// A callable of no arguments that owns what it captured. Its captured state
// is released by its worker right after it has run (before the job counts
// as completed), so that release must not use the pool.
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
  // throws std::length_error.
  explicit ThreadPool(size_t threadCount, Start start = Start::AllAtOnce);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The owning thread. Queues the job; never waits for a worker. With
  // OnDemand, first starts one more worker when every started one still has
  // an unfinished job and the limit allows; a thread that cannot be started
  // then is not an error (the workers already running take the job later).
  void submit(Job job);

  // The owning thread. Workers started so far.
  size_t startedCount() const { return workers.size(); }

  // Any thread but the pool's workers, after every submit it waits for has
  // returned (a submit made on another thread must happen before, e.g. by
  // that thread's own job having completed). Returns once every job
  // submitted has returned and its captured state has been released.
  void waitIdle();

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

  std::vector<pthread_t> workers;  // in the order they were started
  WorkQueue<Job> jobs;             // unbounded
  const size_t limit;              // most workers ever started
  const bool onDemand;             // submit may start workers
  std::atomic<size_t> submitted{0};  // written by the submitting thread only
  std::atomic<size_t> completed{0};  // raised under idleMutex
  std::mutex idleMutex;              // guards the raising of completed
  std::condition_variable idle;      // waitIdle waits here
};

}  // namespace mulvex

#endif
