// thread_pool.cpp - worker start-up, the worker loop and the draining
// shutdown of ThreadPool.
#include "concurrency/thread_pool.h"

namespace mulvex {

ThreadPool::ThreadPool(size_t threadCount) {
  workers.reserve(threadCount);
  try {
    for (size_t i = 0; i < threadCount; ++i) workers.emplace_back([this] { runWorker(); });
  } catch (...) {
    // A std::thread still joinable at destruction ends the process, so the
    // workers that did start are stopped and joined before the error leaves.
    finishAndJoin();
    throw;
  }
}

ThreadPool::~ThreadPool() { finishAndJoin(); }

void ThreadPool::finishAndJoin() {
  jobs.finish();
  for (std::thread& worker : workers) worker.join();
}

// The slot keeps the last job until the next pop, which releases it under
// the queue's mutex; an empty Job would throw std::bad_function_call here and
// end the process, as any escaping exception does.
void ThreadPool::runWorker() {
  Job job;
  while (jobs.pop(job)) job();
}

}  // namespace mulvex
