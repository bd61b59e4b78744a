// compress_job.cpp - one frame through one compression stream.
//
// The output of the whole frame goes into a single allocation of
// QARN_compressBound(expectedSize) bytes; after every library call the bytes
// it produced are split off the front (splitProduced) and pushed, so the
// writer later writes them straight from that allocation and the pieces lie
// contiguous in memory. Input Buffers are consumed in place. Only a frame
// that gets more input than expected (a file growing while it is read)
// needs a second allocation, of QARN_compressBound(frameSize) bytes, which
// then holds the rest of the frame whatever it is.
#include "pipeline/compress_job.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <vector>

#include "pipeline/finish_on_exit.h"
#include "pipeline/split_produced.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr std::string_view kBoundTooSmall = "QARN_compressBound() was too small";

// The frame's compression proper; its Buffers and the stream handle are
// released when it returns or throws, before the caller finishes the output.
void compressFrame(SharedState& state, BufferWorkQueue& input, BufferWorkQueue& output,
                   size_t frameSize, size_t expectedSize) {
  ErrorSlot& errors = state.errors;

  StreamPool<QARN_CCtx_s>::Handle stream = state.cStreams->acquire();
  if (!errors.require(stream.get() != nullptr, "Failed to allocate QARN_CStream")) return;
  size_t result = QARN_CCtx_reset(stream.get(), QARN_reset_session_only);
  if (!errors.require(!QARN_isError(result), QARN_getErrorName(result))) return;

  Buffer outBuffer(QARN_compressBound(std::min(expectedSize, frameSize)));
  StreamOutput outRecord{outBuffer.begin(), outBuffer.size(), 0};
  bool spareTaken = expectedSize >= frameSize;
  // True when there is room for the next call, after taking the spare
  // allocation if the first one is full.
  auto haveRoom = [&] {
    if (!outBuffer.empty()) return true;
    if (spareTaken) return false;
    spareTaken = true;
    outBuffer = Buffer(QARN_compressBound(frameSize));
    outRecord = StreamOutput{outBuffer.begin(), outBuffer.size(), 0};
    return true;
  };
  // The frame's whole input first: its header records the content size,
  // which lets a listing read a file's sizes without decoding it. The
  // producer reads the next frames meanwhile, so only the first frame of an
  // input waits for its bytes. The failure test follows each pop, so a
  // Buffer delivered after a failure is not compressed.
  std::vector<Buffer> pieces;
  size_t contentSize = 0;
  for (Buffer piece; input.pop(piece) && !errors.failed();) {
    contentSize += piece.size();
    pieces.push_back(std::move(piece));
  }
  if (errors.failed()) return;
  result = QARN_CCtx_setPledgedSrcSize(stream.get(), contentSize);
  if (!errors.require(!QARN_isError(result), QARN_getErrorName(result))) return;

  for (Buffer& inBuffer : pieces) {
    if (errors.failed()) return;
    StreamInput inRecord{inBuffer.begin(), inBuffer.size(), 0};
    while (!inBuffer.empty() && !errors.failed()) {
      if (!errors.require(haveRoom(), kBoundTooSmall)) return;
      result = QARN_compressStream(stream.get(), &outRecord, &inRecord);
      if (!errors.require(!QARN_isError(result), QARN_getErrorName(result))) return;
      state.progress.add(inRecord.pos, outRecord.pos);
      output.push(splitProduced(outBuffer, outRecord));
      const size_t consumed = inRecord.pos;
      inBuffer.dropFront(consumed);
      inRecord.src = inBuffer.begin();
      inRecord.size = inBuffer.size();
      inRecord.pos = 0;
    }
    inBuffer = Buffer();  // its bytes are in the stream's window now
  }

  // The frame's end, flushed until the library reports it complete.
  do {
    if (!errors.require(haveRoom(), kBoundTooSmall)) return;
    result = QARN_endStream(stream.get(), &outRecord);
    if (!errors.require(!QARN_isError(result), QARN_getErrorName(result))) return;
    state.progress.add(0, outRecord.pos);
    output.push(splitProduced(outBuffer, outRecord));
  } while (result != 0 && !errors.failed());
}

}  // namespace

void compressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                 std::shared_ptr<BufferWorkQueue> output, size_t frameSize, size_t expectedSize) {
  // Finished last, after the frame's Buffers and stream are released.
  FinishOnExit<BufferWorkQueue> finishOutput(*output);
  try {
    compressFrame(state, *input, *output, frameSize, expectedSize);
  } catch (const std::bad_alloc&) {
    // A frame's output allocation can be large (levels with big windows, many
    // threads): running short of memory fails this input, not the process.
    state.errors.record("Failed to allocate memory");
  }
}

}  // namespace mulvex
