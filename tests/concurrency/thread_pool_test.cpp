// Tests of ThreadPool: concurrency limited to the thread count, order of a
// one-thread pool, draining destruction, and a failed start that still joins
// the workers already running.
#include "concurrency/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "wait_helpers.h"

namespace mulvex {
namespace {

using test::completes;
using test::kGenerousTimeout;
using test::kShortWait;

// Spins (sleeping) until `condition` holds or the generous timeout passes.
template <class Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadPool, RunsAtMostThreadCountJobsAtOnce) {
  for (size_t threads : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    std::atomic<size_t> started{0};
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    auto finished = std::async(std::launch::async, [&] {
      ThreadPool pool(threads);
      for (size_t i = 0; i <= threads; ++i) {
        pool.submit([&started, open] {
          started.fetch_add(1);
          open.wait();
        });
      }
    });
    EXPECT_TRUE(eventually([&] { return started.load() == threads; }));
    std::this_thread::sleep_for(kShortWait);
    EXPECT_EQ(started.load(), threads) << "job " << threads + 1 << " started early";
    gate.set_value();
    ASSERT_TRUE(completes(finished));
    EXPECT_EQ(started.load(), threads + 1);
  }
}

TEST(ThreadPool, OneThreadRunsJobsStrictlyInOrder) {
  std::vector<int> order;
  std::atomic<int> active{0};
  std::atomic<int> mostActive{0};
  {
    ThreadPool pool(1);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&, i] {
        int now = active.fetch_add(1) + 1;
        if (now > mostActive.load()) mostActive.store(now);
        order.push_back(i);
        active.fetch_sub(1);
      });
    }
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostActive.load(), 1);
}

TEST(ThreadPool, DestructionRunsEveryQueuedJob) {
  struct Case {
    size_t threads;
    int jobs;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 100}, Case{4, 0}, Case{8, 1000}}) {
    SCOPED_TRACE(c.threads);
    std::atomic<int> ran{0};
    auto done = std::async(std::launch::async, [&] {
      ThreadPool pool(c.threads);
      for (int i = 0; i < c.jobs; ++i) pool.submit([&ran] { ran.fetch_add(1); });
    });
    ASSERT_TRUE(completes(done));
    EXPECT_EQ(ran.load(), c.jobs);
  }
}

TEST(ThreadPool, ZeroThreadsStartsNone) {
  auto done = std::async(std::launch::async, [] { ThreadPool pool(0); });
  EXPECT_TRUE(completes(done));
}

// A job's captured state is released by its worker, before the pool is gone.
TEST(ThreadPool, ReleasesWhatJobsCaptured) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    ThreadPool pool(2);
    for (int i = 0; i < 10; ++i) pool.submit([token] { EXPECT_NE(token, nullptr); });
    token.reset();
  }
  EXPECT_TRUE(watch.expired());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MULVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MULVEX_SANITIZED 1
#endif
#endif

// With the address space capped, thread stacks soon cannot be mapped: the
// constructor must join the workers it did start and let std::system_error
// out, instead of ending the process through a joinable std::thread.
// Sanitizers reserve huge address ranges, so this runs only in plain builds.
TEST(ThreadPoolDeathTest, FailedStartJoinsTheStartedWorkers) {
#ifdef MULVEX_SANITIZED
  GTEST_SKIP() << "address-space limits do not mix with sanitizers";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // Without the join, unwinding can block forever destroying a condition
    // variable that workers still wait on: the alarm turns that into a failure.
    alarm(10);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) std::_Exit(3);
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    rlimit capped{limit, limit};
    if (setrlimit(RLIMIT_AS, &capped) != 0) std::_Exit(3);
    try {
      ThreadPool pool(100000);
    } catch (const std::system_error&) {
      std::_Exit(0);
    } catch (...) {
      std::_Exit(4);
    }
    std::_Exit(2);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace mulvex
