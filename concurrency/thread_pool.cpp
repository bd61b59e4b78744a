// thread_pool.cpp - worker start-up, the worker loop, the wait for an idle
// pool and the draining shutdown of ThreadPool.
#include "concurrency/thread_pool.h"

#include <new>
#include <system_error>

#include "concurrency/thread_start.h"

namespace mulvex {

ThreadPool::ThreadPool(size_t threadCount, Start start)
    : limit(threadCount), onDemand(start == Start::OnDemand) {
  workers.reserve(threadCount);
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
  const size_t count = submitted.load(std::memory_order_relaxed) + 1;
  submitted.store(count, std::memory_order_relaxed);
  // completed may lag behind, which can only start a worker too many,
  // never leave a job waiting while the limit allows another worker.
  if (onDemand && workers.size() < limit &&
      count - completed.load(std::memory_order_acquire) > workers.size()) {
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

void ThreadPool::waitIdle() {
  std::unique_lock lock(idleMutex);
  while (completed.load(std::memory_order_acquire) != submitted.load(std::memory_order_acquire)) {
    idle.wait(lock);
  }
}

void ThreadPool::startWorker() {
  // Room was reserved for the limit, so the push cannot throw.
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
}

// A job's captured state goes right after it has run: a pool that serves
// one input after another must not keep the last job of an input (and the
// queues it holds) alive into the next. An empty Job would throw
// std::bad_function_call here and end the process, as any escaping
// exception does.
void ThreadPool::runWorker() {
  Job job;
  while (jobs.pop(job)) {
    job();
    job = nullptr;
    {
      std::lock_guard lock(idleMutex);
      completed.fetch_add(1, std::memory_order_release);
    }
    idle.notify_all();
  }
}

}  // namespace mulvex
