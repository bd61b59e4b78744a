// decompress_job.h - decodes the compressed bytes of one job: a size frame
// and its frame, or in the serial fallback any run of frames.
#ifndef MULVEX_PIPELINE_DECOMPRESS_JOB_H
#define MULVEX_PIPELINE_DECOMPRESS_JOB_H

#include <cstddef>
#include <memory>

#include "concurrency/buffer_work_queue.h"
#include "pipeline/frame_budget.h"
#include "state/shared_state.h"

namespace mulvex {

// What a recorded frame's job may ask of the memory budget when a later
// frame of its span declares a larger window than the one it was charged
// for: `budget` to charge the difference on, and the output queue of the
// frame before (expired once the writer is past it), which says when the
// job's turn has come. Without a budget such a frame is decoded uncharged.
struct SpanCharge {
  std::shared_ptr<FrameBudget> budget;
  std::weak_ptr<BufferWorkQueue> previous;
};

// Decodes every Buffer popped from `input` (until it is finished and
// drained) through one stream from state.dStreams, frame after frame and
// skippable frame after skippable frame, pushing each library call's output
// onto `output` as soon as it is produced, as a piece (possibly empty) of
// its own allocation of QARN_DStreamOutSize() bytes.
// The job's own failures mark `output` (BufferWorkQueue::fail), to be
// reported by the writer once it has written everything pushed before:
// "Failed to allocate QARN_DStream", the library's error name, "Incomplete
// block" (the input ended inside a frame), "Failed to allocate memory". A
// failure recorded in state.errors or marked on `output` stops the job at
// its next test; pieces already pushed stay. On every way out the stream
// goes back to its pool, then `input` is finished (so a producer blocked on
// a bounded input queue is released and its further pushes are dropped)
// and then `output` is finished, as the very last action. On a normal end
// `input` was already finished by the producer. Runs on a worker thread.
// A windowLogLimit other than 0 is the window the job was charged for: a
// later frame of its span that declares a larger one (up to what the
// decoder accepts) is charged the difference on span.budget first, waiting
// as FrameBudget::acquireInTurn does, and given back when the job ends. With
// ownStream, or once a frame needs a window beyond what pooled streams
// keep, the job's stream is freed at its end instead of pooled.
//
// A wholeFrameMax other than 0 says that the input is one size frame (its
// first Buffer) and the recordedSize bytes of the frame it announces. When
// those arrive contiguous in one allocation and decode into at most
// wholeFrameMax bytes, they are decoded in one whole-buffer call (no
// history) and pushed as one Buffer of the decoded size (none
// for empty content), after the input is finished; otherwise the job
// streams as above, with the same pieces and failures.
void decompressJob(SharedState& state, std::shared_ptr<BufferWorkQueue> input,
                   std::shared_ptr<BufferWorkQueue> output, unsigned windowLogLimit = 0,
                   bool ownStream = false, size_t recordedSize = 0, size_t wholeFrameMax = 0,
                   SpanCharge span = {});

}  // namespace mulvex

#endif
