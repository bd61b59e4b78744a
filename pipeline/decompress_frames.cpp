// decompress_frames.cpp - cutting one input at its size frames.
//
// At every frame boundary the producer reads up to 12 bytes. When they are a
// size frame, the record and exactly the number of bytes it announces go to
// one job, and the next boundary follows them. The first boundary without a
// usable record switches to the serial fallback for good: one last job gets
// everything from there on, piece by piece, and decodes it frame after frame.
// Nothing read is lost or read twice: the inputs of all jobs, concatenated in
// order, are exactly the input.
//
// Per job the producer submits the job before its input exists (the job
// waits in its first pop), then queues the job's output for the writer, then
// reads the input. The bound of frameQueues keeps the producer at most
// threadCount + 1 jobs ahead of the writer. A recorded frame's input queue
// is unbounded (its size is known and read in bounded stretches); its output
// queue holds at most kRecordedOutputBound Buffers, enough for a whole frame
// that mulvex wrote at the default window limit, so a forged frame that
// decodes to far more than that waits for the writer instead of filling
// memory. This cannot stall: jobs start in frame order, so the frame at the
// head of the writer always has a running job. In the serial fallback both
// queues of the one job hold at most 64 Buffers, so an input of any length
// is decoded in bounded memory.
//
// Memory: a recorded size comes from the input and may be forged (up to
// 2^32 - 1). A recorded frame is therefore read into allocations of at most
// kStretchLimit bytes, each made only when the bytes before it have arrived,
// so what is allocated follows what the input really holds. An allocation
// that fails is the input's failure, not the process's end.
//
// Stopping: a failure recorded anywhere is seen between pieces (fallback) or
// stretches (recorded frame) and at every boundary. A failed job finishes
// its own input queue, which releases this thread from a push on a full
// bounded queue; the writer drains abandoned output queues until they are
// finished, which releases jobs blocked on theirs.
#include "pipeline/decompress_frames.h"

#include <algorithm>
#include <new>

#include "pipeline/decompress_job.h"
#include "pipeline/finish_on_exit.h"
#include "pipeline/read_input.h"
#include "pipeline/size_frame.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

using FrameQueues = WorkQueue<std::shared_ptr<BufferWorkQueue>>;

// Largest single allocation made for the bytes of a recorded frame.
constexpr size_t kStretchLimit = size_t{4} << 20;

// Both queues of the serial fallback's job hold at most this many Buffers.
constexpr size_t kSerialBound = 64;

// A recorded frame's decoded Buffers waiting for the writer: 256 Buffers of
// one decoder output size each hold 32 MiB, a whole frame at level 19.
constexpr size_t kRecordedOutputBound = 256;

// Reads the recordedSize bytes of a recorded frame into `queue` in stretches
// of at most kStretchLimit bytes (a multiple of pieceSize when pieceSize
// allows), each pushed in pieces of at most pieceSize. Stops early, with
// MoreInput, when a failure is recorded. When the input ends before the
// frame is complete, records "Incomplete block".
ReadStatus readRecordedFrame(ErrorSlot& errors, BufferWorkQueue& queue, size_t pieceSize,
                             uint32_t recordedSize, FILE* input, uint64_t& bytesRead) {
  const size_t stretchLimit =
      pieceSize < kStretchLimit ? kStretchLimit - kStretchLimit % pieceSize : pieceSize;
  uint64_t remaining = recordedSize;
  while (remaining > 0 && !errors.failed()) {
    const uint64_t before = bytesRead;
    const size_t stretch = static_cast<size_t>(std::min<uint64_t>(remaining, stretchLimit));
    const ReadStatus status = readInput(queue, pieceSize, stretch, input, bytesRead, true);
    remaining -= bytesRead - before;
    if (status != ReadStatus::MoreInput) {
      if (status == ReadStatus::EndOfInput && remaining > 0) errors.record("Incomplete block");
      return status;
    }
  }
  return ReadStatus::MoreInput;
}

