// compress_job.h - turns the input of one frame into one complete,
// independent Qarn frame.
#ifndef MULVEX_PIPELINE_COMPRESS_JOB_H
#define MULVEX_PIPELINE_COMPRESS_JOB_H

#include <cstddef>
#include <memory>

#include "concurrency/buffer_work_queue.h"
#include "state/shared_state.h"

namespace mulvex {

// Compresses every Buffer popped from `input` (until it is finished and
// drained) into one frame, streaming: each library call's output is pushed
// onto `output` at once, as a piece (possibly empty) of one allocation of
// QARN_compressBound(min(expectedSize, frameSize)) bytes, so output's byte
// total is the frame's length once the job ends. frameSize is the most input
// the frame can get; expectedSize what it probably gets (frameSize when
// nothing is known). Should the frame get more than expectedSize, the rest
// goes into a second allocation of QARN_compressBound(frameSize) bytes.
// Needs state.cStreams. Failures (no stream, a library error, a bound too
// small, memory for the frame's output: "Failed to allocate memory") are
// recorded in state.errors; a failure recorded by anyone stops
// the job at its next test. On every way out the stream goes back to its
// pool and then `output` is finished, as the very last action. `input` is
// never finished here. Runs on a worker thread.
void compressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                 std::shared_ptr<BufferWorkQueue> output, size_t frameSize, size_t expectedSize);

}  // namespace mulvex

#endif
