// decompress_job.cpp - one job's bytes through one decompression stream.
//
// The stream is reset once per job and re-initialised after every frame it
// completes (a result of 0), so the same loop decodes a size frame with its
// frame or a whole serial run of frames and skippable frames. Every library
// call gets a fresh allocation of one block's worth of output room; only the
// produced prefix is pushed, without copying, and it keeps that allocation
// alive until the writer has written it. A job charged for one window (see
// pipeline/frame_budget.h) that meets a later frame of its span declaring a
// larger one charges the difference before decoding it, and a stream whose
// frames needed more than pooled streams keep is freed at the job's end, so
// a large history never stays behind in the pool.
//
// A recorded frame is usually read into one allocation (the producer's
// stretch), so once all of it has arrived it lies contiguous in memory and
// is decoded by one whole-buffer call straight into one output array: no
// stream, no history buffer that grows and slides, no copy from it into
// 128 KiB pieces, one write for the writer. The array is no larger than the
// output queue the frame was charged for (at most 32 MiB), so the frame
// stays within its charge; its untouched pages cost nothing. A frame that
// does not fit, is not contiguous, or fails to decode goes through the
// stream from its first byte instead, which yields exactly the pieces and
// the failure the stream would have given: the whole-buffer call only ever
// replaces a successful decode.
//
// Failures: the job's own failure marks its output queue instead of the
// run's error slot; the writer reports it once it has written every frame
// before and every piece pushed before the failure, so that what a damaged
// input yields does not depend on how many threads decode it.
//
// Stopping: the job ends normally only when its input is finished and
// drained and the last frame is complete. It ends early on any failure; it
// then finishes its input queue as well, because in the serial fallback
// that queue is bounded and the producer may be waiting for room in it: the
// finish releases the producer, whose later pushes are dropped, and the
// producer sees the failure on the job's output queue after its current
// piece.
#include "pipeline/decompress_job.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "pipeline/finish_on_exit.h"
#include "pipeline/frame_budget.h"
#include "pipeline/split_produced.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr const char* kIncomplete = "Incomplete block";
// The largest output array of a whole-buffer decode: 256 Buffers of one
// decoder output each, the most a recorded frame's output queue holds, and
// a whole frame that mulvex wrote at the default window limit.
constexpr size_t kWholeFrameMax = size_t{32} << 20;

// Recorded frames up to this size (the producer's largest stretch) are
// read into one allocation.
constexpr size_t kWaitWholeMax = size_t{4} << 20;

// From this compressed size on, the output array is backed by large pages:
// the decoded frame is then typically megabytes, and a 2 MiB page costs
// less than the 512 faults of small ones. Below it a small frame would pay
// for clearing a whole large page it does not fill.
constexpr size_t kLargeFrame = size_t{256} << 10;

// The job's input: the Buffers already taken off the queue (in order),
// then the queue itself.
class JobInput {
 public:
  JobInput(BufferWorkQueue& queue, std::vector<Buffer> taken)
      : queue(queue), taken(std::move(taken)) {}

  // As BufferWorkQueue::pop.
  bool pop(Buffer& slot) {
    if (next < taken.size()) {
      slot = std::move(taken[next++]);
      return true;
    }
    return queue.pop(slot);
  }

 private:
  BufferWorkQueue& queue;
  std::vector<Buffer> taken;
  size_t next = 0;
};

// The job's failures: its own mark its output queue, so that the writer
// reports them in frame order; a failure anywhere stops it.
class JobFailures {
 public:
  JobFailures(const ErrorSlot& errors, BufferWorkQueue& output) : errors(errors), output(output) {}

  bool failed() const { return errors.failed() || output.failure() != nullptr; }

  // As ErrorSlot::require, with the message marked on the output queue.
  bool require(bool condition, const char* message) {
    if (!condition) {
      output.fail(message);
      return false;
    }
    return !failed();
  }

  void record(const char* message) { output.fail(message); }

 private:
  const ErrorSlot& errors;
  BufferWorkQueue& output;
};

// The charge taken for later frames of a span, given back when the job
// ends.
class LaterFrameCharge {
 public:
  explicit LaterFrameCharge(const SpanCharge& span) : span(span) {}
  LaterFrameCharge(const LaterFrameCharge&) = delete;
  LaterFrameCharge& operator=(const LaterFrameCharge&) = delete;
  ~LaterFrameCharge() {
    if (held != 0) span.budget->release(held);
  }

