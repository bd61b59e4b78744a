// decompress_job.cpp - one job's bytes through one decompression stream.
//
// The stream is reset once per job and re-initialised after every frame it
// completes (a result of 0), so the same loop decodes a size frame with its
// frame or a whole serial run of frames and skippable frames. Every library
// call gets a fresh allocation of one block's worth of output room; only the
// produced prefix is pushed, without copying, and it keeps that allocation
// alive until the writer has written it. A job charged for one window (see
// pipeline/frame_budget.h) refuses a later frame of its span that declares
// a larger one, and a job given a stream of its own frees it at its end, so
// a large history never stays behind in the pool.
//
// Stopping: the job ends normally only when its input is finished and
// drained and the last frame is complete. It ends early on any failure; it
// then finishes its input queue as well, because in the serial fallback
// that queue is bounded and the producer may be waiting for room in it: the
// finish releases the producer, whose later pushes are dropped, and the
// producer sees the failure after its current piece.
#include "pipeline/decompress_job.h"

#include <memory>
#include <new>

#include "pipeline/finish_on_exit.h"
#include "pipeline/frame_budget.h"
#include "pipeline/split_produced.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr const char* kIncomplete = "Incomplete block";
// The library's own text for a window beyond what a stream may use, taken
// from a frame head that declares 2^41.
const char* windowRefusal() {
  static const char* const text = [] {
    const uint8_t head[] = {0x51, 0x52, 0x4e, 0xb5, 0x1f};
    uint8_t room[1];
    return QARN_getErrorName(QARN_decompress(room, sizeof room, head, sizeof head));
  }();
  return text;
}

// The job's steps; the guards of decompressJob do the exit work.
void decodeAll(SharedState& state, BufferWorkQueue& input, BufferWorkQueue& output,
               unsigned windowLogLimit, bool ownStream) {
  ErrorSlot& errors = state.errors;

  StreamPool<QARN_DCtx_s>::Handle pooled;
  std::unique_ptr<QARN_DStream, size_t (*)(QARN_DStream*)> own(nullptr, QARN_freeDStream);
  if (ownStream) {
    own.reset(QARN_createDStream());
  } else {
    pooled = state.dStreams->acquire();
  }
  QARN_DCtx_s* const stream = ownStream ? own.get() : pooled.get();
  if (!errors.require(stream != nullptr, "Failed to allocate QARN_DStream")) return;
  WindowGuard windowGuard(windowLogLimit);
  size_t result = QARN_DCtx_reset(stream, QARN_reset_session_only);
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
      if (!errors.require(windowGuard.admits(inBuffer.begin(), inBuffer.size()), windowRefusal())) {
        return;
      }
      lastResult = QARN_decompressStream(stream, &outRecord, &inRecord);
      if (!errors.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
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
  if (errors.failed()) return;

  // More than 1: the input ended while the decoder wanted more of it.
  if (!errors.require(lastResult <= 1, kIncomplete)) return;
  // 1: decoded bytes wait for output room; deliver them with no input.
  while (lastResult == 1) {
    outBuffer = Buffer(outSize);
    StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
    StreamInput noInput{nullptr, 0, 0};
    lastResult = QARN_decompressStream(stream, &outRecord, &noInput);
    if (!errors.require(!QARN_isError(lastResult), QARN_getErrorName(lastResult))) return;
    output.push(splitProduced(outBuffer, outRecord));
    outBuffer = Buffer();
  }
  // Delivering the pending bytes may reveal that the frame is not complete.
  errors.require(lastResult == 0, kIncomplete);
}

}  // namespace

void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, unsigned windowLogLimit,
                   bool ownStream) {
  // Destroyed in reverse order: the stream is back in its pool (inside
  // decodeAll) before the input is finished, and the output is finished
  // last.
  FinishOnExit<BufferWorkQueue> finishOutput(*output);
  FinishOnExit<BufferWorkQueue> finishInput(*input);
  try {
    decodeAll(state, *input, *output, windowLogLimit, ownStream);
  } catch (const std::bad_alloc&) {
    state.errors.record("Failed to allocate memory");
  }
}

}  // namespace mulvex
