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
// A recorded frame is usually read into one allocation (the producer's
// stretch), so once all of it has arrived it lies contiguous in memory and
// is decoded by one whole-buffer call straight into one output array: no
// stream, no history buffer that grows and slides, no copy from it into
// 128 KiB pieces, one write for the writer. The array is no larger than the
// output queue the frame was charged for (at most 32 MiB), so the frame
// stays within its charge; its untouched pages cost nothing. The call is
// made only for a span that holds one frame (no frame magic after its
// start), so no later frame escapes the window rule. A frame that does not
// fit, is not contiguous, or fails to decode goes through the stream from
// its first byte instead, which yields exactly the pieces and the failure
// the stream would have given: the whole-buffer call only ever replaces a
// successful decode.
//
// Stopping: the job ends normally only when its input is finished and
// drained and the last frame is complete. It ends early on any failure; it
// then finishes its input queue as well, because in the serial fallback
// that queue is bounded and the producer may be waiting for room in it: the
// finish releases the producer, whose later pushes are dropped, and the
// producer sees the failure after its current piece.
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

// The first four bytes of every Qarn frame, little-endian (docs/format.md).
constexpr uint8_t kFrameMagic[4] = {0x51, 0x52, 0x4e, 0xb5};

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
void decodeAll(SharedState& state, JobInput& input, BufferWorkQueue& output,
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
    state.progress.add(0, outRecord.pos);
    output.push(splitProduced(outBuffer, outRecord));
    outBuffer = Buffer();
  }
  // Delivering the pending bytes may reveal that the frame is not complete.
  errors.require(lastResult == 0, kIncomplete);
}

// Whether `frame` holds the start of one frame only: no frame magic after
// its first byte. (A match inside compressed bytes only sends the frame
// through the stream.)
bool holdsOneFrame(const Buffer& frame) {
  if (frame.size() < sizeof kFrameMagic) return true;
  return memmem(frame.begin() + 1, frame.size() - 1, kFrameMagic, sizeof kFrameMagic) == nullptr;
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
void decodeRecorded(SharedState& state, BufferWorkQueue& queue, BufferWorkQueue& output,
                    unsigned windowLogLimit, bool ownStream, size_t recordedSize,
                    size_t wholeFrameMax) {
  if (state.errors.failed()) return;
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
    if (state.errors.failed()) return;
    if (frame.begin() == nullptr) {
      frame = piece;
    } else if (!frame.joinAdjacent(piece)) {
      contiguous = false;
    }
    taken.push_back(std::move(piece));
  }
  if (state.errors.failed()) return;
  if (contiguous && frame.size() == recordedSize && holdsOneFrame(frame) &&
      decodeWhole(frame, std::min(wholeFrameMax, kWholeFrameMax), output, state.progress)) {
    return;
  }
  frame = Buffer();
  JobInput input(queue, std::move(taken));
  decodeAll(state, input, output, windowLogLimit, ownStream);
}

}  // namespace

void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, unsigned windowLogLimit, bool ownStream,
                   size_t recordedSize, size_t wholeFrameMax) {
  // Destroyed in reverse order: the stream is back in its pool (inside
  // decodeAll) before the input is finished, and the output is finished
  // last.
  FinishOnExit<BufferWorkQueue> finishOutput(*output);
  FinishOnExit<BufferWorkQueue> finishInput(*input);
  try {
    if (recordedSize != 0 && wholeFrameMax != 0) {
      decodeRecorded(state, *input, *output, windowLogLimit, ownStream, recordedSize,
                     wholeFrameMax);
    } else {
      JobInput all(*input, {});
      decodeAll(state, all, *output, windowLogLimit, ownStream);
    }
  } catch (const std::bad_alloc&) {
    state.errors.record("Failed to allocate memory");
  }
}

}  // namespace mulvex
