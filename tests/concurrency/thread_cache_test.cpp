// Tests of pools that start workers on demand and lease them from a
// ThreadCache: as many workers as the jobs can use, threads reused from one
// pool to the next, and a pool that still ends with every one of its jobs.
// The stress case (many short-lived pools on one cache, from two owner
// threads at once, as the driver's writer and producer do) is also run
// under the thread sanitizer.
#include "concurrency/thread_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "concurrency/thread_pool.h"
#include "wait_helpers.h"

namespace mulvex {
namespace {

using test::completes;
using test::kShortWait;

// Jobs submitted one after another, each finished before the next, need one
// worker; jobs that wait for one another need one worker each.
TEST(ThreadPoolOnDemand, StartsAsManyWorkersAsTheJobsCanUse) {
  for (ThreadCache* cache : {static_cast<ThreadCache*>(nullptr), new ThreadCache}) {
    SCOPED_TRACE(cache == nullptr ? "own threads" : "cached threads");
    {
      ThreadPool pool(8, ThreadPool::Start::OnDemand, cache);
      EXPECT_EQ(pool.startedCount(), 1u);
      for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        pool.submit([&ran] { ran.set_value(); });
        ran.get_future().wait();
        // The job has returned its value; give its worker time to count it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_LE(pool.startedCount(), 2u);
    }
    {
      std::atomic<int> running{0};
      std::promise<void> gate;
      std::shared_future<void> open = gate.get_future().share();
      ThreadPool pool(8, ThreadPool::Start::OnDemand, cache);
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
    }
    delete cache;
  }
}

// Destroying a pool waits for every job it was given, also when its workers
// are leased and go back to the cache afterwards.
TEST(ThreadCache, PoolEndsOnlyAfterAllItsJobs) {
  ThreadCache cache;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> done{0};
    {
      ThreadPool pool(3, ThreadPool::Start::OnDemand, &cache);
      for (int i = 0; i < 6; ++i) {
        pool.submit([&done] {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          done.fetch_add(1);
        });
      }
    }
    EXPECT_EQ(done.load(), 6);
  }
  // Never more threads than were busy at once: three workers.
  EXPECT_LE(cache.threadCount(), 3u);
}

// Many inputs in a row, as in a run over a tree of small files: per input a
// worker pool and a one-thread producer pool, the producer submitting the
// workers' jobs. Threads are reused, every job runs once, and what a job
// wrote is seen by the owner once the pools are gone.
TEST(ThreadCache, ManyShortPoolsReuseTheirThreads) {
  ThreadCache cache;
  const int inputs = 300;
  for (int input = 0; input < inputs; ++input) {
    std::vector<int> results(input % 5 + 1, 0);
    {
      ThreadPool workers(4, ThreadPool::Start::OnDemand, &cache);
      ThreadPool producer(1, ThreadPool::Start::AllAtOnce, &cache);
      producer.submit([&workers, &results, input] {
        for (size_t i = 0; i < results.size(); ++i) {
          workers.submit([&results, i, input] { results[i] = input + static_cast<int>(i); });
        }
      });
    }
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_EQ(results[i], input + static_cast<int>(i)) << "input " << input;
    }
  }
  EXPECT_LE(cache.threadCount(), 5u);
}

// Two owners lease from one cache at the same time.
TEST(ThreadCache, TwoOwnersAtOnce) {
  ThreadCache cache;
  auto owner = [&cache] {
    int total = 0;
    for (int round = 0; round < 200; ++round) {
      std::atomic<int> ran{0};
      {
        ThreadPool pool(2, ThreadPool::Start::OnDemand, &cache);
        for (int i = 0; i < 3; ++i) pool.submit([&ran] { ran.fetch_add(1); });
      }
      total += ran.load();
    }
    return total;
  };
  auto first = std::async(std::launch::async, owner);
  auto second = std::async(std::launch::async, owner);
  ASSERT_TRUE(completes(first));
  ASSERT_TRUE(completes(second));
  EXPECT_EQ(first.get(), 600);
  EXPECT_EQ(second.get(), 600);
  EXPECT_LE(cache.threadCount(), 4u);
}

// A lease runs its task and can be waited for more than once; a cache that
// never ran anything has no thread.
TEST(ThreadCache, LeaseWaitsForItsTask) {
  ThreadCache cache;
  EXPECT_EQ(cache.threadCount(), 0u);
  std::atomic<bool> ran{false};
  {
    ThreadCache::Lease lease = cache.run([&ran] {
      std::this_thread::sleep_for(kShortWait);
      ran.store(true);
    });
    lease.wait();
    EXPECT_TRUE(ran.load());
    lease.wait();
  }
  ThreadCache::Lease again = cache.run([] {});
  again.wait();
  EXPECT_EQ(cache.threadCount(), 1u);
}

}  // namespace
}  // namespace mulvex
