// decompress_job.h - decodes the compressed bytes of one job: a size frame
// and its frame, or in the serial fallback any run of frames.
#ifndef MULVEX_PIPELINE_DECOMPRESS_JOB_H
#define MULVEX_PIPELINE_DECOMPRESS_JOB_H

#include <cstddef>
#include <memory>

#include "concurrency/buffer_work_queue.h"
#include "state/shared_state.h"

namespace mulvex {

// Decodes every Buffer popped from `input` (until it is finished and
// drained) through one stream from state.dStreams, frame after frame and
// skippable frame after skippable frame, pushing each library call's output
// onto `output` as soon as it is produced, as a piece (possibly empty) of
// its own allocation of QARN_DStreamOutSize() bytes.
// Failures recorded in state.errors: "Failed to allocate QARN_DStream", the
// library's error name, "Incomplete block" (the input ended inside a frame),
// "Failed to allocate memory". A failure recorded by anyone stops the job
// at its next test; pieces already pushed stay. On every way out the
// stream goes back to its pool, then `input` is finished (so a producer
// blocked on a bounded input queue is released and its further pushes are
// dropped) and then `output` is finished, as the very last action. On a
// normal end `input` was already finished by the producer. Runs on a worker
// thread.
// A windowLogLimit other than 0 refuses any frame that declares a larger
// window (the library's "window larger than the decoder accepts"), so the
// job stays within what its frame was charged for. With ownStream the job
// decodes with a stream of its own, freed when it ends, instead of one from
// the pool.
//
// A wholeFrameMax other than 0 says that the input is one size frame (its
// first Buffer) and the recordedSize bytes of the frame it announces. When
// those arrive contiguous in one allocation, hold one frame and decode into
// at most wholeFrameMax bytes, the frame is decoded in one whole-buffer call
// (no stream, no history) and pushed as one Buffer of its decoded size
// (none for an empty frame), after the input is finished; otherwise the job
// streams as above, with the same pieces and failures.
void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, unsigned windowLogLimit = 0,
                   bool ownStream = false, size_t recordedSize = 0, size_t wholeFrameMax = 0);

}  // namespace mulvex

#endif
