// The paths that compress and decode a regular file on the calling thread:
// the same bytes as the pipeline (which a pipe always takes), the hand-over
// of what they leave to the pipeline, and a file that shrinks or grows under
// their mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "container_check.h"
#include "driver/handle_one_input.h"
#include "pipeline/compress_inline.h"
#include "pipeline/decompress_inline.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"

namespace mulvex {
namespace {

using testing::readFile;
using testing::sampleData;

// Level 1 under a window limit of 10: frames of 4 KiB.
constexpr size_t kFrame = 4096;

Options options(bool decompress, uint32_t threads) {
  Options o;
  o.level = 1;
  o.windowLogLimit = 10;
  o.threadCount = threads;
  o.logLevel = 0;
  o.decompressMode = decompress;
  return o;
}

FILE* fileWith(const std::string& bytes) {
  FILE* file = std::tmpfile();
  if (file == nullptr) return nullptr;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
  std::rewind(file);
  return file;
}

std::string contentOf(FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string bytes;
  char chunk[65536];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, got);
  return bytes;
}

struct Outcome {
  std::string output;
  std::string failure;
};

// One input through handleOneInput, from a regular file or from a pipe.
Outcome runOne(const Options& o, const std::string& input, bool pipe) {
  SharedState state(o);
  FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  Outcome outcome;
  if (pipe) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
      size_t at = 0;
      while (at < input.size()) {
        const ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    FILE* in = ::fdopen(fds[0], "rb");
    handleOneInput(o, "in", in, "out", out, state);
    std::fclose(in);
    feeder.join();
  } else {
    FILE* in = fileWith(input);
    EXPECT_NE(in, nullptr);
    handleOneInput(o, "in", in, "out", out, state);
    std::fclose(in);
  }
  outcome.output = contentOf(out);
  std::fclose(out);
  if (state.errors.failed()) outcome.failure = state.errors.take();
  return outcome;
}

TEST(InlinePaths, SameBytesAsThePipelineBothWays) {
  for (size_t size : {size_t{1}, kFrame - 1, kFrame, kFrame + 1, 3 * kFrame, 7 * kFrame + 123}) {
    SCOPED_TRACE(size);
    const std::string data = sampleData(size, static_cast<uint32_t>(size));
    for (uint32_t threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      const Outcome fromFile = runOne(options(false, threads), data, false);
      const Outcome fromPipe = runOne(options(false, threads), data, true);
      EXPECT_EQ(fromFile.failure, "");
      EXPECT_TRUE(fromFile.output == fromPipe.output);
      // Frames cut every kFrame bytes, a last one with the rest (empty
      // when the size is a multiple).
      std::string why;
      const auto frames = testing::splitAndDecode(fromFile.output, kFrame, &why);
      ASSERT_TRUE(frames.has_value()) << why;
      EXPECT_EQ(frames->size(), size / kFrame + 1);
      const Outcome decodedFile = runOne(options(true, threads), fromFile.output, false);
      const Outcome decodedPipe = runOne(options(true, threads), fromFile.output, true);
      EXPECT_EQ(decodedFile.failure, "");
      EXPECT_TRUE(decodedFile.output == data);
      EXPECT_TRUE(decodedPipe.output == data);
    }
  }
}

// One frame of `content` with no size frame in front.
std::string plainFrame(const std::string& content) {
  std::string frame(QARN_compressBound(content.size()), '\0');
  const size_t size = QARN_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  EXPECT_FALSE(QARN_isError(size));
  frame.resize(QARN_isError(size) ? 0 : size);
  return frame;
}

// A file with recorded frames and then a plain frame: the recorded ones
// are decoded here, the rest is left to the pipeline at its boundary.
TEST(InlinePaths, DecodingStopsAtTheFirstBoundaryWithoutARecord) {
  const std::string data = sampleData(2 * kFrame + 10, 5);
  const std::string recorded = runOne(options(false, 1), data, false).output;
  const std::string plain = plainFrame("and a plain frame");
  FILE* in = fileWith(recorded + plain);
  ASSERT_NE(in, nullptr);
  SharedState state(options(true, 1));
  std::string written;
  const InlineWrite write = [&](uint8_t* bytes, size_t size) {
    written.append(reinterpret_cast<char*>(bytes), size);
    return true;
  };
  const InlineDecode done = decompressInline(state, in, 1, write);
  EXPECT_FALSE(done.complete);
  EXPECT_EQ(done.bytesRead, recorded.size());
  EXPECT_EQ(ftello(in), static_cast<off_t>(recorded.size()));
  EXPECT_FALSE(state.errors.failed());
  EXPECT_TRUE(written == data);
  std::fclose(in);
  // And through the driver, the whole of it.
  const Outcome all = runOne(options(true, 1), recorded + plain, false);
  EXPECT_EQ(all.failure, "");
  EXPECT_TRUE(all.output == data + "and a plain frame");
}

// Bytes that do not compress: frames as large as their content.
std::string noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 7;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The file is cut to one page while the first frame is written: the next
// read of the mapping faults, which fails the input instead of ending the
// process, after the first frame.
TEST(InlinePaths, AFileThatShrinksUnderTheMappingFailsTheInput) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own memcpy takes the fault inside its runtime, where
  // it does not hand the signal on to the program's handler.
  GTEST_SKIP() << "SIGBUS inside ThreadSanitizer's interceptors";
#endif
  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "decompress" : "compress");
    const std::string data = noise(64 * kFrame);
    const std::string input = decompress ? runOne(options(false, 1), data, false).output : data;
    FILE* in = fileWith(input);
    ASSERT_NE(in, nullptr);
    SharedState state(options(decompress, 1));
    std::string written;
    const InlineWrite write = [&](uint8_t* bytes, size_t size) {
      if (written.empty()) {
        EXPECT_EQ(::ftruncate(fileno(in), 100), 0);
      }
      written.append(reinterpret_cast<char*>(bytes), size);
      return true;
    };
    QARN_parameters parameters = options(false, 1).compressionParameters();
    const bool complete = decompress ? decompressInline(state, in, 1, write).complete
                                     : compressInline(state, in, 1, parameters, write).complete;
    std::fclose(in);
    EXPECT_TRUE(complete);
    ASSERT_TRUE(state.errors.failed());
    EXPECT_EQ(state.errors.take(), "Error reading input");
    if (decompress) {
      EXPECT_TRUE(written == data.substr(0, kFrame));
    }
  }
}

// A file that grows while it is compressed: the frames of the size it had
// are done here, and the pipeline goes on from the last frame's start.
TEST(InlinePaths, AFileThatGrowsGoesOnThroughThePipeline) {
  const std::string data = sampleData(3 * kFrame + 100, 9);
  FILE* in = fileWith(data);
  ASSERT_NE(in, nullptr);
  SharedState state(options(false, 1));
  bool grown = false;
  const InlineWrite write = [&](uint8_t*, size_t) {
    if (!grown) {
      const std::string more(5000, 'm');
      EXPECT_EQ(::pwrite(fileno(in), more.data(), more.size(),
                         static_cast<off_t>(data.size())),
                static_cast<ssize_t>(more.size()));
      grown = true;
    }
    return true;
  };
  const InlineCompress done =
      compressInline(state, in, 1, options(false, 1).compressionParameters(), write);
  EXPECT_FALSE(state.errors.failed());
  EXPECT_FALSE(done.complete);
  EXPECT_EQ(done.bytesRead, 3 * kFrame);
  EXPECT_EQ(ftello(in), static_cast<off_t>(3 * kFrame));
  std::fclose(in);
}

}  // namespace
}  // namespace mulvex
