// Tests of pools that start workers on demand and serve one batch of jobs
// after another, as the run's pools serve its inputs: as many workers as
// the jobs can use, and waitIdle() as the barrier that ends a batch (every
// job returned, what it captured released). The stress case, hundreds of
// batches through a producer pool that feeds a worker pool, also runs
// under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "concurrency/thread_pool.h"
#include "wait_helpers.h"

namespace mulvex {
namespace {

using test::completes;

// Jobs submitted one after another, each finished before the next, need one
// worker; jobs that wait for one another need one worker each.
TEST(ThreadPoolOnDemand, StartsAsManyWorkersAsTheJobsCanUse) {
  {
    ThreadPool pool(8, ThreadPool::Start::OnDemand);
    EXPECT_EQ(pool.startedCount(), 1u);
    for (int i = 0; i < 20; ++i) {
      pool.submit([] {});
      pool.waitIdle();
    }
    EXPECT_EQ(pool.startedCount(), 1u);
  }
  std::atomic<int> running{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  ThreadPool pool(8, ThreadPool::Start::OnDemand);
  for (int i = 0; i < 4; ++i) {
    pool.submit([&running, open] {
      running.fetch_add(1);
      open.wait();
    });
  }
  // All four must run at once to get past the gate: four workers.
  const auto deadline = std::chrono::steady_clock::now() + test::kGenerousTimeout;
  while (running.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(running.load(), 4);
  EXPECT_EQ(pool.startedCount(), 4u);
  gate.set_value();
  pool.waitIdle();
}

// waitIdle returns only after every job has returned and released what it
// captured; a pool without jobs is idle at once.
TEST(ThreadPoolBatches, WaitIdleEndsABatch) {
  ThreadPool pool(3, ThreadPool::Start::OnDemand);
  pool.waitIdle();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    auto token = std::make_shared<int>(round);
    std::weak_ptr<int> watch = token;
    for (int i = 0; i < 6; ++i) {
      pool.submit([&done, token] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
      });
    }
    token.reset();
    pool.waitIdle();
    EXPECT_EQ(done.load(), 6);
    EXPECT_TRUE(watch.expired()) << "a job's captured state outlived its batch";
  }
  EXPECT_LE(pool.startedCount(), 3u);
}

// Hundreds of batches as in a run over a tree of small files: per batch a
// producer job that submits the workers' jobs; the barrier is the producer
// pool's waitIdle, then the workers'. What a job wrote is seen by the owner
// after the barrier, and the threads are the same all along.
TEST(ThreadPoolBatches, ManyInputsThroughAProducerAndWorkers) {
  ThreadPool workers(4, ThreadPool::Start::OnDemand);
  ThreadPool producer(1);
  for (int input = 0; input < 400; ++input) {
    std::vector<int> results(input % 5 + 1, 0);
    producer.submit([&workers, &results, input] {
      for (size_t i = 0; i < results.size(); ++i) {
        workers.submit([&results, i, input] { results[i] = input + static_cast<int>(i); });
      }
    });
    producer.waitIdle();
    workers.waitIdle();
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_EQ(results[i], input + static_cast<int>(i)) << "input " << input;
    }
  }
  EXPECT_LE(workers.startedCount(), 4u);
  EXPECT_EQ(producer.startedCount(), 1u);
}

// Destroying a pool after batches still runs what was queued last.
TEST(ThreadPoolBatches, DestructionAfterBatchesRunsTheRest) {
  std::atomic<int> ran{0};
  auto done = std::async(std::launch::async, [&ran] {
    ThreadPool pool(2, ThreadPool::Start::OnDemand);
    for (int i = 0; i < 10; ++i) pool.submit([&ran] { ran.fetch_add(1); });
    pool.waitIdle();
    for (int i = 0; i < 10; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  });
  ASSERT_TRUE(completes(done));
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace mulvex
