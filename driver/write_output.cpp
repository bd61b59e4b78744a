// write_output.cpp - the ordered writer.
//
// Frames leave in the order the producer queued them, whatever order the
// workers finish in. When compressing, a frame is written only once its job
// has finished its queue: only then is the queue's byte total the frame's
// compressed length, which the size frame in front of it records. When
// decompressing, Buffers are written as soon as the job at the head pushes
// them.
//
// Stopping: once a failure is recorded the writer still takes everything
// off its queues, writing nothing. The producer may wait for room in the
// bounded frameQueues, and in the serial decompression fallback a job may
// wait for room in its bounded output queue; draining each abandoned frame
// queue until its job finishes it, and frameQueues until the producer
// finishes it, releases both. Draining cannot wait on the writer itself:
// every queued frame's job was submitted before its queue was queued, jobs
// run in submission order, and a job waits only for its own input, which the
// producer finishes before it starts the next frame.
#include "driver/write_output.h"

#include <cerrno>
#include <limits>

#include "driver/progress_view.h"
#include "pipeline/size_frame.h"

namespace mulvex {
namespace {

// Pops and drops until the queue is finished and empty.
void drain(BufferWorkQueue& frame) {
  Buffer piece;
  while (frame.pop(piece)) {
  }
}

// Writes one frame (its size frame first when compressing). Returns when the
// frame is written whole or a failure is recorded.
void writeFrame(SharedState& state, BufferWorkQueue& frame, FILE* output, bool decompressing,
                const WriterSettings& settings, uint64_t& bytesWritten) {
  ErrorSlot& errors = state.errors;
  if (!decompressing) {
    frame.awaitFinish();
    // Nothing has been popped yet, so this is the frame's whole length.
    const size_t frameBytes = frame.byteCount();
    if (frameBytes > std::numeric_limits<uint32_t>::max()) {
      errors.record("Frame too large for its size frame");
      return;
    }
    auto record = SizeFrame::encode(static_cast<uint32_t>(frameBytes));
    if (!writeSpan(ByteSpan{record.data(), record.data() + record.size()}, output)) {
      errors.recordSystemFailure("Failed to write output", errno, settings.outputName);
      return;
    }
    bytesWritten += record.size();
  }
  Buffer piece;
  while (frame.pop(piece)) {
    if (errors.failed()) return;
    if (!writeSpan(piece.span(), output)) {
      errors.recordSystemFailure("Failed to write output", errno, settings.outputName);
      return;
    }
    bytesWritten += piece.size();
    if (settings.writtenLine) {
      state.logWriter.progress(2, "Written: %u MB   ", static_cast<uint32_t>(bytesWritten >> 20));
    }
  }
}

}  // namespace

bool writeSpan(ByteSpan span, FILE* output) {
  while (!span.empty()) {
    span.dropFront(std::fwrite(span.begin, 1, span.size(), output));
    if (std::ferror(output)) return false;
  }
  return true;
}

uint64_t writeOutput(SharedState& state, WorkQueue<std::shared_ptr<BufferWorkQueue>>& frameQueues,
                     FILE* output, bool decompressing, const WriterSettings& settings) {
  uint64_t bytesWritten = 0;
  std::shared_ptr<BufferWorkQueue> frame;
  while (frameQueues.pop(frame)) {
    if (!state.errors.failed())
      writeFrame(state, *frame, output, decompressing, settings, bytesWritten);
    // A frame written whole is already finished and empty; an abandoned one
    // is emptied until its job finishes it.
    drain(*frame);
    // A frame marked failed is reported only now that everything pushed
    // before its failure is written, so the output does not depend on the
    // timing of the threads.
    if (const char* failure = frame->failure()) state.errors.record(failure);
    frame.reset();
  }
  if (settings.view != nullptr) settings.view->stop();
  state.logWriter.clearLine(2);
  return bytesWritten;
}

}  // namespace mulvex
