// decompress_job_test.cpp - the decompress job on its own: real library,
// real queues, input handed over in pieces as the producer would.
#include "pipeline/decompress_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_limit.h"
#include "decompress_support.h"

namespace mulvex::testing {
namespace {

// An input queue holding `bytes` in Buffers of at most pieceSize bytes,
// finished (as the producer leaves it).
std::shared_ptr<BufferWorkQueue> finishedInput(const std::string& bytes, size_t pieceSize) {
  auto queue = std::make_shared<BufferWorkQueue>();
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    const size_t size = std::min(pieceSize, bytes.size() - at);
    Buffer piece(size);
    std::memcpy(piece.begin(), bytes.data() + at, size);
    queue->push(std::move(piece));
  }
  queue->finish();
  return queue;
}

struct JobRun {
  std::string output;
  size_t pieces = 0;
  std::string failure;
};

// What a finished job left: its output pieces and its failure, if any.
// The job finished its output, so these pops never wait.
JobRun collect(SharedState& state, BufferWorkQueue& output) {
  JobRun run;
  Buffer piece;
  while (output.pop(piece)) {
    ++run.pieces;
    run.output.append(reinterpret_cast<char*>(piece.begin()), piece.size());
  }
  // A job marks its own failure on its output, for the writer to report.
  if (const char* failure = output.failure()) state.errors.record(failure);
  if (state.errors.failed()) run.failure = state.errors.take();
  return run;
}

JobRun runJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input) {
  Watchdog watchdog("the decompress job");
  auto output = std::make_shared<BufferWorkQueue>();
  decompressJob(state, input, output);
  return collect(state, *output);
}

JobRun runJob(const std::string& bytes, size_t pieceSize) {
  SharedState state(decompressOptions(1));
  return runJob(state, finishedInput(bytes, pieceSize));
}

struct GoodCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(DecompressJob, DecodesCompleteInputsExactlyWhateverThePieceSize) {
  const std::string one = wordData(700000, 1);
  const std::string two = wordData(300000, 2);
  const std::string frameOne = qarnFrame(one);
  const std::vector<GoodCase> cases = {
      {"size frame and its frame", sizeFrame(static_cast<uint32_t>(frameOne.size())) + frameOne,
       one},
      {"two frames back to back", qarnFrame(one) + qarnFrame(two), one + two},
      {"frames with skippable frames between", plainStream({one, "", two, "x"}), one + two + "x"},
      {"frame of empty content", qarnFrame(""), ""},
      {"incompressible frame", qarnFrame(noise(200000, 3)), noise(200000, 3)},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : {size_t{1} << 20, QARN_DStreamInSize(), size_t{4099}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      const JobRun run = runJob(c.input, pieceSize);
      EXPECT_EQ(run.failure, "");
      EXPECT_TRUE(run.output == c.expected)
          << run.output.size() << " bytes instead of " << c.expected.size();
    }
  }
}

TEST(DecompressJob, CutFrameIsIncompleteAndKeepsTheBytesDecodedBeforeTheCut) {
  const std::string content = wordData(1 << 20, 4);
  const std::string frame = qarnFrame(content);
  for (size_t cut : {frame.size() * 3 / 5, frame.size() - 1, size_t{3}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(frame.size()));
    const JobRun run = runJob(frame.substr(0, cut), QARN_DStreamInSize());
    EXPECT_EQ(run.failure, "Incomplete block");
    EXPECT_LT(run.output.size(), content.size());
    EXPECT_TRUE(content.compare(0, run.output.size(), run.output) == 0);
    if (cut == frame.size() * 3 / 5) {
      EXPECT_GT(run.output.size(), 0u);
    }
  }
  // A cut frame after a complete one.
  EXPECT_EQ(runJob(qarnFrame(content) + frame.substr(0, 100), 65536).failure, "Incomplete block");
}

// A frame of long runs decodes into more output than one call's room from
// very little input, so some cuts leave decoded bytes waiting at the end of
// the input (a last result of 1) and the flush then asks for more input:
// that too is a cut frame.
TEST(DecompressJob, EveryCutOfAShortFrameIsIncomplete) {
  const std::string frame = qarnFrame(std::string(300000, 'a') + std::string(300000, 'b'));
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(frame.size()));
    EXPECT_EQ(runJob(frame.substr(0, cut), frame.size()).failure, "Incomplete block");
  }
}