  // Charges what a window of toLog costs beyond one of fromLog.
  void grow(unsigned fromLog, unsigned toLog) {
    if (!span.budget) return;
    const uint64_t more = laterWindowCharge(fromLog, toLog);
    const std::weak_ptr<BufferWorkQueue>& previous = span.previous;
    span.budget->acquireInTurn(more, [&previous] { return previous.expired(); });
    held += more;
  }

 private:
  const SpanCharge& span;
  uint64_t held = 0;
};

// The stream of a job: pooled, or its own; a pooled one whose frames needed
// a large window is freed at the end instead of going back.
class JobStream {
 public:
  JobStream(SharedState& state, bool own) {
    if (own) {
      stream = QARN_createDStream();
      owned = true;
    } else {
      pooled = state.dStreams->acquire();
      stream = pooled.get();
    }
  }
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;
  ~JobStream() {
    if (owned) QARN_freeDStream(stream);
  }

  QARN_DCtx_s* get() const { return stream; }

  // Frees the stream at the end, whoever it came from.
  void keepOutOfPool() {
    if (owned || stream == nullptr) return;
    pooled.detach();
    owned = true;
  }

 private:
  StreamPool<QARN_DCtx_s>::Handle pooled;
  QARN_DCtx_s* stream = nullptr;
  bool owned = false;
};

