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
// threadCount + 1 jobs ahead of the writer, and the memory budget
// (pipeline/frame_budget.h) keeps the frames in flight within what the run
// may hold: before a job is submitted, the frame's first bytes give its
// window, and the producer waits until its cost fits. This cannot stall:
// every frame in flight already has its whole input and a job queued, and
// gives its cost back once the writer has taken its output. A recorded
// frame's input queue is unbounded (its size is known, counted in its cost
// and read in bounded stretches) unless the frame alone costs more than the
// budget; its output queue holds about a whole frame that mulvex writes for
// its window, so a forged frame that decodes to far more waits for the
// writer instead of filling memory. This cannot stall either: jobs start in
// frame order, so the frame at the head of the writer always has a running
// job. In the serial fallback both queues of the one job hold at most 64
// Buffers, so an input of any length is decoded in bounded memory.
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
#include <optional>

#include "pipeline/decompress_job.h"
#include "pipeline/finish_on_exit.h"
#include "pipeline/frame_budget.h"
#include "pipeline/input_size.h"
#include "pipeline/read_input.h"
#include "pipeline/size_frame.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

using FrameQueues = WorkQueue<std::shared_ptr<BufferWorkQueue>>;

// Largest single allocation made for the bytes of a recorded frame.
constexpr size_t kStretchLimit = size_t{4} << 20;

// The message of an input that holds no frame at all: the library's own
// text for bytes that are not its data.
const char* noFrameMessage() {
  static const char* const text = [] {
    const uint8_t notAFrame[4] = {0, 0, 0, 0};
    uint8_t room[1];
    return QARN_getErrorName(QARN_decompress(room, sizeof room, notAFrame, sizeof notAFrame));
  }();
  return text;
}

// An output queue that carries no bytes, only a failure found between
// frames, so that the writer reports it after every frame before.
std::shared_ptr<BufferWorkQueue> failedFrame(const char* message) {
  auto queue = std::make_shared<BufferWorkQueue>();
  queue->fail(message);
  queue->finish();
  return queue;
}

// Reads the first bytes of a recorded frame (at most kFrameHeadPeek, never
// beyond its recorded size) into `head`, for its cost.
ReadStatus readFrameHead(Buffer& head, uint32_t recordedSize, FILE* input, uint64_t& bytesRead) {
  const size_t wanted = std::min<size_t>(kFrameHeadPeek, recordedSize);
  const size_t got = std::fread(head.begin(), 1, wanted, input);
  bytesRead += got;
  head.dropBack(head.size() - got);
  if (got == wanted) return ReadStatus::MoreInput;
  return std::ferror(input) ? ReadStatus::ReadError : ReadStatus::EndOfInput;
}

// Reads the recordedSize bytes of a recorded frame that follow its `head`
// (already read) into `queue` in stretches of at most kStretchLimit bytes (a
// multiple of pieceSize when pieceSize allows), or in one when the file
// holds them all, each pushed in pieces of at most pieceSize. Stops early, with
// MoreInput, when a failure is recorded or marked on the frame's output.
// When the input ends before the frame is complete, marks "Incomplete block"
// on frameOutput.
//
// The frame's first bytes, already read for its cost, head the first
// stretch (in its allocation), so that a frame of one stretch lies
// contiguous in memory for its job.
ReadStatus readRecordedFrame(const ErrorSlot& errors, BufferWorkQueue& queue,
                             BufferWorkQueue& frameOutput, size_t pieceSize, uint32_t recordedSize,
                             const Buffer& head, bool fileHoldsFrame, FILE* input,
                             uint64_t& bytesRead) {
  // A regular file that holds the whole frame is read in one stretch: the
  // bytes are there, so the allocation follows what the input holds, and
  // the frame lies contiguous for a whole-buffer decode.
  const size_t stretchLimit =
      fileHoldsFrame              ? std::max<size_t>(size_t{recordedSize} + head.size(), 1)
      : pieceSize < kStretchLimit ? kStretchLimit - kStretchLimit % pieceSize
                                  : pieceSize;
  uint64_t remaining = recordedSize;
  ByteSpan prefix = head.span();
  while ((remaining > 0 || !prefix.empty()) && !errors.failed() && !frameOutput.failure()) {
    const uint64_t before = bytesRead;
    const size_t stretch =
        static_cast<size_t>(std::min<uint64_t>(remaining + prefix.size(), stretchLimit));
    const ReadStatus status = readInput(queue, pieceSize, stretch, input, bytesRead, true, prefix);
    prefix = ByteSpan{};
    remaining -= bytesRead - before;
    if (status != ReadStatus::MoreInput) {
      if (status == ReadStatus::EndOfInput && remaining > 0) frameOutput.fail("Incomplete block");
      return status;
    }
  }
  return ReadStatus::MoreInput;
}

