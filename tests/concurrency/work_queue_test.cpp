// Tests of WorkQueue: each operation in the open and the finished state, the
// blocking rules with their releases, and many producers and consumers on one
// bounded queue.
#include "concurrency/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "wait_helpers.h"

namespace mulvex {
namespace {

using test::allStillBlocked;
using test::completes;
using test::stillBlocked;

// Calls that should block run in std::async, and each test watches their futures: the call must
// still be waiting after a short pause, then the test makes the releasing call, and the future
// must become ready within the timeout. What the queue holds is checked by popping until pop
// returns false. Such a loop ends only once finish has been called, because pop on an empty open
// queue waits. Items pushed before finish stay poppable after it, so the order of push, finish and
// drain matters throughout.
TEST(WorkQueue, DeliversInPushOrderThenReportsTheEnd) {
  WorkQueue<int> queue;
  for (int i = 0; i < 5; ++i) queue.push(i);
  queue.finish();
  int slot = -1;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue.pop(slot));
    EXPECT_EQ(slot, i);
  }
  // No pushed item has this value, so a failed pop that wrote a default 0 or repeated the last
  // item, 4, would show.
  slot = 42;
  EXPECT_FALSE(queue.pop(slot));
  EXPECT_EQ(slot, 42) << "a failed pop must leave the slot untouched";
  // The end is permanent: another pop must return false again rather than wait.
  EXPECT_FALSE(queue.pop(slot));
}

TEST(WorkQueue, PushAfterFinishIsDropped) {
  WorkQueue<std::string> queue;
  queue.push("before");
  queue.finish();
  // The late push returns normally and reports nothing; only the second pop, which finds no item,
  // shows that it was dropped.
  queue.push("after");
  std::string slot;
  ASSERT_TRUE(queue.pop(slot));
  EXPECT_EQ(slot, "before");
  EXPECT_FALSE(queue.pop(slot));
  EXPECT_EQ(slot, "before");
}

TEST(WorkQueue, MovesItemsWithoutCopying) {
  // unique_ptr cannot be copied, so this compiles only if push and pop move. The bound of 1 leaves
  // room for the single push, which has no consumer yet.
  WorkQueue<std::unique_ptr<int>> queue(1);
  queue.push(std::make_unique<int>(7));
  // The slot already owns another int, so the pop has to replace a held value and not just fill an
  // empty pointer.
  std::unique_ptr<int> slot = std::make_unique<int>(1);
  ASSERT_TRUE(queue.pop(slot));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, 7);
}

TEST(WorkQueue, AwaitFinishDoesNotWaitForTheDrain) {
  WorkQueue<int> queue;
  // This item stays queued until the last pop, so the waiter's return cannot depend on the queue
  // being empty.
  queue.push(1);
  auto waiter = std::async(std::launch::async, [&] { queue.awaitFinish(); });
  EXPECT_TRUE(stillBlocked(waiter));
  queue.finish();
  ASSERT_TRUE(completes(waiter));
  queue.awaitFinish();  // returns at once on a finished queue
  int slot = 0;
  EXPECT_TRUE(queue.pop(slot)) << "the item is still queued";
  EXPECT_EQ(slot, 1);
}

TEST(WorkQueue, PopWaitsForAPushOrTheFinish) {
  struct Case {
    const char* name;
    bool release_by_push;  // otherwise by finish
  };
  for (const Case& c : {Case{"push", true}, Case{"finish", false}}) {
    SCOPED_TRACE(c.name);
    WorkQueue<int> queue;
    int slot = -1;
    auto popper = std::async(std::launch::async, [&] { return queue.pop(slot); });
    EXPECT_TRUE(stillBlocked(popper));
    if (c.release_by_push) {
      queue.push(9);
    } else {
      queue.finish();
    }
    ASSERT_TRUE(completes(popper));
    EXPECT_EQ(popper.get(), c.release_by_push);
    // The popper's task has ended by now, so reading the slot it wrote is no race. A release by
    // finish must leave the initial -1.
    EXPECT_EQ(slot, c.release_by_push ? 9 : -1);
    // In the finish case this is a second finish, which the queue has to accept.
    queue.finish();
  }
}

