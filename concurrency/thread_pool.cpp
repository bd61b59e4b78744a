// thread_pool.cpp - worker start-up, the worker loop and the draining
// shutdown of ThreadPool.
#include "concurrency/thread_pool.h"

#include <new>
#include <system_error>

#include "concurrency/thread_start.h"

namespace mulvex {

ThreadPool::ThreadPool(size_t threadCount, Start start, ThreadCache* cache)
    : cache(cache), limit(threadCount), onDemand(start == Start::OnDemand) {
  if (cache != nullptr) {
    leases.reserve(threadCount);
  } else {
    workers.reserve(threadCount);
  }
  const size_t initial = onDemand && threadCount > 0 ? 1 : threadCount;
  try {
    for (size_t i = 0; i < initial; ++i) startWorker();
  } catch (...) {
    // A worker left running would use the pool after it is gone, so the
    // workers that did start are stopped and joined before the error leaves.
    finishAndJoin();
    throw;
  }
}

ThreadPool::~ThreadPool() { finishAndJoin(); }

void ThreadPool::submit(Job job) {
  ++submitted;
  // completed may lag behind, which can only start a worker too many,
  // never leave a job waiting while the limit allows another worker.
  if (onDemand && startedCount() < limit &&
      submitted - completed.load(std::memory_order_acquire) > startedCount()) {
    try {
      startWorker();
    } catch (const std::system_error&) {
      // At least the first worker runs: the job waits for it instead.
    } catch (const std::bad_alloc&) {
      // Likewise.
    }
  }
  jobs.push(std::move(job));
}

void ThreadPool::startWorker() {
  if (cache != nullptr) {
    // Room was reserved for the limit, so the push cannot throw.
    leases.push_back(cache->run([this] { runWorker(); }));
    return;
  }
  workers.push_back(startThread(
      [](void* pool) -> void* {
        static_cast<ThreadPool*>(pool)->runWorker();
        return nullptr;
      },
      this));
}

void ThreadPool::finishAndJoin() {
  jobs.finish();
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
  workers.clear();
  for (ThreadCache::Lease& lease : leases) lease.wait();
  leases.clear();
}

// The slot keeps the last job until the next pop, which releases it under
// the queue's mutex; an empty Job would throw std::bad_function_call here and
// end the process, as any escaping exception does.
void ThreadPool::runWorker() {
  Job job;
  while (jobs.pop(job)) {
    job();
    completed.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace mulvex
