// compress_chunks.h - the producer of a compression run: cuts one input into
// frames and schedules one compress job per frame.
#ifndef MULVEX_PIPELINE_COMPRESS_CHUNKS_H
#define MULVEX_PIPELINE_COMPRESS_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "concurrency/buffer_work_queue.h"
#include "concurrency/thread_pool.h"
#include "concurrency/work_queue.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"

namespace mulvex {

// Input bytes per frame: 2^(window log + 2). Depends on nothing else, so a
// given level and window limit always cut an input at the same places.
// Needs window log + 2 below the bits of size_t. Pure; any thread.
size_t chooseFrameSize(const QARN_parameters& parameters);

// Reads `input` to its end (or to the first failure recorded in
// state.errors) in frames of chooseFrameSize(parameters) bytes. For each
// frame, in input order: creates its input and output queues, submits its
// compressJob to workerPool, pushes the output queue onto frameQueues
// (blocking while frameQueues is full) and reads the frame's input into the
// input queue, which it then finishes. At least one frame is made (the last
// may be empty) unless a failure is already recorded. A read error records
// "Error reading input"; memory short for a frame's input records "Failed
// to allocate memory". frameQueues is finished on every way out,
// exceptions included. Returns the number of bytes read. Runs on the
// producer thread of one input; needs the writer to keep popping
// frameQueues until it is finished.
uint64_t asyncCompressChunks(SharedState& state,
                             WorkQueue<std::shared_ptr<BufferWorkQueue>>& frameQueues,
                             ThreadPool& workerPool, FILE* input,
                             const QARN_parameters& parameters);

}  // namespace mulvex

#endif
