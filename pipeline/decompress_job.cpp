// decompress_job.cpp - one job's bytes through one decompression stream,
// or a recorded frame in one whole-buffer call.
//
// The stream is reset once per job and re-initialised after every frame it
// completes (a result of 0), so the same loop decodes a size frame with its
// frame or a whole serial run of frames and skippable frames. Every library
// call gets a fresh allocation of one block's worth of output room; only the
// produced prefix is pushed, without copying, and it keeps that allocation
// alive until the writer has written it.
//
// A recorded frame is usually read into one allocation (the producer's
// stretch), so once all of it has arrived it lies contiguous in memory and
// is decoded by one whole-buffer call straight into one output array: no
// history buffer that grows and slides, no copy from it into 128 KiB
// pieces, one write for the writer. The array holds at most kWholeFrameMax
// bytes, what the frame's output queue may hold anyway, so memory stays
// within the same bound; its untouched pages cost nothing. A frame that
// does not fit, is not contiguous, or fails to decode goes through the
// stream from its first byte instead, which yields exactly the pieces and
// the failure the stream would have given: the whole-buffer call only ever
// replaces a successful decode.
//
// Stopping: the job ends normally only when its input is finished and
// drained and the last frame is complete. It ends early on any failure; it
// then finishes its input queue as well, because in the serial fallback
// that queue is bounded and the producer may be waiting for room in it: the
// finish releases the producer, whose later pushes are dropped, and the
// producer sees the failure after its current piece.
#include "pipeline/decompress_job.h"

#include <new>
#include <vector>

#include "pipeline/finish_on_exit.h"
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

// The streaming decode of everything `input` delivers. The guards of
// decompressJob do the exit work.
void decodeAll(SharedState& state, JobInput& input, BufferWorkQueue& output) {
  ErrorSlot& errors = state.errors;

  StreamPool<QARN_DCtx_s>::Handle stream = state.dStreams->acquire();
  if (!errors.require(stream.get() != nullptr, "Failed to allocate QARN_DStream")) return;
  size_t result = QARN_DCtx_reset(stream.get(), QARN_reset_session_only);
  if (!errors.require(!QARN_isError(result), QARN_getErrorName(result))) return;

  const size_t outSize = QARN_DStreamOutSize();
  size_t lastResult = 0;
  Buffer inBuffer;
  Buffer outBuffer;

  // The failure test follows the pop, so a Buffer delivered after a failure
  // is not decoded.
  while (input.pop(inBuffer) && !errors.failed()) {
    StreamInput inRecord{inBuffer.begin(), inBuffer.size(), 0};
    while (!inBuffer.empty() && !errors.failed()) {
      outBuffer = Buffer(outSize);
      StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
      lastResult = QARN_decompressStream(stream.get(), &outRecord, &inRecord);
      if (!errors.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
      output.push(splitProduced(outBuffer, outRecord));
      inBuffer.dropFront(inRecord.pos);
      inRecord = StreamInput{inBuffer.begin(), inBuffer.size(), 0};
      // A frame has ended; whatever follows starts a new one.
      if (lastResult == 0) QARN_initDStream(stream.get());
      outBuffer = Buffer();
    }
  }
  if (errors.failed()) return;

  // More than 1: the input ended while the decoder wanted more of it.
  if (!errors.require(lastResult <= 1, kIncomplete)) return;
  // 1: decoded bytes wait for output room; deliver them with no input.
  while (lastResult == 1) {
    outBuffer = Buffer(outSize);
    StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
    StreamInput noInput{nullptr, 0, 0};
    lastResult = QARN_decompressStream(stream.get(), &outRecord, &noInput);
    if (!errors.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
    output.push(splitProduced(outBuffer, outRecord));
    outBuffer = Buffer();
  }
  // Delivering the pending bytes may reveal that the frame is not complete.
  errors.require(lastResult == 0, kIncomplete);
}

// Decodes `frame` (the whole recorded frame, its record excluded) by one
// whole-buffer call into one array and pushes it. False, with nothing
// pushed, when the frame does not decode into kWholeFrameMax bytes or the
// array cannot be had: the caller then streams the frame.
bool decodeWhole(const Buffer& frame, BufferWorkQueue& output) {
  Buffer decoded;
  try {
    // A frame of this much compressed data decodes to megabytes.
    decoded = frame.size() >= kLargeFrame ? Buffer::forFilling(kWholeFrameMax)
                                          : Buffer(kWholeFrameMax);
  } catch (const std::bad_alloc&) {
    return false;  // the stream needs far less memory at once
  }
  const size_t result =
      QARN_decompress(decoded.begin(), decoded.size(), frame.begin(), frame.size());
  if (QARN_isError(result)) return false;
  decoded.dropBack(decoded.size() - result);
  if (!decoded.empty()) output.push(std::move(decoded));
  return true;
}

// A recorded frame: its record, then the frame's pieces, which are joined
// while they continue one another in one allocation. A whole, contiguous
// frame of the recorded size is decoded in one call; anything else, and a
// frame that call does not decode, is streamed from the record on.
void decodeRecorded(SharedState& state, BufferWorkQueue& queue, BufferWorkQueue& output,
                    size_t recordedSize) {
  if (state.errors.failed()) return;
  // A frame that fits in one of the producer's stretches is taken once it
  // has all arrived: one wake-up instead of one per piece. Larger frames are
  // taken piece by piece, so that their pieces can be streamed as they come.
  if (recordedSize <= kWaitWholeMax) queue.awaitFinish();
  std::vector<Buffer> taken;
  Buffer piece;
  if (queue.pop(piece)) taken.push_back(std::move(piece));  // the record
  Buffer frame;
  bool contiguous = true;
  while (contiguous && queue.pop(piece)) {
    if (state.errors.failed()) return;
    if (frame.begin() == nullptr) {
      frame = std::move(piece);
    } else if (!frame.joinAdjacent(piece)) {
      contiguous = false;
      taken.push_back(std::move(frame));
      taken.push_back(std::move(piece));
    }
  }
  if (state.errors.failed()) return;
  if (contiguous) {
    if (frame.size() == recordedSize && decodeWhole(frame, output)) return;
    taken.push_back(std::move(frame));
  }
  JobInput input(queue, std::move(taken));
  decodeAll(state, input, output);
}

}  // namespace

void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, size_t recordedSize) {
  // Destroyed in reverse order: the stream is back in its pool (inside
  // decodeAll) before the input is finished, and the output is finished
  // last.
  FinishOnExit<BufferWorkQueue> finishOutput(*output);
  FinishOnExit<BufferWorkQueue> finishInput(*input);
  try {
    if (recordedSize != 0) {
      decodeRecorded(state, *input, *output, recordedSize);
    } else {
      JobInput all(*input, {});
      decodeAll(state, all, *output);
    }
  } catch (const std::bad_alloc&) {
    state.errors.record("Failed to allocate memory");
  }
}

}  // namespace mulvex