TEST(DecompressJob, DamagedFrameFailsWithTheLibrarysErrorName) {
  const std::string content = wordData(400000, 5);
  std::string frame = qarnFrame(content);
  frame[frame.size() / 2] = static_cast<char>(frame[frame.size() / 2] ^ 0x5a);
  std::string room(content.size() + 1000, '\0');
  const size_t oneShot = QARN_decompress(room.data(), room.size(), frame.data(), frame.size());
  ASSERT_TRUE(QARN_isError(oneShot));
  const JobRun run = runJob(frame, QARN_DStreamInSize());
  EXPECT_EQ(run.failure, QARN_getErrorName(oneShot));

  // Foreign bytes from the start.
  const std::string foreign = "PK\x03\x04 not a qarn stream at all";
  room.assign(100, '\0');
  const size_t foreignResult =
      QARN_decompress(room.data(), room.size(), foreign.data(), foreign.size());
  ASSERT_TRUE(QARN_isError(foreignResult));
  EXPECT_EQ(runJob(foreign, 7).failure, QARN_getErrorName(foreignResult));
}

// A recorded job's input as the producer hands it over: the size frame in
// its own Buffer, then the frame's bytes as pieces split off one allocation
// (contiguous) or, as when a frame spans several stretches, each piece in
// an allocation of its own.
std::shared_ptr<BufferWorkQueue> recordedInput(const std::string& frame, size_t pieceSize,
                                               bool contiguous) {
  auto queue = std::make_shared<BufferWorkQueue>();
  const std::string record = sizeFrame(static_cast<uint32_t>(frame.size()));
  Buffer head(record.size());
  std::memcpy(head.begin(), record.data(), record.size());
  queue->push(std::move(head));
  Buffer all(frame.size());
  if (!frame.empty()) std::memcpy(all.begin(), frame.data(), frame.size());
  while (!all.empty()) {
    Buffer piece = all.splitFront(std::min(pieceSize, all.size()));
    if (!contiguous) {
      Buffer copy(piece.size());
      std::memcpy(copy.begin(), piece.begin(), piece.size());
      piece = std::move(copy);
    }
    queue->push(std::move(piece));
  }
  queue->push(all.splitFront(0));  // the empty piece of the read that saw the end
  queue->finish();
  return queue;
}

JobRun runRecordedJob(const std::string& frame, size_t recordedSize, bool contiguous) {
  SharedState state(decompressOptions(1));
  Watchdog watchdog("the decompress job");
  auto output = std::make_shared<BufferWorkQueue>();
  // As the producer sets it up: any window, a pooled stream, an output
  // array of up to 32 MiB.
  decompressJob(state, recordedInput(frame, QARN_DStreamInSize(), contiguous), output, 0, false,
                recordedSize, size_t{32} << 20);
  return collect(state, *output);
}

// A recorded frame that arrives whole and contiguous is decoded in one call
// into one Buffer; every other recorded job (pieces from several
// allocations, a damaged or cut frame, a frame that decodes to more than
// one array holds) is streamed, and gives exactly what the stream gives.
TEST(DecompressJob, RecordedFrameDecodesWholeOrStreamsToTheSameResult) {
  const std::string content = wordData(900000, 6);
  const std::string frame = qarnFrame(content);
  std::string damaged = frame;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  const std::string huge(size_t{33} << 20, 'r');  // beyond the whole-buffer array
  struct Case {
    const char* name;
    std::string frame;
    size_t recordedSize;
    std::string expected;  // on success
    bool whole;            // decoded by one call: one Buffer
  };
  const std::vector<Case> cases = {
      {"frame", frame, frame.size(), content, true},
      {"frame of empty content", qarnFrame(""), qarnFrame("").size(), "", true},
      {"incompressible", qarnFrame(noise(300000, 7)), qarnFrame(noise(300000, 7)).size(),
       noise(300000, 7), true},
      {"damaged", damaged, damaged.size(), "", false},
      {"cut short of its record", frame.substr(0, frame.size() / 2), frame.size(), "", false},
      {"larger than the array", qarnFrame(huge, 1), qarnFrame(huge, 1).size(), huge, false},
  };
  for (const Case& c : cases) {
    const JobRun streamed =
        runJob(sizeFrame(static_cast<uint32_t>(c.recordedSize)) + c.frame, QARN_DStreamInSize());
    for (bool contiguous : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (contiguous ? ", contiguous" : ", scattered"));
      const JobRun run = runRecordedJob(c.frame, c.recordedSize, contiguous);
      EXPECT_EQ(run.failure, streamed.failure);
      EXPECT_TRUE(run.output == streamed.output)
          << run.output.size() << " bytes instead of " << streamed.output.size();
      if (streamed.failure.empty()) {
        EXPECT_TRUE(run.output == c.expected);
      }
      if (c.whole && contiguous) {
        EXPECT_EQ(run.pieces, c.expected.empty() ? 0u : 1u);
      } else if (!c.expected.empty()) {
        EXPECT_EQ(run.pieces, streamed.pieces);
      }
    }
  }
}

