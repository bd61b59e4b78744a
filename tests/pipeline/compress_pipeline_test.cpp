// The compression pipeline of one input, in process: producer, compress
// jobs and the ordered writer, checked through the container they produce.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "concurrency/thread_pool.h"
#include "container_check.h"
#include "driver/write_output.h"
#include "pipeline/compress_chunks.h"
#include "state/shared_state.h"

namespace mulvex {
namespace {

using testing::readFile;
using testing::sampleData;
using testing::splitAndDecode;

// Runs in-memory strings through the real compression stages over temporary files and checks the
// container that comes out. One task on a pool of its own reads the input and hands compress jobs
// to the worker pool, while the calling thread writes the results. The two sides meet in the queue
// of per-frame queues and in the shared state, which carries errors. Tests that run the pipeline
// look at the output and the errors after the pools are gone, because nothing else waits for the
// producer task.
FILE* streamWith(const std::string& content) {
  FILE* stream = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), stream);
  std::rewind(stream);
  return stream;
}

std::string streamContent(FILE* stream) {
  // The writer leaves the position at the end of its data, and a stream open for both writing and
  // reading needs a flush or a seek between the two.
  std::fflush(stream);
  std::rewind(stream);
  std::string content;
  char block[4096];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, stream)) > 0) content.append(block, got);
  return content;
}

// Small frames, so multi-frame inputs stay small: level 1 under a window
// limit of 10 gives frames of 4 KiB.
Options smallFrameOptions(uint32_t threads) {
  Options options;
  options.level = 1;
  options.windowLogLimit = 10;
  options.threadCount = threads;
  options.logLevel = 0;
  return options;
}

struct RunOutcome {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  std::string output;
};

// What handleOneInput does when compressing, without the summary line.
RunOutcome compressThroughPipeline(const Options& options, SharedState& state,
                                   const std::string& input) {
  FILE* in = streamWith(input);
  FILE* out = std::tmpfile();
  RunOutcome outcome;
  {
    // Declared before the pools so that it is destroyed after them, since the tasks refer to it.
    WorkQueue<std::shared_ptr<BufferWorkQueue>> frameQueues(options.threadCount + 1);
    ThreadPool workerPool(options.threadCount);
    ThreadPool producerPool(1);
    // With a thread count of 1, a producer placed in workerPool would occupy the one thread that
    // the compress jobs need, hence the separate pool.
    producerPool.submit([&] {
      outcome.bytesRead =
          asyncCompressChunks(state, frameQueues, workerPool, in, options.compressionParameters());
    });
    outcome.bytesWritten = writeOutput(state, frameQueues, out, false);
  }
  outcome.output = streamContent(out);
  std::fclose(in);
  std::fclose(out);
  return outcome;
}

TEST(CompressPipeline, FrameSizeFollowsTheWindowLog) {
  Options options = smallFrameOptions(1);
  EXPECT_EQ(chooseFrameSize(options.compressionParameters()), size_t{4096});
  QARN_parameters parameters{};
  // Both expectations make a frame four times the window: a log of 10 gives 2^12 = 4096 bytes, and
  // 23 gives 2^25.
  parameters.cParams.windowLog = 23;
  EXPECT_EQ(chooseFrameSize(parameters), size_t{1} << 25);
}

TEST(CompressPipeline, ContainerIsPairsOfSizeFrameAndFrame) {
  const size_t frame = 4096;
  struct Case {
    const char* name;
    size_t inputSize;
  };
  const std::vector<Case> cases = {
      {"empty", 0},
      {"a few bytes", 5},
      {"one frame exactly", frame},
      {"three frames exactly", 3 * frame},
      {"two frames and one byte", 2 * frame + 1},
      {"three frames less one byte", 3 * frame - 1},
      {"many frames", 40 * frame + 123},
  };
  for (uint32_t threads : {1u, 3u}) {
    const Options options = smallFrameOptions(threads);
    // One state serves all the sizes, so a run must also leave it fit for the next one.
    SharedState state(options);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const std::string input = sampleData(c.inputSize, 7);
      const RunOutcome outcome = compressThroughPipeline(options, state, input);
      ASSERT_FALSE(state.errors.failed()) << state.errors.take();
      EXPECT_EQ(outcome.bytesRead, input.size());
      EXPECT_EQ(outcome.bytesWritten, outcome.output.size());
      std::string why;
      // The decoder gets room for frame + 1 bytes, so a frame that holds one byte too many still
      // decodes and then fails the content comparison below.
      const auto frames = splitAndDecode(outcome.output, frame, &why);
      ASSERT_TRUE(frames.has_value()) << why;
      // k full frames and one more, holding the rest (possibly nothing).
      ASSERT_EQ(frames->size(), input.size() / frame + 1);
      for (size_t i = 0; i < frames->size(); ++i) {
        // With 3 * 4096 bytes the fourth frame starts at 12288, exactly the input's size, where
        // substr still returns an empty string. A larger start would throw, which the count check
        // above rules out.
        EXPECT_EQ((*frames)[i].content, input.substr(i * frame, frame)) << "frame " << i;
      }
    }
  }
}

TEST(CompressPipeline, OutputDoesNotDependOnThreadCount) {
  // These 102477 bytes make 26 frames, more than the eight workers of the last run, so jobs have
  // the chance to finish out of order.
  const std::string input = sampleData(25 * 4096 + 77, 11);
  std::string first;
  for (uint32_t threads : {1u, 2u, 8u}) {
    const Options options = smallFrameOptions(threads);
    SharedState state(options);
    const RunOutcome outcome = compressThroughPipeline(options, state, input);
    ASSERT_FALSE(state.errors.failed());
    if (threads == 1) {
      first = outcome.output;
    } else {
      EXPECT_EQ(outcome.output, first) << threads << " threads";
    }
  }
}

TEST(CompressPipeline, EarlierFailureStartsNoFrame) {
  const Options options = smallFrameOptions(2);
  SharedState state(options);
  // Without this error, 9000 bytes would make three frames. The zero counts show that nothing was
  // started, and the message must survive the run unchanged.
  state.errors.record("earlier");
  const RunOutcome outcome = compressThroughPipeline(options, state, sampleData(9000, 1));
  EXPECT_EQ(outcome.bytesRead, 0u);
  EXPECT_EQ(outcome.bytesWritten, 0u);
  EXPECT_TRUE(outcome.output.empty());
  EXPECT_EQ(state.errors.take(), "earlier");
}

TEST(CompressPipeline, ReadErrorIsRecorded) {
  const Options options = smallFrameOptions(2);
  SharedState state(options);
  FILE* in = std::fopen("/", "rb");  // reading a directory fails
  ASSERT_NE(in, nullptr);
  FILE* out = std::tmpfile();
  {
    // Wired by hand like compressThroughPipeline, which builds its input from a string and cannot
    // take this stream. The 3 is again the worker count plus one.
    WorkQueue<std::shared_ptr<BufferWorkQueue>> frameQueues(3);
    ThreadPool workerPool(2);
    ThreadPool producerPool(1);
    producerPool.submit([&] {
      asyncCompressChunks(state, frameQueues, workerPool, in, options.compressionParameters());
    });
    writeOutput(state, frameQueues, out, false);
  }
  EXPECT_EQ(state.errors.take(), "Error reading input");
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace mulvex
