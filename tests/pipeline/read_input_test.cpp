// The chunked input reader: pieces, statuses and the running count.
#include "pipeline/read_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mulvex {
namespace {

// A stream holding `size` bytes 0, 1, 2, ... (mod 251), positioned at 0.
FILE* streamOf(size_t size) {
  FILE* stream = std::tmpfile();
  for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i % 251), stream);
  std::rewind(stream);
  return stream;
}

// Pops everything pushed (the queue is finished first) as piece sizes and
// checks the bytes continue the pattern from `offset`.
std::vector<size_t> drainPieces(BufferWorkQueue& queue, size_t& offset) {
  queue.finish();
  std::vector<size_t> sizes;
  Buffer piece;
  while (queue.pop(piece)) {
    sizes.push_back(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
      EXPECT_EQ(piece.begin()[i], (offset + i) % 251) << "byte " << offset + i;
    }
    offset += piece.size();
  }
  return sizes;
}

struct ReadCase {
  const char* name;
  size_t inputSize;
  size_t pieceSize;
  size_t stretchSize;
  // One entry per call until a status other than MoreInput.
  std::vector<std::vector<size_t>> piecesPerCall;
  std::vector<ReadStatus> statusPerCall;
};

TEST(ReadInput, PiecesAndStatuses) {
  using enum ReadStatus;
  const std::vector<ReadCase> cases = {
      {"short tail", 10, 4, 100, {{4, 4, 2}}, {EndOfInput}},
      {"ends on a piece", 8, 4, 100, {{4, 4, 0}}, {EndOfInput}},
      {"exactly one stretch", 12, 4, 12, {{4, 4, 4}, {0}}, {MoreInput, EndOfInput}},
      {"empty input", 0, 4, 100, {{0}}, {EndOfInput}},
      {"two stretches and a bit",
       25,
       5,
       10,
       {{5, 5}, {5, 5}, {5, 0}},
       {MoreInput, MoreInput, EndOfInput}},
      {"piece larger than stretch", 7, 64, 3, {{3}, {3}, {1}}, {MoreInput, MoreInput, EndOfInput}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* input = streamOf(c.inputSize);
    uint64_t bytesRead = 0;
    size_t offset = 0;
    for (size_t call = 0; call < c.statusPerCall.size(); ++call) {
      BufferWorkQueue queue;
      EXPECT_EQ(readInput(queue, c.pieceSize, c.stretchSize, input, bytesRead),
                c.statusPerCall[call])
          << "call " << call;
      EXPECT_EQ(drainPieces(queue, offset), c.piecesPerCall[call]) << "call " << call;
      EXPECT_EQ(bytesRead, offset);
    }
    EXPECT_EQ(bytesRead, c.inputSize);
    std::fclose(input);
  }
}

TEST(ReadInput, ReadErrorPushesWhatWasReadAndReports) {
  // Reading a directory stream fails at once with the error indicator set.
  FILE* input = std::fopen("/", "rb");
  ASSERT_NE(input, nullptr);
  BufferWorkQueue queue;
  uint64_t bytesRead = 7;
  EXPECT_EQ(readInput(queue, 4, 16, input, bytesRead), ReadStatus::ReadError);
  size_t offset = 0;
  EXPECT_EQ(drainPieces(queue, offset), std::vector<size_t>{0});
  EXPECT_EQ(bytesRead, 7u);
  std::fclose(input);
}

}  // namespace
}  // namespace mulvex
