// write_output.h - the ordered writer: the single consumer of one input's
// output.
#ifndef MULVEX_DRIVER_WRITE_OUTPUT_H
#define MULVEX_DRIVER_WRITE_OUTPUT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "concurrency/buffer.h"
#include "concurrency/buffer_work_queue.h"
#include "concurrency/work_queue.h"
#include "state/shared_state.h"

namespace mulvex {

// Writes the whole span to `output` with as many block writes as it takes.
// Returns false as soon as the stream's error indicator is set (what was
// written before stays written). Any thread that owns `output`.
bool writeSpan(ByteSpan span, FILE* output);

// Takes the frames' output queues off frameQueues in the order they were
// queued and writes their Buffers to `output`. When compressing
// (decompressing false) it waits until each frame's queue is finished and
// writes the frame's size frame before its bytes; a frame too long for the
// 32 bits of a size frame records "Frame too large for its size frame".
// A failed write records "Failed to write output". After any failure,
// recorded here or elsewhere, nothing more is written: the frame queue in
// hand and every later one are drained until finished (so no job stays
// blocked on a bounded queue) and frameQueues until it is finished; a failed
// write keeps errno and settings.outputName for the reason line. Shows the
// progress line at level 2 (unless settings.writtenLine is false) and always
// ends with the clearing line, after stopping settings.view.
// Returns the bytes written, size frames included; returns only once
// frameQueues is finished and empty. Runs on the thread that handles the
// input; needs the producer to finish frameQueues and every job to finish
// its queue.
// What the writer needs to know of its output beyond the stream.
class ProgressView;

struct WriterSettings {
  std::string outputName;        // named with the system's reason of a failed write
  bool writtenLine = true;       // the "Written:" line; false while the progress view runs
  ProgressView* view = nullptr;  // stopped before the clearing line, when given
};

uint64_t writeOutput(SharedState& state, WorkQueue<std::shared_ptr<BufferWorkQueue>>& frameQueues,
                     FILE* output, bool decompressing, const WriterSettings& settings = {});

}  // namespace mulvex

#endif
