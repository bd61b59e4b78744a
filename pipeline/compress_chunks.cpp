// compress_chunks.cpp - cutting one input into frames.
//
// Per frame the producer submits the job before the frame's input exists
// (the job waits in its first pop), then queues the frame's output for the
// writer, then reads the input. So the job compresses pieces while later
// pieces are still being read, and the writer knows the frame's place in the
// output before the frame is read. The only back-pressure is the bound of
// frameQueues: the producer runs at most threadCount + 1 frames ahead of the
// writer.
#include "pipeline/compress_chunks.h"

#include <new>

#include "pipeline/compress_job.h"
#include "pipeline/finish_on_exit.h"
#include "pipeline/read_input.h"

namespace mulvex {

size_t chooseFrameSize(const QARN_parameters& parameters) {
  return size_t{1} << (parameters.cParams.windowLog + 2);
}

uint64_t asyncCompressChunks(SharedState& state,
                             WorkQueue<std::shared_ptr<BufferWorkQueue>>& frameQueues,
                             ThreadPool& workerPool, FILE* input,
                             const QARN_parameters& parameters) {
  // The writer's loop ends only when frameQueues is finished.
  FinishOnExit<WorkQueue<std::shared_ptr<BufferWorkQueue>>> finishFrames(frameQueues);

  const size_t frameSize = chooseFrameSize(parameters);
  state.logWriter.write(3, "Chosen frame size: %zu\n", frameSize);
  const size_t pieceSize = QARN_CStreamInSize();

  uint64_t bytesRead = 0;
  ReadStatus status = ReadStatus::MoreInput;
  try {
    while (!state.errors.failed()) {
      auto frameInput = std::make_shared<BufferWorkQueue>();
      auto frameOutput = std::make_shared<BufferWorkQueue>();
      {
        // The job is released from its pops however this pass ends.
        FinishOnExit<BufferWorkQueue> finishInput(*frameInput);
        workerPool.submit([&state, frameInput, frameOutput, frameSize] {
          compressJob(state, frameInput, frameOutput, frameSize);
        });
        frameQueues.push(std::move(frameOutput));
        state.logWriter.write(4, "%s\n", "Starting a new frame");
        status = readInput(*frameInput, pieceSize, frameSize, input, bytesRead);
      }
      frameInput.reset();
      if (status != ReadStatus::MoreInput) break;
    }
  } catch (const std::bad_alloc&) {
    // The frame's input allocation failed: this input fails, the run goes on.
    state.errors.record("Failed to allocate memory");
  }
  state.errors.require(status != ReadStatus::ReadError, "Error reading input");
  return bytesRead;
}

}  // namespace mulvex
