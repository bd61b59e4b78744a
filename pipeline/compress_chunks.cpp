// compress_chunks.cpp - cutting one input into frames.
//
// Per frame the producer submits the job before the frame's input exists
// (the job waits in its first pop), then queues the frame's output for the
// writer, then reads the input. So the job compresses pieces while later
// pieces are still being read, and the writer knows the frame's place in the
// output before the frame is read. The only back-pressure is the bound of
// frameQueues: the producer runs at most threadCount + 1 frames ahead of the
// writer.
//
// Sizes: a regular file tells how much it holds, so a frame's input and
// output allocations are sized to the bytes the frame will really get
// instead of to frameSize: a 6-byte file costs a few bytes, not 2 x 8 MiB.
// The size is only a hint. A file that grows while it is read gets further
// stretches for the same frame (so frames are cut at the same places
// whatever happened), and its job more output room.
#include "pipeline/compress_chunks.h"

#include <algorithm>
#include <new>
#include <optional>

#include "pipeline/compress_job.h"
#include "pipeline/finish_on_exit.h"
#include "pipeline/input_size.h"
#include "pipeline/read_input.h"

namespace mulvex {
namespace {

// Reads one frame of at most frameSize bytes into `queue`. The first
// stretch holds expected bytes and one more, so that a frame ending where
// the hint says is complete after one allocation and its end is seen by the
// same reads; should the input hold more, the next stretches double in size
// up to the frame's end.
ReadStatus readFrame(BufferWorkQueue& queue, size_t pieceSize, size_t frameSize, size_t expected,
                     bool sizeKnown, FILE* input, uint64_t& bytesRead) {
  size_t frameRead = 0;
  size_t stretch = expected < frameSize ? expected + 1 : frameSize;
  for (;;) {
    const uint64_t before = bytesRead;
    const ReadStatus status =
        readInput(queue, pieceSize, stretch, input, bytesRead, sizeKnown && frameRead == 0);
    frameRead += static_cast<size_t>(bytesRead - before);
    if (status != ReadStatus::MoreInput || frameRead == frameSize) return status;
    stretch = std::min(frameSize - frameRead, std::max(2 * stretch, pieceSize));
  }
}

}  // namespace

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
  // Without a hint (a pipe) every frame is expected to be full.
  const std::optional<uint64_t> inputSize = expectedRemainingBytes(input);

  uint64_t bytesRead = 0;
  ReadStatus status = ReadStatus::MoreInput;
  try {
    while (!state.errors.failed()) {
      auto frameInput = std::make_shared<BufferWorkQueue>();
      auto frameOutput = std::make_shared<BufferWorkQueue>();
      const uint64_t remaining = inputSize && *inputSize > bytesRead ? *inputSize - bytesRead : 0;
      const size_t expected =
          inputSize ? static_cast<size_t>(std::min<uint64_t>(remaining, frameSize)) : frameSize;
      {
        // The job is released from its pops however this pass ends.
        FinishOnExit<BufferWorkQueue> finishInput(*frameInput);
        workerPool.submit([&state, frameInput, frameOutput, frameSize, expected] {
          compressJob(state, frameInput, frameOutput, frameSize, expected);
        });
        frameQueues.push(std::move(frameOutput));
        state.logWriter.write(4, "%s\n", "Starting a new frame");
        status = readFrame(*frameInput, pieceSize, frameSize, expected, inputSize.has_value(),
                           input, bytesRead);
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
