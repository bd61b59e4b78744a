// Tests of BufferWorkQueue: the running byte total, empty Buffers, and a
// bound that counts Buffers rather than bytes.
#include "concurrency/buffer_work_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "wait_helpers.h"

namespace mulvex {
namespace {

using test::completes;
using test::stillBlocked;

// Buffers of known sizes go through a shared queue, and byteCount() is compared with the bytes
// pushed but not yet popped. Calls expected to block run on their own threads through std::async,
// so that stillBlocked and completes can observe them from the test thread. Finishing a queue
// releases awaitFinish, while Buffers already queued can still be popped before pop reports false.
TEST(BufferWorkQueue, TotalFollowsPushesAndPops) {
  auto queue = std::make_shared<BufferWorkQueue>();
  EXPECT_EQ(queue->byteCount(), 0u);
  queue->push(Buffer(5));
  queue->push(Buffer(0));
  queue->push(Buffer(7));
  // 5 + 0 + 7 = 12; the pops below then leave 7, 7 and 0, in the order pushed.
  EXPECT_EQ(queue->byteCount(), 12u);
  Buffer slot;
  ASSERT_TRUE(queue->pop(slot));
  EXPECT_EQ(slot.size(), 5u);
  EXPECT_EQ(queue->byteCount(), 7u);
  ASSERT_TRUE(queue->pop(slot));
  EXPECT_EQ(slot.size(), 0u) << "the empty Buffer is delivered in its turn";
  EXPECT_EQ(queue->byteCount(), 7u);
  ASSERT_TRUE(queue->pop(slot));
  EXPECT_EQ(slot.size(), 7u);
  EXPECT_EQ(queue->byteCount(), 0u);
  queue->finish();
  EXPECT_FALSE(queue->pop(slot));
  EXPECT_EQ(slot.size(), 7u) << "a failed pop leaves the slot untouched";
  EXPECT_EQ(queue->byteCount(), 0u);
}

// Several threads push; after the pushing side finishes, awaitFinish returns
// and the total counts every byte pushed.
TEST(BufferWorkQueue, TotalAfterFinishCountsEveryByte) {
  constexpr int kThreads = 4;
  auto queue = std::make_shared<BufferWorkQueue>();
  auto waiter = std::async(std::launch::async, [queue] { queue->awaitFinish(); });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // still running.
    pushers.emplace_back([queue, t] {
      for (size_t size = 0; size < 200; ++size) queue->push(Buffer(size + t));
    });
  }
  for (auto& pusher : pushers) pusher.join();
  // All pushes are done by now, so the waiter is held only by the missing finish().
  EXPECT_TRUE(stillBlocked(waiter));
  queue->finish();
  ASSERT_TRUE(completes(waiter));
  size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t contributes 19900 + 200t bytes, which makes 80800 over the four threads.
    for (size_t size = 0; size < 200; ++size) expected += size + t;
  }
  EXPECT_EQ(queue->byteCount(), expected);
  Buffer slot;
  size_t popped = 0;
  while (queue->pop(slot)) popped += slot.size();
  EXPECT_EQ(popped, expected);
  EXPECT_EQ(queue->byteCount(), 0u);
}

TEST(BufferWorkQueue, BoundCountsBuffersNotBytes) {
  constexpr size_t kBound = 64;
  // With size 0 the byte total stays 0, so only a count of Buffers can block the extra push.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 16}) {
    SCOPED_TRACE(size);
    auto queue = std::make_shared<BufferWorkQueue>();
    queue->setBound(kBound);
    for (size_t i = 0; i < kBound; ++i) queue->push(Buffer(size));
    auto pusher = std::async(std::launch::async, [&] { queue->push(Buffer(size)); });
    EXPECT_TRUE(stillBlocked(pusher));
    Buffer slot;
    ASSERT_TRUE(queue->pop(slot));
    // The total may be read only once the blocked push has completed; until then it could be one
    // Buffer short.
    ASSERT_TRUE(completes(pusher));
    // One Buffer left and one entered, so 64 remain: 4194304 bytes at the largest size.
    EXPECT_EQ(queue->byteCount(), kBound * size);
    queue->finish();
  }
}

}  // namespace
}  // namespace mulvex