// With a bound of N and no consumer, N pushes complete and push N+1 blocks
// until one of the releases.
TEST(WorkQueue, PushOnAFullQueueWaitsForARelease) {
  // Pop makes room, Finish ends the queue, Unbound sets bound 0, which means no limit, and
  // RaiseBound adds one place.
  enum class Release { Pop, Finish, Unbound, RaiseBound };
  struct Case {
    const char* name;
    size_t bound;
    Release release;
    bool enqueued;  // whether the blocked item ends up in the queue
  };
  const Case cases[] = {
      {"pop, bound 1", 1, Release::Pop, true},
      {"pop, bound 3", 3, Release::Pop, true},
      {"finish", 2, Release::Finish, false},
      {"setBound(0)", 2, Release::Unbound, true},
      {"setBound(bound + 1)", 2, Release::RaiseBound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkQueue<int> queue(c.bound);
    // Pushes 0 to bound - 1 from this thread; none may block, as the queue becomes full only with
    // the last one.
    for (size_t i = 0; i < c.bound; ++i) queue.push(static_cast<int>(i));
    auto pusher = std::async(std::launch::async, [&] { queue.push(100); });
    EXPECT_TRUE(stillBlocked(pusher));
    // Counts the items the release itself took out, so that the expected remainder starts after
    // them.
    size_t popped = 0;
    int slot = -1;
    switch (c.release) {
      case Release::Pop:
        ASSERT_TRUE(queue.pop(slot));
        EXPECT_EQ(slot, 0);
        popped = 1;
        break;
      case Release::Finish:
        queue.finish();
        break;
      case Release::Unbound:
        queue.setBound(0);
        break;
      case Release::RaiseBound:
        queue.setBound(c.bound + 1);
        break;
    }
    ASSERT_TRUE(completes(pusher));
    // Must come after the pusher has completed, or 100 could be dropped; it also lets the drain
    // below end.
    queue.finish();
    std::vector<int> rest;
    while (queue.pop(slot)) rest.push_back(slot);
    std::vector<int> expected;
    // With bound 3 and a pop, popped is 1 and the list is 1, 2, 100. With bound 2 and finish it is
    // 0, 1.
    for (size_t i = popped; i < c.bound; ++i) expected.push_back(static_cast<int>(i));
    if (c.enqueued) expected.push_back(100);
    EXPECT_EQ(rest, expected);
  }
}

TEST(WorkQueue, FinishReleasesEveryKindOfWaiter) {
  WorkQueue<int> full(1);
  // One item fills this queue, so pushes to it block, while pops and awaitFinish block on the
  // other, empty queue.
  full.push(0);
  WorkQueue<int> empty;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { full.push(1); }));
    waiters.push_back(std::async(std::launch::async, [&] {
      int slot;
      EXPECT_FALSE(empty.pop(slot));
    }));
    waiters.push_back(std::async(std::launch::async, [&] { empty.awaitFinish(); }));
  }
  EXPECT_TRUE(allStillBlocked(waiters));
  full.finish();
  // Three poppers and three awaitFinish callers wait on this one queue, so waking a single thread
  // would not be enough.
  empty.finish();
  for (auto& waiter : waiters) ASSERT_TRUE(completes(waiter));
  int slot;
  ASSERT_TRUE(full.pop(slot));
  EXPECT_EQ(slot, 0);
  EXPECT_FALSE(full.pop(slot)) << "pushers released by finish enqueue nothing";
}

TEST(WorkQueue, UnboundingReleasesEveryBlockedPusher) {
  WorkQueue<int> queue(1);
  queue.push(0);
  std::vector<std::future<void>> pushers;
  for (int i = 1; i <= 4; ++i) {
    // i is captured by value because the loop changes it while the tasks run.
    pushers.push_back(std::async(std::launch::async, [&queue, i] { queue.push(i); }));
  }
  EXPECT_TRUE(allStillBlocked(pushers));
  queue.setBound(0);
  for (auto& pusher : pushers) ASSERT_TRUE(completes(pusher));
  queue.finish();
  std::vector<int> items;
  int slot;
  while (queue.pop(slot)) items.push_back(slot);
  // The blocked pushers may get in in any order, so only the set of items is compared.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkQueue, LoweringTheBoundRemovesNothing) {
  WorkQueue<int> queue;
  for (int i = 0; i < 4; ++i) queue.push(i);
  queue.setBound(2);
  auto pusher = std::async(std::launch::async, [&] { queue.push(4); });
  int slot;
  // The push waits at 4 and 3 items, over the bound, and at 2, equal to it. The third pop leaves
  // 1, so item 4 enters behind item 3.
  for (int expected = 0; expected < 2; ++expected) {
    EXPECT_TRUE(stillBlocked(pusher)) << "with " << 4 - expected << " items";
    ASSERT_TRUE(queue.pop(slot));
    EXPECT_EQ(slot, expected);
  }
  // Two items remain, still at the bound; one more pop makes room.
  EXPECT_TRUE(stillBlocked(pusher));
  ASSERT_TRUE(queue.pop(slot));
  ASSERT_TRUE(completes(pusher));
  queue.finish();
  std::vector<int> rest;
  while (queue.pop(slot)) rest.push_back(slot);
  EXPECT_EQ(rest, (std::vector<int>{3, 4}));
}

// Several producers and consumers on one small bounded queue: every item
// arrives exactly once, and each producer's items arrive in its order.
TEST(WorkQueue, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  // A bound below the number of producers lets pushes meet a full queue often.
  WorkQueue<int> queue(3);
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer writes only to its own vector, so no lock is needed. The outer vector has its
    // full size beforehand, which keeps the references valid.
    consumers.emplace_back([&queue, &mine = received[c]] {
      int slot;
      while (queue.pop(slot)) mine.push_back(slot);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
    });
  }
  for (auto& producer : producers) producer.join();
  // Only after every producer has joined, since later pushes would be dropped. The consumers then
  // drain the rest and leave their loops.
  queue.finish();
  for (auto& consumer : consumers) consumer.join();

  std::vector<int> all;
  for (const auto& mine : received) {
    // Order is checked within one consumer's list, because the order between pops of different
    // consumers is not recorded. -1 lies below every item, including 0.
    std::vector<int> lastOf(kProducers, -1);
    for (int item : mine) {
      // Items are p * 5000 + i, so they are unique and name their producer: item 10007 is number 7
      // of producer 2.
      int producer = item / kPerProducer;
      EXPECT_GT(item, lastOf[producer]) << "items of one producer out of order";
      lastOf[producer] = item;
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kProducers * kPerProducer});
  // The size alone would let one lost and one duplicated item cancel out; comparing each value
  // with its index rules that out.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace mulvex
