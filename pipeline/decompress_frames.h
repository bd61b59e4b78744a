// decompress_frames.h - the producer of a decompression run: cuts one input
// at its size frames and schedules one decompress job per frame.
#ifndef MULVEX_PIPELINE_DECOMPRESS_FRAMES_H
#define MULVEX_PIPELINE_DECOMPRESS_FRAMES_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "concurrency/buffer_work_queue.h"
#include "concurrency/thread_pool.h"
#include "concurrency/work_queue.h"
#include "state/shared_state.h"

namespace mulvex {

// Reads `input` to its end (or to the first failure recorded in
// state.errors) from frame boundary to frame boundary. At each boundary it
// reads up to 12 bytes; when they are a size frame, the record and the
// frame it announces go to one decompressJob; otherwise everything from the
// boundary on goes to one last job (the serial fallback, both of its queues
// bounded to 64 Buffers). For each job, in input order: submits it to
// workerPool, pushes its output queue onto frameQueues (blocking while
// frameQueues is full) and then fills its input queue, which it finishes.
// A recorded frame is read as it arrives into allocations of at most a few
// MiB, whatever size the record claims. Before a job starts, its cost (the
// window its frame declares, its bounded queues, its compressed bytes; see
// pipeline/frame_budget.h) must fit the run's memory budget beside the
// frames still in flight: the producer waits for the writer until it does.
// Failures: those of a frame (its job's, "Incomplete block" when the input
// ended before a recorded frame was complete, "Error reading input" when a
// read failed, "Failed to allocate memory" when an input allocation failed)
// mark that frame's output queue, and a read that fails at a boundary marks
// an output queue of its own, so that the writer reports each after every
// frame before it; the library's "not Qarn data" for an input without a
// single byte (no job is created) is recorded in state.errors at once.
// frameQueues and every input queue created are finished on every way out,
// exceptions included. Returns the number of bytes it read, size frames
// included. alreadyRead counts bytes of the same input decoded before the
// call (then it does not report an input without a byte). Needs
// state.dStreams. Runs on the producer thread of one input; needs the
// writer to keep popping frameQueues until it is finished and to drain
// abandoned frame queues until they are finished.
uint64_t asyncDecompressFrames(SharedState& state,
                               WorkQueue<std::shared_ptr<BufferWorkQueue>>& frameQueues,
                               ThreadPool& workerPool, FILE* input, uint64_t alreadyRead = 0);

}  // namespace mulvex

#endif