// The streaming decode of everything `input` delivers. The guards of
// decompressJob do the exit work.
void decodeAll(SharedState& state, JobFailures& failures, JobInput& input, BufferWorkQueue& output,
               unsigned windowLogLimit, bool ownStream, const SpanCharge& span) {
  JobStream jobStream(state, ownStream);
  QARN_DCtx_s* const stream = jobStream.get();
  if (!failures.require(stream != nullptr, "Failed to allocate QARN_DStream")) return;
  // Declared after the stream, so the charge goes back once it is freed.
  LaterFrameCharge laterCharge(span);
  WindowGuard windowGuard(windowLogLimit);
  unsigned chargedLog = windowLogLimit;
  size_t result = QARN_DCtx_reset(stream, QARN_reset_session_only);
  if (!failures.require(!QARN_isError(result), QARN_getErrorName(result))) return;

  const size_t outSize = QARN_DStreamOutSize();
  size_t lastResult = 0;
  Buffer inBuffer;
  Buffer outBuffer;

  // The failure test follows the pop, so a Buffer delivered after a failure
  // is not decoded.
  while (input.pop(inBuffer) && !failures.failed()) {
    StreamInput inRecord{inBuffer.begin(), inBuffer.size(), 0};
    while (!inBuffer.empty() && !failures.failed()) {
      outBuffer = Buffer(outSize);
      StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
      if (!windowGuard.admits(inBuffer.begin(), inBuffer.size())) {
        // A later frame of the span needs a larger window than the job was
        // charged for: charge the difference before its history can grow.
        const unsigned windowLog = windowGuard.refusedWindowLog();
        laterCharge.grow(chargedLog, windowLog);
        chargedLog = windowLog;
        windowGuard.raise(windowLog);
        if (windowNeedsOwnStream(windowLog)) jobStream.keepOutOfPool();
        if (failures.failed()) return;
      }
      lastResult = QARN_decompressStream(stream, &outRecord, &inRecord);
      if (!failures.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
      state.progress.add(inRecord.pos, outRecord.pos);
      output.push(splitProduced(outBuffer, outRecord));
      inBuffer.dropFront(inRecord.pos);
      inRecord = StreamInput{inBuffer.begin(), inBuffer.size(), 0};
      // A frame has ended; whatever follows starts a new one.
      if (lastResult == 0) {
        QARN_initDStream(stream);
        windowGuard.frameEnded();
      }
      outBuffer = Buffer();
    }
  }
  if (failures.failed()) return;

  // More than 1: the input ended while the decoder wanted more of it.
  if (!failures.require(lastResult <= 1, kIncomplete)) return;
  // 1: decoded bytes wait for output room; deliver them with no input.
  while (lastResult == 1) {
    outBuffer = Buffer(outSize);
    StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
    StreamInput noInput{nullptr, 0, 0};
    lastResult = QARN_decompressStream(stream, &outRecord, &noInput);
    if (!failures.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
    state.progress.add(0, outRecord.pos);
    output.push(splitProduced(outBuffer, outRecord));
    outBuffer = Buffer();
  }
  // Delivering the pending bytes may reveal that the frame is not complete.
  failures.require(lastResult == 0, kIncomplete);
}

// Decodes `frame` (the whole recorded frame, its record excluded) by one
// whole-buffer call into one array of `room` bytes and pushes it. False,
// with nothing pushed, when the frame does not decode into that room or the
// array cannot be had: the caller then streams the frame.
bool decodeWhole(const Buffer& frame, size_t room, BufferWorkQueue& output,
                 ProgressCounters& progress) {
  Buffer decoded;
  try {
    // A frame of this much compressed data decodes to megabytes.
    decoded = frame.size() >= kLargeFrame ? Buffer::forFilling(room) : Buffer(room);
  } catch (const std::bad_alloc&) {
    return false;  // the stream needs far less memory at once
  }
  // The one-shot call, not a pooled context: with many workers it costs the
  // kernel less (measured at -p7 on 64 MB of level-1 frames: 24 against 31
  // ms of system time), and one thread's frames are decoded on the calling
  // thread with a pooled context anyway.
  const size_t result =
      QARN_decompress(decoded.begin(), decoded.size(), frame.begin(), frame.size());
  if (QARN_isError(result)) return false;
  decoded.dropBack(decoded.size() - result);
  progress.add(frame.size(), result);
  if (!decoded.empty()) output.push(std::move(decoded));
  return true;
}

// A recorded frame: its record, then the frame's pieces, which are joined
// while they continue one another in one allocation. A whole, contiguous
// frame of the recorded size is decoded in one call; anything else, and a
// frame that call does not decode, is streamed from the record on.
void decodeRecorded(SharedState& state, JobFailures& failures, BufferWorkQueue& queue,
                    BufferWorkQueue& output, unsigned windowLogLimit, bool ownStream,
                    size_t recordedSize, size_t wholeFrameMax, const SpanCharge& span) {
  if (failures.failed()) return;
  // A frame that fits in one of the producer's stretches is taken once it
  // has all arrived: one wake-up instead of one per piece. Larger frames are
  // taken piece by piece, so that their pieces can be streamed as they come.
  if (recordedSize <= kWaitWholeMax) queue.awaitFinish();
  std::vector<Buffer> taken;
  Buffer piece;
  if (queue.pop(piece)) taken.push_back(std::move(piece));  // the record
  // The pieces themselves are kept too: streamed, they give exactly the
  // results of a job that never tried the whole-buffer call.
  Buffer frame;
  bool contiguous = true;
  while (contiguous && queue.pop(piece)) {
    if (failures.failed()) return;
    if (frame.begin() == nullptr) {
      frame = piece;
    } else if (!frame.joinAdjacent(piece)) {
      contiguous = false;
    }
    taken.push_back(std::move(piece));
  }
  if (failures.failed()) return;
  // The whole-buffer call keeps no history, so the windows its frames
  // declare cost nothing beyond the output array charged for.
  if (contiguous && frame.size() == recordedSize &&
      decodeWhole(frame, std::min(wholeFrameMax, kWholeFrameMax), output, state.progress)) {
    return;
  }
  frame = Buffer();
  JobInput input(queue, std::move(taken));
  decodeAll(state, failures, input, output, windowLogLimit, ownStream, span);
}

}  // namespace

void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, unsigned windowLogLimit, bool ownStream,
                   size_t recordedSize, size_t wholeFrameMax, SpanCharge span) {
  // Destroyed in reverse order: the stream is back in its pool (inside
  // decodeAll) before the input is finished, and the output is finished
  // last.
  FinishOnExit<BufferWorkQueue> finishOutput(*output);
  FinishOnExit<BufferWorkQueue> finishInput(*input);
  JobFailures failures(state.errors, *output);
  try {
    if (recordedSize != 0 && wholeFrameMax != 0) {
      decodeRecorded(state, failures, *input, *output, windowLogLimit, ownStream, recordedSize,
                     wholeFrameMax, span);
    } else {
      JobInput all(*input, {});
      decodeAll(state, failures, all, *output, windowLogLimit, ownStream, span);
    }
  } catch (const std::bad_alloc&) {
    failures.record("Failed to allocate memory");
  }
}

}  // namespace mulvex
