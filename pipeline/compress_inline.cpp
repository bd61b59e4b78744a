// compress_inline.cpp - frames compressed on the calling thread.
//
// Through the pipeline one thread's frame is read into an array (a copy),
// handed to a worker, copied again into the stream's window as it is
// compressed piece by piece, cut into Buffers and handed to the writer. When
// one thread compresses every frame anyway, the file is mapped instead and
// each frame is compressed by one whole-buffer call from the mapping (no
// window copy: the input is its own window) into one output array that is
// reused from frame to frame and written with its size frame in front.
//
// Frames are cut where asyncCompressChunks cuts them: every frameSize bytes,
// and a last frame with the remainder, empty when the size is a multiple of
// frameSize (the pipeline sees the end only through a read that returns
// nothing). A whole-buffer call with the stream's parameters makes the bytes
// the stream makes, so the output is the same at every thread count.
#include "pipeline/compress_inline.h"

#include <algorithm>
#include <new>
#include <optional>

#include "concurrency/buffer.h"
#include "pipeline/compress_chunks.h"
#include "pipeline/input_size.h"
#include "pipeline/mapped_input.h"
#include "pipeline/size_frame.h"

namespace mulvex {

InlineCompress compressInline(SharedState& state, FILE* input, uint32_t threadCount,
                              const QARN_parameters& parameters, const InlineWrite& write) {
  InlineCompress result;
  const size_t frameSize = chooseFrameSize(parameters);
  // More than a frame at more threads is the pipeline's; known before the
  // file is mapped.
  const std::optional<uint64_t> remaining = expectedRemainingBytes(input);
  if (!remaining || (threadCount > 1 && *remaining >= frameSize)) return result;
  const MappedInput mapping(input, 1);
  if (mapping.data() == nullptr) return result;
  const uint8_t* const data = mapping.data();
  const size_t length = mapping.size();
  if (threadCount > 1 && length >= frameSize) return result;
  state.logWriter.write(3, "Chosen frame size: %zu\n", frameSize);

  StreamPool<QARN_CCtx_s>::Handle context = state.cStreams->acquire();
  bool poisoned = false;  // abandoned inside a call: neither reused nor freed
  struct GiveBack {
    StreamPool<QARN_CCtx_s>::Handle& context;
    const QARN_parameters& parameters;
    bool& poisoned;
    ~GiveBack() {
      if (poisoned) {
        abandonContext(context.detach());
      } else if (context) {
        // Pooled streams are ready for a new frame with the run's parameters.
        const size_t r = QARN_initCStream_advanced(context.get(), nullptr, 0, parameters, 0);
        if (QARN_isError(r)) QARN_freeCStream(context.detach());
      }
    }
  } giveBack{context, parameters, poisoned};

  size_t at = 0;
  bool done = true;
  if (!context) {
    state.errors.record("Failed to allocate QARN_CStream");
  } else {
    Buffer out;
    try {
      const size_t room = QARN_compressBound(std::min(length, frameSize));
      out = room >= (size_t{1} << 20) ? Buffer::forFilling(room) : Buffer(room);
    } catch (const std::bad_alloc&) {
      state.errors.record("Failed to allocate memory");
    }
    while (!state.errors.failed()) {
      const size_t size = std::min(frameSize, length - at);
      // The last frame: a file that changed size meanwhile goes on through
      // the pipeline from this frame's start, which cuts it as it is now.
      if (size < frameSize && !mapping.sizeUnchanged()) {
        done = false;
        break;
      }
      state.logWriter.write(4, "%s\n", "Starting a new frame");
      size_t compressed = 0;
      if (!readMapping([&] {
            compressed = QARN_compressCCtx_advanced(context.get(), out.begin(), out.size(),
                                                    data + at, size, parameters);
          })) {
        poisoned = true;
        state.errors.record("Error reading input");
        break;
      }
      if (QARN_isError(compressed)) {
        state.errors.record(QARN_getErrorName(compressed));
        break;
      }
      auto record = SizeFrame::encode(static_cast<uint32_t>(compressed));
      if (!write(record.data(), record.size()) || !write(out.begin(), compressed)) break;
      at += size;
      if (size < frameSize) break;
    }
  }
  result.bytesRead = at;
  result.complete = done || state.errors.failed();
  mapping.consume(at, result.complete);
  return result;
}

}  // namespace mulvex
