// Tests of Buffer and ByteSpan: cutting at the edges, the out-of-range fault
// that changes nothing, and the release of a shared array by pieces that die
// on different threads.
#include "concurrency/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mulvex {
namespace {

constexpr size_t kSize = 10;

TEST(Buffer, DefaultAndZeroSizedBuffersAreEmpty) {
  Buffer none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.begin(), nullptr);
  Buffer zero(0);
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(zero.size(), 0u);
}

TEST(Buffer, SizedBufferViewsTheWholeArray) {
  Buffer buffer(kSize);
  EXPECT_EQ(buffer.size(), kSize);
  ByteSpan span = buffer.span();
  EXPECT_EQ(span.begin, buffer.begin());
  EXPECT_EQ(span.size(), kSize);
  for (size_t i = 0; i < kSize; ++i) buffer.begin()[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(span.end[-1], kSize - 1);
}

enum class Cut { SplitFront, DropFront, DropBack };

// Offsets into the original array of the view after a cut and, for a
// split, of the piece split off.
struct Outcome {
  size_t begin, end;
  size_t pieceBegin, pieceEnd;
};

TEST(Buffer, CutsAtZeroAtTheSizeAndBeyond) {
  struct Case {
    const char* name;
    Cut cut;
    size_t n;
    bool throws;
    Outcome expected;  // offsets into the original array
  };
  const Case cases[] = {
      {"splitFront 0", Cut::SplitFront, 0, false, {0, kSize, 0, 0}},
      {"splitFront 3", Cut::SplitFront, 3, false, {3, kSize, 0, 3}},
      {"splitFront size", Cut::SplitFront, kSize, false, {kSize, kSize, 0, kSize}},
      {"splitFront size+1", Cut::SplitFront, kSize + 1, true, {0, kSize, 0, 0}},
      {"dropFront 0", Cut::DropFront, 0, false, {0, kSize, 0, 0}},
      {"dropFront size", Cut::DropFront, kSize, false, {kSize, kSize, 0, 0}},
      {"dropFront size+1", Cut::DropFront, kSize + 1, true, {0, kSize, 0, 0}},
      {"dropBack 0", Cut::DropBack, 0, false, {0, kSize, 0, 0}},
      {"dropBack 4", Cut::DropBack, 4, false, {0, kSize - 4, 0, 0}},
      {"dropBack size", Cut::DropBack, kSize, false, {0, 0, 0, 0}},
      {"dropBack size+1", Cut::DropBack, kSize + 1, true, {0, kSize, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(kSize);
    uint8_t* origin = buffer.begin();
    Buffer piece;
    auto apply = [&] {
      switch (c.cut) {
        case Cut::SplitFront:
          piece = buffer.splitFront(c.n);
          break;
        case Cut::DropFront:
          buffer.dropFront(c.n);
          break;
        case Cut::DropBack:
          buffer.dropBack(c.n);
          break;
      }
    };
    if (c.throws) {
      try {
        apply();
        ADD_FAILURE() << "no exception";
      } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "index out of range");
      }
    } else {
      apply();
    }
    EXPECT_EQ(buffer.span().begin, origin + c.expected.begin);
    EXPECT_EQ(buffer.span().end, origin + c.expected.end);
    EXPECT_EQ(buffer.size(), c.expected.end - c.expected.begin);
    if (c.cut == Cut::SplitFront && !c.throws) {
      EXPECT_EQ(piece.span().begin, origin + c.expected.pieceBegin);
      EXPECT_EQ(piece.span().end, origin + c.expected.pieceEnd);
    }
  }
}

TEST(ByteSpan, DropFrontAtZeroAtTheSizeAndBeyond) {
  uint8_t bytes[kSize] = {};
  struct Case {
    size_t n;
    bool throws;
    size_t begin;
  };
  for (const Case& c : {Case{0, false, 0}, Case{kSize, false, kSize}, Case{kSize + 1, true, 0}}) {
    SCOPED_TRACE(c.n);
    ByteSpan span{bytes, bytes + kSize};
    if (c.throws) {
      EXPECT_THROW(span.dropFront(c.n), std::out_of_range);
    } else {
      span.dropFront(c.n);
    }
    EXPECT_EQ(span.begin, bytes + c.begin);
    EXPECT_EQ(span.end, bytes + kSize);
    EXPECT_EQ(span.empty(), c.begin == kSize);
  }
}

TEST(Buffer, PiecesShareTheArrayAndItsBytes) {
  Buffer buffer(kSize);
  for (size_t i = 0; i < kSize; ++i) buffer.begin()[i] = static_cast<uint8_t>(i);
  Buffer first = buffer.splitFront(4);
  Buffer second = buffer.splitFront(6);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(first.begin()[3], 3);
  EXPECT_EQ(second.begin()[0], 4);
  EXPECT_EQ(second.span().end, first.begin() + kSize);
}

// Many pieces of one array die on different threads at the same moment; the
// array is freed exactly once, and only when the last piece is gone.
TEST(Buffer, ArrayIsFreedOnceByTheLastPieceOnAnyThread) {
  constexpr int kThreads = 4;
  constexpr size_t kPiecesPerThread = 64;
  constexpr size_t kTotal = kThreads * kPiecesPerThread + 1;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> frees{0};
    Buffer whole(std::shared_ptr<uint8_t[]>(new uint8_t[kTotal],
                                            [&frees](uint8_t* array) {
                                              frees.fetch_add(1);
                                              delete[] array;
                                            }),
                 kTotal);
    std::vector<std::vector<Buffer>> pieces(kThreads);
    for (size_t i = 0; i < kThreads * kPiecesPerThread; ++i) {
      pieces[i % kThreads].push_back(whole.splitFront(1));
    }
    Buffer last = whole.splitFront(1);
    whole = Buffer();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (auto& mine : pieces) {
      threads.emplace_back([&start, mine = std::move(mine)]() mutable {
        start.arrive_and_wait();
        while (!mine.empty()) mine.pop_back();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(frees.load(), 0) << "freed while a piece still lives";
    last = Buffer();
    EXPECT_EQ(frees.load(), 1);
  }
}

// Pieces split off one array in order join back into one view; pieces of
// other arrays, pieces out of order and storage-less Buffers do not.
TEST(Buffer, JoinsOnlyAdjacentPiecesOfOneArray) {
  Buffer whole(100);
  Buffer rest = whole;
  Buffer a = rest.splitFront(10);
  Buffer b = rest.splitFront(20);
  Buffer c = rest.splitFront(0);
  Buffer d = rest.splitFront(30);
  Buffer joined = a;
  EXPECT_FALSE(joined.joinAdjacent(d));  // a gap
  EXPECT_EQ(joined.size(), 10u);
  EXPECT_TRUE(joined.joinAdjacent(b));
  EXPECT_TRUE(joined.joinAdjacent(c));  // empty, at the very end
  EXPECT_TRUE(joined.joinAdjacent(d));
  EXPECT_EQ(joined.begin(), whole.begin());
  EXPECT_EQ(joined.size(), 60u);
  EXPECT_FALSE(joined.joinAdjacent(a));  // behind it
  Buffer other(40);
  EXPECT_FALSE(joined.joinAdjacent(other));
  Buffer none;
  EXPECT_FALSE(none.joinAdjacent(a));
  EXPECT_EQ(joined.size(), 60u);
}

// Arrays for filling: any size, writable over their whole view, large ones
// on a 2 MiB boundary.
TEST(Buffer, ArraysForFillingAreOrdinaryBuffers) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20,
                      (size_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    Buffer buffer = Buffer::forFilling(size);
    ASSERT_EQ(buffer.size(), size);
    if (size >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.begin()) % (uintptr_t{2} << 20), 0u);
    }
    for (size_t i = 0; i < size; i += 4093) buffer.begin()[i] = static_cast<uint8_t>(i);
    if (size > 0) buffer.begin()[size - 1] = 7;
    Buffer piece = buffer.splitFront(size / 2);
    EXPECT_EQ(piece.size() + buffer.size(), size);
  }
}

}  // namespace
}  // namespace mulvex
