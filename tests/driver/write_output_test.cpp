// The ordered writer on hand-made frame queues: order, size frames, and
// stopping after failures without leaving anyone blocked.
#include "driver/write_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/size_frame.h"

namespace mulvex {
namespace {

using namespace std::chrono_literals;
using FrameQueues = WorkQueue<std::shared_ptr<BufferWorkQueue>>;

Buffer bufferOf(const std::string& text) {
  Buffer buffer(text.size());
  // memcpy needs valid pointers even for a length of zero, so an empty piece skips the copy
  // whatever begin() returns for an empty buffer.
  if (!text.empty()) std::memcpy(buffer.begin(), text.data(), text.size());
  return buffer;
}

// The whole frame is queued before anyone reads it. That works in a single thread because no bound
// is set here; the tests that need a blocking producer call setBound themselves. An empty list
// gives a finished frame without buffers.
std::shared_ptr<BufferWorkQueue> finishedFrame(const std::vector<std::string>& pieces) {
  auto frame = std::make_shared<BufferWorkQueue>();
  for (const std::string& piece : pieces) frame->push(bufferOf(piece));
  frame->finish();
  return frame;
}

// The stream must be open for reading as well as writing, as those from tmpfile() are. Pending
// output is flushed first, then everything from the start is read back.
std::string streamContent(FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string content;
  // An int keeps the byte 0xFF distinct from EOF; the binary size frames may contain it.
  int c;
  while ((c = std::fgetc(stream)) != EOF) content.push_back(static_cast<char>(c));
  return content;
}

std::string sizeFrameOf(uint32_t size) {
  // The expected bytes come from the encoder itself, so these tests check where size frames stand
  // and which size they carry, not their layout.
  const auto record = SizeFrame::encode(size);
  return std::string(record.begin(), record.end());
}

Options quietOptions() {
  Options options;
  options.decompressMode = true;  // no compression streams needed
  options.logLevel = 0;
  return options;
}

// An output stream whose every write fails.
FILE* failingStream() {
  FILE* stream = std::fopen("/dev/full", "wb");
  // Without a buffer the device's error reaches the write call itself instead of a later flush or
  // close. setvbuf must come before other operations on the stream.
  if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

TEST(WriteOutput, WritesFramesInOrderWithSizeFramesWhenCompressing) {
  SharedState state(quietOptions());
  for (bool decompressing : {false, true}) {
    // The bound of 4 leaves room for all three frames, so the pushes cannot block although the
    // writer starts only after them.
    FrameQueues frameQueues(4);
    // The empty piece in the middle must neither end the frame nor change its size: 2 + 0 + 3
    // gives 5.
    frameQueues.push(finishedFrame({"ab", "", "cde"}));
    frameQueues.push(finishedFrame({}));
    frameQueues.push(finishedFrame({"f"}));
    frameQueues.finish();
    FILE* out = std::tmpfile();
    const uint64_t written = writeOutput(state, frameQueues, out, decompressing);
    const std::string content = streamContent(out);
    std::fclose(out);
    const std::string expected =
        decompressing ? "abcdef" : sizeFrameOf(5) + "abcde" + sizeFrameOf(0) + sizeFrameOf(1) + "f";
    EXPECT_EQ(content, expected);
    // The returned count includes the size frames when compressing; when decompressing it is just
    // the 6 content bytes.
    EXPECT_EQ(written, expected.size());
    EXPECT_FALSE(state.errors.failed());
  }
}

TEST(WriteOutput, FailedWriteDrainsAbandonedBoundedFrameAndLaterFrames) {
  SharedState state(quietOptions());
  FILE* out = failingStream();
  ASSERT_NE(out, nullptr);
  // Twelve frames go through a queue bounded at 2, so the producer finishes only if the writer
  // keeps taking frames after its failure.
  FrameQueues frameQueues(2);
  // Like the serial decompression fallback: a job pushing far more than its
  // bounded queue holds, into a queue that the writer abandons.
  auto serial = std::make_shared<BufferWorkQueue>();
  serial->setBound(64);
  auto later = std::make_shared<BufferWorkQueue>();
  later->setBound(64);
  // The job copies the shared pointers, so both queues stay alive for it even after the writer has
  // let go of them.
  auto job = std::async(std::launch::async, [serial, later] {
    for (int i = 0; i < 500; ++i) serial->push(bufferOf("piece"));
    serial->finish();
    for (int i = 0; i < 500; ++i) later->push(bufferOf("more"));
    later->finish();
  });
  auto producer = std::async(std::launch::async, [&] {
    frameQueues.push(serial);
    frameQueues.push(later);
    for (int i = 0; i < 10; ++i) frameQueues.push(finishedFrame({"x"}));  // beyond the bound
    frameQueues.finish();
  });
  auto writer =
      std::async(std::launch::async, [&] { return writeOutput(state, frameQueues, out, true); });
  // The writer has to return although nothing could be written. The two waits after it show that
  // the job and the producer got through all their pushes, so no queue was left full.
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(producer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 0u);
  EXPECT_EQ(state.errors.take(), "Failed to write output");
  std::fclose(out);
}

TEST(WriteOutput, FailureRecordedElsewhereStopsWritingAndDrains) {
  SharedState state(quietOptions());
  FrameQueues frameQueues(2);
  FILE* out = std::tmpfile();
  std::setvbuf(out, nullptr, _IONBF, 0);  // so the file's size shows what was written
  frameQueues.push(finishedFrame({"written"}));
  auto second = std::make_shared<BufferWorkQueue>();
  // This frame is left unfinished and empty for now, which holds the writer inside it until the
  // failure has been recorded.
  second->setBound(64);
  frameQueues.push(second);
  auto writer =
      std::async(std::launch::async, [&] { return writeOutput(state, frameQueues, out, true); });
  struct stat status {};
  // Polls for up to about 30 seconds until the 7 bytes of "written" are in the file. Recording the
  // failure earlier could stop the writer before the first frame, and the count checked below
  // would not be 7.
  for (int i = 0; i < 30000 && (fstat(fileno(out), &status) != 0 || status.st_size < 7); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(status.st_size, 7);
  // Another thread fails; the second frame's job keeps pushing far beyond
  // its bound, and more frames follow.
  state.errors.record("Somebody else failed");
  auto rest = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i) second->push(bufferOf("dropped"));
    second->finish();
    frameQueues.push(finishedFrame({"dropped too"}));
    frameQueues.finish();
  });
  ASSERT_EQ(rest.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 7u);
  // The writer stops because of this failure and must not replace it with a message of its own.
  EXPECT_EQ(state.errors.take(), "Somebody else failed");
  std::fclose(out);
}

TEST(WriteOutput, FrameTooLongForItsSizeFrameIsAFailure) {
  SharedState state(quietOptions());
  FrameQueues frameQueues(2);
  // Copies of one 1 MiB Buffer share its array, so 4097 of them announce
  // more than 2^32 bytes while holding only one mebibyte.
  auto huge = std::make_shared<BufferWorkQueue>();
  const Buffer mebibyte(size_t{1} << 20);
  // 4097 * 2^20 is 2^32 + 2^20. Cut to 32 bits that would be 2^20, a plausible but wrong size, so
  // the writer has to notice the overflow rather than store the remainder.
  for (int i = 0; i < 4097; ++i) huge->push(mebibyte);
  huge->finish();
  frameQueues.push(huge);
  frameQueues.finish();
  FILE* out = std::tmpfile();
  EXPECT_EQ(writeOutput(state, frameQueues, out, false), 0u);
  // The size stands before the content, so the failure has to be found before the first byte: not
  // even a size frame may be left in the output.
  EXPECT_TRUE(streamContent(out).empty());
  EXPECT_EQ(state.errors.take(), "Frame too large for its size frame");
  std::fclose(out);
}

TEST(WriteOutput, ProgressAndClearingLineAtThresholdTwo) {
  for (int threshold : {1, 2}) {
    Options options = quietOptions();
    options.logLevel = threshold;
    SharedState state(options);
    FrameQueues frameQueues(2);
    frameQueues.push(finishedFrame({"abc"}));
    frameQueues.finish();
    // The writer's log goes to standard error; capture it through a file.
    std::fflush(stderr);
    FILE* capture = std::tmpfile();
    // Keeps a second descriptor for the real standard error, since dup2 closes the one it
    // replaces. The flush before this sends earlier text to its proper place, and the one after
    // the run moves the log into the capture before the descriptor is restored.
    const int saved = dup(fileno(stderr));
    dup2(fileno(capture), fileno(stderr));
    FILE* out = std::tmpfile();
    writeOutput(state, frameQueues, out, true);
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    const std::string log = streamContent(capture);
    std::fclose(capture);
    std::fclose(out);
    const std::string clearing = "\r" + std::string(79, ' ') + "\r";
    EXPECT_EQ(log, threshold >= 2 ? clearing : "") << "threshold " << threshold;
  }
}

}  // namespace
}  // namespace mulvex
