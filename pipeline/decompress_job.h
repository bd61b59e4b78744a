// decompress_job.h - decodes the compressed bytes of one job: a size frame
// and its frame, or in the serial fallback any run of frames.
#ifndef MULVEX_PIPELINE_DECOMPRESS_JOB_H
#define MULVEX_PIPELINE_DECOMPRESS_JOB_H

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
//
// A recordedSize other than 0 says that the input is one size frame (its
// first Buffer) and the recordedSize bytes of the frame it announces. When
// those arrive contiguous in one allocation and decode into at most 32 MiB,
// the frame is decoded in one whole-buffer call and pushed as one Buffer of
// its decoded size (none for an empty frame), after the input is finished;
// otherwise the job streams as above, with the same pieces and failures.
void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, size_t recordedSize = 0);

}  // namespace mulvex

#endif
