// handle_one_input.cpp - one input through producer, workers and writer.
#include "driver/handle_one_input.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "concurrency/buffer_work_queue.h"
#include "concurrency/thread_pool.h"
#include "concurrency/work_queue.h"
#include "driver/progress_view.h"
#include "driver/write_output.h"
#include "pipeline/compress_chunks.h"
#include "pipeline/compress_inline.h"
#include "pipeline/decompress_frames.h"
#include "pipeline/decompress_inline.h"
#include "pipeline/input_size.h"

namespace mulvex {
namespace {

void writeSummary(const Options& options, const std::string& inputName,
                  const std::string& outputName, uint64_t bytesRead, uint64_t bytesWritten,
                  LogWriter& log) {
  const char* inputLabel = inputName == "-" ? "stdin" : inputName.c_str();
  const char* outputLabel = outputName == "-" ? "stdout" : outputName.c_str();
  if (options.decompressMode) {
    log.write(2, "%-20s: %llu bytes \n", inputLabel, static_cast<unsigned long long>(bytesWritten));
    return;
  }
  const double ratio = 100.0 * static_cast<double>(bytesWritten) /
                       static_cast<double>(bytesRead == 0 ? 1 : bytesRead);
  log.write(2, "%-20s :%6.2f%%   (%6llu => %6llu bytes, %s)\n", inputLabel, ratio,
            static_cast<unsigned long long>(bytesRead),
            static_cast<unsigned long long>(bytesWritten), outputLabel);
}

}  // namespace

void handleOneInput(const Options& options, const std::string& inputName, FILE* input,
                    const std::string& outputName, FILE* output, SharedState& state) {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  // The detailed view takes the place of the "Written:" line; it is stopped
  // by the writer before its clearing line.
  WriterSettings settings{outputName, true, nullptr};
  std::optional<ProgressView> view;
  if (progressViewWanted(options.showProgress, state.logWriter.threshold())) {
    const bool testing = options.decompressMode && options.outputPath == discardPath;
    view.emplace(state, inputName == "-" ? "stdin" : inputName, options.decompressMode, testing,
                 expectedRemainingBytes(input));
    settings.writtenLine = false;
    settings.view = &*view;
  }
  // The view needs the jobs' counters as the library takes input, which a
  // whole-frame call on this thread cannot give: it takes the pipeline.
  // Under a memory limit the pipeline's budget decides what is in flight:
  // the mapping of a whole file stays resident as it is read, beside the
  // frames' arrays.
  if (!view && options.memoryLimit == 0) {
    // Frames that one thread handles anyway are decoded or compressed on
    // this one, from a mapping of the file straight into the array that is
    // written; the pipeline gets only what is left (a serial part, a cut
    // frame, what a file grew by, more frames at more threads).
    const InlineWrite write = [&](uint8_t* data, size_t size) {
      if (!writeSpan(ByteSpan{data, data + size}, output)) {
        state.errors.recordSystemFailure("Failed to write output", errno, outputName);
        return false;
      }
      bytesWritten += size;
      state.logWriter.progress(2, "Written: %u MB   ", static_cast<uint32_t>(bytesWritten >> 20));
      return true;
    };
    bool complete = false;
    if (options.decompressMode) {
      const InlineDecode done = decompressInline(state, input, options.threadCount, write);
      bytesRead = done.bytesRead;
      complete = done.complete;
    } else {
      const InlineCompress done =
          compressInline(state, input, options.threadCount, options.compressionParameters(), write);
      bytesRead = done.bytesRead;
      complete = done.complete;
    }
    if (complete) {
      state.logWriter.clearLine(2);
      if (!state.errors.failed()) {
        writeSummary(options, inputName, outputName, bytesRead, bytesWritten, state.logWriter);
      }
      return;
    }
  }

  // The run's threads are made at its first input and kept: an input of one
  // frame then costs two hand-overs to waiting threads, not the creation
  // and joining of threadCount + 1 of them. Workers start as the frames of
  // the inputs need them.
  if (!state.workerPool) {
    state.workerPool =
        std::make_unique<ThreadPool>(options.threadCount, ThreadPool::Start::OnDemand);
  }
  if (!state.producerPool) state.producerPool = std::make_unique<ThreadPool>(1);
  ThreadPool& workerPool = *state.workerPool;
  ThreadPool& producerPool = *state.producerPool;

  // Declared before the barrier, so it outlives every job that uses it.
  WorkQueue<std::shared_ptr<BufferWorkQueue>> frameQueues(size_t{options.threadCount} + 1);
  const uint64_t readInline = bytesRead;
  const uint64_t writtenInline = bytesWritten;
  {
    // The input's barrier, however this block is left: first the producer
    // has returned (it submits the workers' jobs until then), then every job
    // of the input has returned and released what it held. Only then are
    // the summary printed, the streams closed and the failure reported.
    struct InputBarrier {
      ThreadPool& producer;
      ThreadPool& workers;
      ~InputBarrier() {
        producer.waitIdle();
        workers.waitIdle();
      }
    } barrier{producerPool, workerPool};
    producerPool.submit([&] {
      if (options.decompressMode) {
        bytesRead =
            readInline + asyncDecompressFrames(state, frameQueues, workerPool, input, readInline);
      } else {
        bytesRead = readInline + asyncCompressChunks(state, frameQueues, workerPool, input,
                                                     options.compressionParameters());
      }
    });
    bytesWritten =
        writtenInline + writeOutput(state, frameQueues, output, options.decompressMode, settings);
  }
  if (!state.errors.failed()) {
    writeSummary(options, inputName, outputName, bytesRead, bytesWritten, state.logWriter);
  }
}

}  // namespace mulvex