// Everything after the boundary goes to the serial job, one piece per
// allocation, until the input ends or fails, a failure is recorded, or the
// job has failed.
ReadStatus readSerialRest(const ErrorSlot& errors, BufferWorkQueue& queue,
                          const BufferWorkQueue& jobOutput, size_t pieceSize, ReadStatus status,
                          FILE* input, uint64_t& bytesRead) {
  while (status == ReadStatus::MoreInput && !errors.failed() && !jobOutput.failure()) {
    status = readInput(queue, pieceSize, pieceSize, input, bytesRead);
  }
  return status;
}

// One pass of the frame loop: the boundary at the current position and the
// job it starts. Returns the status of the last read; `done` is set when no
// further boundary is to be examined.
ReadStatus handleBoundary(SharedState& state, FrameQueues& frameQueues, ThreadPool& workerPool,
                          const std::shared_ptr<FrameBudget>& budget, FILE* input, size_t pieceSize,
                          const std::optional<uint64_t>& inputSize, uint64_t& bytesRead,
                          std::weak_ptr<BufferWorkQueue>& previousOutput, bool& done) {
  auto jobInput = std::make_shared<BufferWorkQueue>();
  // The job is released from its pops however this pass ends.
  FinishOnExit<BufferWorkQueue> finishInput(*jobInput);

  Buffer head(SizeFrame::kSize);
  const size_t got = std::fread(head.begin(), 1, SizeFrame::kSize, input);
  bytesRead += got;
  ReadStatus status = std::feof(input)     ? ReadStatus::EndOfInput
                      : std::ferror(input) ? ReadStatus::ReadError
                                           : ReadStatus::MoreInput;
  if (status != ReadStatus::MoreInput && got == 0) {
    // The input ended (or failed) exactly at a boundary: no job. An input
    // without a single byte holds no frame, which is no compressed data.
    if (status == ReadStatus::EndOfInput && bytesRead == 0) state.errors.record(noFrameMessage());
    // A read that failed here is reported after every frame before it.
    if (status == ReadStatus::ReadError) frameQueues.push(failedFrame("Error reading input"));
    done = true;
    return status;
  }
  head.dropBack(SizeFrame::kSize - got);
  const uint32_t recordedSize = SizeFrame::recognize(head.begin(), got).value_or(0);
  // Whatever the bytes are, they belong to this boundary's job: the record
  // its decoder passes over, or the first bytes of the serial stream.
  jobInput->push(std::move(head));
  // The job starts only once its cost fits the budget (this may wait for
  // the writer to take earlier frames); its frame's first bytes tell the
  // window.
  FrameCost cost = serialCost();
  uint32_t restSize = recordedSize;
  Buffer frameHead;
  if (recordedSize != 0) {
    frameHead = Buffer(kFrameHeadPeek);
    if (status == ReadStatus::MoreInput) {
      status = readFrameHead(frameHead, recordedSize, input, bytesRead);
    } else {
      frameHead.dropBack(kFrameHeadPeek);
    }
    restSize -= static_cast<uint32_t>(frameHead.size());
    cost = recordedFrameCost(frameHead.begin(), frameHead.size(), recordedSize, budget->limit());
    // When the rest follows, the head goes to the job at the start of the
    // first stretch (readRecordedFrame); otherwise on its own, now.
    if (status != ReadStatus::MoreInput) jobInput->push(std::move(frameHead));
  }
  jobInput->setBound(cost.inputBound);
  auto jobOutput = chargedOutputQueue(budget, cost);
  // The job hands its references on to decompressJob, so none stays with
  // the pool's copy of the job: the output queue's charge goes back as soon
  // as the writer is done with it.
  // A recorded frame read ahead whole may be decoded in one call into an
  // array no larger than the output queue it is charged for.
  const size_t wholeFrameMax =
      recordedSize != 0 && cost.inputBound == 0 ? cost.outputBound * QARN_DStreamOutSize() : 0;
  SpanCharge span{budget, previousOutput};
  previousOutput = jobOutput;
  workerPool.submit(
      [&state, jobInput, jobOutput, cost, recordedSize, wholeFrameMax, span]() mutable {
        decompressJob(state, std::move(jobInput), std::move(jobOutput), cost.windowLogLimit,
                      cost.ownStream, recordedSize, wholeFrameMax, std::move(span));
      });
  frameQueues.push(jobOutput);
  // The producer's own failures of this frame are reported in its place too.
  struct MarkReadError {
    BufferWorkQueue& output;
    const ReadStatus& status;
    ~MarkReadError() {
      if (status == ReadStatus::ReadError) output.fail("Error reading input");
    }
  };

  if (recordedSize != 0) {
    state.logWriter.write(4, "Decompressing a frame of size %zu", size_t{recordedSize});
    MarkReadError markReadError{*jobOutput, status};
    if (status == ReadStatus::EndOfInput) {
      // Cut right after the record, or inside the frame's first bytes.
      jobOutput->fail("Incomplete block");
    } else if (status == ReadStatus::MoreInput) {
      const bool fileHoldsFrame = inputSize && *inputSize >= bytesRead + restSize;
      try {
        status = readRecordedFrame(state.errors, *jobInput, *jobOutput, pieceSize, restSize,
                                   frameHead, fileHoldsFrame, input, bytesRead);
      } catch (const std::bad_alloc&) {
        // Marked before the job's input is finished on the way out, so the
        // job does not report the frame it was cut from instead.
        jobOutput->fail("Failed to allocate memory");
        done = true;
        return status;
      }
    }
    done = status != ReadStatus::MoreInput;
    return status;
  }

  state.logWriter.write(4, "%s\n",
                        "Input not in mulvex format, falling back to serial decompression");
  done = true;
  MarkReadError markReadError{*jobOutput, status};
  status = readSerialRest(state.errors, *jobInput, *jobOutput, pieceSize, status, input, bytesRead);
  return status;
}

}  // namespace

