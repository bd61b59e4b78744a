// Tests of StreamPool with a counting factory and disposer: last-in,
// first-out reuse, growth only when everything is handed out, forgotten
// factory failures, and disposal of each idle object exactly once.
#include "state/stream_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mulvex {
namespace {

struct Object {
  int id;
};

// Counts what the pool asks for. `failNext` makes the next factory calls
// return null.
struct Counter {
  std::mutex mutex;
  int created = 0;
  int failNext = 0;
  int factoryCalls = 0;
  std::vector<int> disposed;  // ids, in disposal order

  StreamPool<Object>::Factory factory() {
    return [this]() -> Object* {
      std::lock_guard lock(mutex);
      ++factoryCalls;
      if (failNext > 0) {
        --failNext;
        return nullptr;
      }
      return new Object{++created};
    };
  }
  StreamPool<Object>::Disposer disposer() {
    return [this](Object* object) {
      std::lock_guard lock(mutex);
      disposed.push_back(object->id);
      delete object;
    };
  }
};

TEST(StreamPool, ReusesTheLastReturnedObjectFirst) {
  Counter counter;
  {
    StreamPool<Object> pool(counter.factory(), counter.disposer());
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a.get()->id, 1);
    EXPECT_EQ(b.get()->id, 2);
    EXPECT_EQ(c.get()->id, 3);
    b.reset();
    c.reset();
    a.reset();
    EXPECT_FALSE(a);
    // Idle now holds 2, 3, 1 in the order of return; the last comes first.
    auto first = pool.acquire();
    auto second = pool.acquire();
    auto third = pool.acquire();
    EXPECT_EQ(first.get()->id, 1);
    EXPECT_EQ(second.get()->id, 3);
    EXPECT_EQ(third.get()->id, 2);
    EXPECT_EQ(counter.created, 3);
    // Returned in this order, they are disposed of in this order.
    third.reset();
    first.reset();
    second.reset();
  }
  EXPECT_EQ(counter.disposed, (std::vector<int>{2, 1, 3}));
}

TEST(StreamPool, GrowsOnlyWhenEveryObjectIsHandedOut) {
  Counter counter;
  {
    StreamPool<Object> pool(counter.factory(), counter.disposer());
    for (int i = 0; i < 5; ++i) {
      auto handle = pool.acquire();
      EXPECT_EQ(handle.get()->id, 1);
    }
    EXPECT_EQ(counter.created, 1);
    {
      auto one = pool.acquire();
      auto two = pool.acquire();
      EXPECT_EQ(counter.created, 2);
    }
    auto again = pool.acquire();
    EXPECT_EQ(counter.created, 2);
  }
  EXPECT_EQ(counter.disposed.size(), 2u);
}

TEST(StreamPool, FactoryFailureIsNotRemembered) {
  Counter counter;
  counter.failNext = 2;
  {
    StreamPool<Object> pool(counter.factory(), counter.disposer());
    {
      auto failed = pool.acquire();
      EXPECT_FALSE(failed);
      EXPECT_EQ(failed.get(), nullptr);
    }
    // The null handle returned nothing: the pool is still empty.
    EXPECT_FALSE(pool.acquire());
    auto handle = pool.acquire();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle.get()->id, 1);
    EXPECT_EQ(counter.factoryCalls, 3);
  }
  EXPECT_EQ(counter.disposed, (std::vector<int>{1}));
}

TEST(StreamPool, UnusedPoolDisposesOfNothing) {
  Counter counter;
  { StreamPool<Object> pool(counter.factory(), counter.disposer()); }
  EXPECT_EQ(counter.factoryCalls, 0);
  EXPECT_TRUE(counter.disposed.empty());
}

TEST(StreamPool, MovedHandlesGiveTheirObjectBackOnce) {
  Counter counter;
  {
    StreamPool<Object> pool(counter.factory(), counter.disposer());
    auto a = pool.acquire();
    auto b = pool.acquire();
    StreamPool<Object>::Handle moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get()->id, 1);
    moved = std::move(b);  // gives object 1 back
    EXPECT_EQ(moved.get()->id, 2);
    auto reused = pool.acquire();
    EXPECT_EQ(reused.get()->id, 1);
    EXPECT_EQ(counter.created, 2);
  }
  std::multiset<int> disposed(counter.disposed.begin(), counter.disposed.end());
  EXPECT_EQ(disposed, (std::multiset<int>{1, 2}));
}

// Many threads acquire and return at once: never more objects than threads,
// no object held by two threads at once, each disposed of exactly once.
TEST(StreamPool, ConcurrentUseCreatesAtMostOnePerThread) {
  constexpr int kThreads = 8;
  Counter counter;
  std::vector<std::atomic<int>> holders(kThreads + 1);
  {
    StreamPool<Object> pool(counter.factory(), counter.disposer());
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) {
          auto handle = pool.acquire();
          ASSERT_TRUE(handle);
          int id = handle.get()->id;
          ASSERT_LE(id, kThreads);
          EXPECT_EQ(holders[id].fetch_add(1), 0) << "object " << id << " handed out twice";
          holders[id].fetch_sub(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_LE(counter.created, kThreads);
  std::multiset<int> disposed(counter.disposed.begin(), counter.disposed.end());
  std::multiset<int> expected;
  for (int id = 1; id <= counter.created; ++id) expected.insert(id);
  EXPECT_EQ(disposed, expected);
}

}  // namespace
}  // namespace mulvex