TEST(DecompressJob, OnlyEmptyBuffersGiveNoOutputAndNoFailure) {
  SharedState state(decompressOptions(1));
  auto input = std::make_shared<BufferWorkQueue>();
  for (int i = 0; i < 3; ++i) input->push(Buffer(0));
  input->push(Buffer());
  input->finish();
  const JobRun run = runJob(state, input);
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.pieces, 0u);
}

TEST(DecompressJob, RecordedFailureGivesTheStreamBackAndFinishesWithoutPopping) {
  SharedState state(decompressOptions(1));
  QARN_DCtx_s* pooled = nullptr;
  {
    auto handle = state.dStreams->acquire();
    pooled = handle.get();
  }
  ASSERT_NE(pooled, nullptr);
  const std::string frame = qarnFrame(wordData(1000, 6));
  auto input = finishedInput(frame, 100);
  state.errors.record("earlier failure");
  const JobRun run = runJob(state, input);
  EXPECT_EQ(run.failure, "earlier failure");
  EXPECT_EQ(run.pieces, 0u);
  EXPECT_EQ(input->byteCount(), frame.size()) << "the job popped its input";
  // The pool hands out the stream returned last: the job's, given back.
  auto again = state.dStreams->acquire();
  EXPECT_EQ(again.get(), pooled);
}

TEST(DecompressJob, StoppingOnAFailureFinishesTheInputSoABlockedProducerIsReleased) {
  SharedState state(decompressOptions(1));
  auto input = std::make_shared<BufferWorkQueue>();
  input->setBound(4);
  auto output = std::make_shared<BufferWorkQueue>();
  Watchdog watchdog("the producer blocked on a bounded input");
  // A producer that never stops on its own: garbage, piece after piece.
  std::thread producer([input] {
    for (int i = 0; i < 1000; ++i) {
      Buffer piece(1000);
      std::memset(piece.begin(), 0xee, piece.size());
      input->push(std::move(piece));
    }
    input->finish();
  });
  decompressJob(state, input, output);
  producer.join();
  // The job's own failure marks its output, for the writer to report.
  EXPECT_NE(output->failure(), nullptr);
  output->awaitFinish();
}

TEST(DecompressJob, NoStreamFromThePoolIsAFailure) {
  SharedState state(decompressOptions(1));
  state.dStreams = std::make_unique<StreamPool<QARN_DCtx_s>>(
      []() -> QARN_DCtx_s* { return nullptr; }, [](QARN_DCtx_s*) {});
  const JobRun run = runJob(state, finishedInput(qarnFrame("abc"), 10));
  EXPECT_EQ(run.failure, "Failed to allocate QARN_DStream");
  EXPECT_EQ(run.pieces, 0u);
}

TEST(DecompressJob, FailedOutputAllocationIsARecordedFailure) {
  SharedState state(decompressOptions(1));
  auto input = finishedInput(qarnFrame(wordData(5000, 7)), 1000);
  // The stream exists before the limit, so only the job's own room is refused.
  state.dStreams->acquire().reset();
  JobRun run;
  {
    // Below one output allocation, above everything else the job needs.
    ScopedAllocationLimit limit(QARN_DStreamOutSize() - 1);
    run = runJob(state, input);
  }
  EXPECT_EQ(run.failure, "Failed to allocate memory");
}

}  // namespace
}  // namespace mulvex::testing