uint64_t asyncDecompressFrames(SharedState& state, FrameQueues& frameQueues, ThreadPool& workerPool,
                               FILE* input, uint64_t alreadyRead) {
  // The writer's loop ends only when frameQueues is finished.
  FinishOnExit<FrameQueues> finishFrames(frameQueues);

  const size_t pieceSize = QARN_DStreamInSize();
  // Counted from the input's start, so that an input some of which was
  // already decoded is not taken for one without a byte.
  uint64_t bytesRead = alreadyRead;
  try {
    // Shared with the output queues' deleters, which may outlive this call.
    const auto budget =
        std::make_shared<FrameBudget>(decompressionBudget(state.threadCount, state.memoryLimit));
    // Where the input ends as it is now: a recorded frame it holds whole is
    // read in one stretch.
    std::optional<uint64_t> inputSize = expectedRemainingBytes(input);
    if (inputSize) *inputSize += alreadyRead;
    std::weak_ptr<BufferWorkQueue> previousOutput;
    bool done = false;
    while (!done && !state.errors.failed()) {
      handleBoundary(state, frameQueues, workerPool, budget, input, pieceSize, inputSize, bytesRead,
                     previousOutput, done);
    }
  } catch (const std::bad_alloc&) {
    state.errors.record("Failed to allocate memory");
  }
  return bytesRead - alreadyRead;
}

}  // namespace mulvex