// Everything after the boundary goes to the serial job, one piece per
// allocation, until the input ends or fails or a failure is recorded.
ReadStatus readSerialRest(ErrorSlot& errors, BufferWorkQueue& queue, size_t pieceSize,
                          ReadStatus status, FILE* input, uint64_t& bytesRead) {
  while (status == ReadStatus::MoreInput && !errors.failed()) {
    status = readInput(queue, pieceSize, pieceSize, input, bytesRead);
  }
  return status;
}

// One pass of the frame loop: the boundary at the current position and the
// job it starts. Returns the status of the last read; `done` is set when no
// further boundary is to be examined.
ReadStatus handleBoundary(SharedState& state, FrameQueues& frameQueues, ThreadPool& workerPool,
                          FILE* input, size_t pieceSize, uint64_t& bytesRead, bool& done) {
  auto jobInput = std::make_shared<BufferWorkQueue>();
  auto jobOutput = std::make_shared<BufferWorkQueue>();
  // The job is released from its pops however this pass ends.
  FinishOnExit<BufferWorkQueue> finishInput(*jobInput);

  Buffer head(SizeFrame::kSize);
  const size_t got = std::fread(head.begin(), 1, SizeFrame::kSize, input);
  bytesRead += got;
  ReadStatus status = std::feof(input)     ? ReadStatus::EndOfInput
                      : std::ferror(input) ? ReadStatus::ReadError
                                           : ReadStatus::MoreInput;
  if (status != ReadStatus::MoreInput && got == 0) {
    // The input ended (or failed) exactly at a boundary: no job.
    done = true;
    return status;
  }
  head.dropBack(SizeFrame::kSize - got);
  const uint32_t recordedSize = SizeFrame::recognize(head.begin(), got).value_or(0);
  // Whatever the bytes are, they belong to this boundary's job: the record
  // its decoder passes over, or the first bytes of the serial stream.
  jobInput->push(std::move(head));
  if (recordedSize == 0) {
    jobInput->setBound(kSerialBound);
    jobOutput->setBound(kSerialBound);
  } else {
    jobOutput->setBound(kRecordedOutputBound);
  }
  workerPool.submit([&state, jobInput, jobOutput, recordedSize] {
    decompressJob(state, jobInput, jobOutput, recordedSize);
  });
  frameQueues.push(jobOutput);

  if (recordedSize != 0) {
    state.logWriter.write(4, "Decompressing a frame of size %zu", size_t{recordedSize});
    if (status == ReadStatus::EndOfInput) {
      // Cut right after the record: the frame it announces is missing.
      state.errors.record("Incomplete block");
    } else if (status == ReadStatus::MoreInput) {
      status =
          readRecordedFrame(state.errors, *jobInput, pieceSize, recordedSize, input, bytesRead);
    }
    done = status != ReadStatus::MoreInput;
    return status;
  }

  state.logWriter.write(4, "%s\n",
                        "Input not in mulvex format, falling back to serial decompression");
  done = true;
  return readSerialRest(state.errors, *jobInput, pieceSize, status, input, bytesRead);
}

}  // namespace

uint64_t asyncDecompressFrames(SharedState& state, FrameQueues& frameQueues, ThreadPool& workerPool,
                               FILE* input) {
  // The writer's loop ends only when frameQueues is finished.
  FinishOnExit<FrameQueues> finishFrames(frameQueues);

  const size_t pieceSize = QARN_DStreamInSize();
  uint64_t bytesRead = 0;
  ReadStatus status = ReadStatus::MoreInput;
  try {
    bool done = false;
    while (!done && !state.errors.failed()) {
      status = handleBoundary(state, frameQueues, workerPool, input, pieceSize, bytesRead, done);
    }
  } catch (const std::bad_alloc&) {
    state.errors.record("Failed to allocate memory");
  }
  state.errors.require(status != ReadStatus::ReadError, "Error reading input");
  return bytesRead;
}

}  // namespace mulvex
