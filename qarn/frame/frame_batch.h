// frame_batch.h - a batch of container frames compressed on several
// threads at once, written in order as size frame + frame pairs. Shared by
// the whole-buffer and the streaming container.
#ifndef QARN_FRAME_FRAME_BATCH_H
#define QARN_FRAME_FRAME_BATCH_H

#include <cstddef>
#include <cstdint>

#include "qarn/qarn.h"

namespace qarn {

// What one thread needs, kept from one batch to the next by the streaming
// container: a compression stream and room for one compressed frame.
struct BatchWorker {
  QARN_CStream* stream = nullptr;
  uint8_t* out = nullptr;
  size_t capacity = 0;

  BatchWorker() = default;
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;
  ~BatchWorker();
  // Makes room for a frame of frameBytes content bytes. False when memory
  // is short.
  bool ready(size_t frameBytes);
};

// Compresses frameCount frames of src[0, srcSize), frame i holding
// min(frameSize, srcSize - i * frameSize) bytes, each through a stream
// initialised with params (pledging its size when params ask for content
// sizes), and writes them in order to dst as pairs of a size frame and the
// frame. Runs on up to `threads` threads, the calling thread one of them,
// using workers[0, threads); helpers are started and joined inside the
// call. Returns the bytes written, or an error code (QARN_error_dstTooSmall
// when dstCapacity is short, QARN_error_memory, a stream's error).
size_t compressFrameBatch(const QARN_parameters& params, const uint8_t* src, size_t srcSize,
                          size_t frameSize, size_t frameCount, uint8_t* dst, size_t dstCapacity,
                          BatchWorker* workers, unsigned threads);

// A thread count: nbThreads, or one per processor for 0.
unsigned resolveThreadCount(unsigned nbThreads);

}  // namespace qarn

#endif
