// A size frame may cover several frames (docs/format.md: any number of Qarn
// and skippable frames, if they end exactly where it says); one whose later
// frame declares a larger window than the first decodes through the binary
// at every thread count, from a file and from a pipe, whole or streamed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qarn/qarn.h"
#include "run_binary.h"

namespace mulvex::testing {
namespace {

// One frame of `content` whose header declares a window of 2^windowLog.
std::string frameWithWindow(const std::string& content, unsigned windowLog) {
  QARN_parameters parameters = QARN_getParams(3, 0, 0);
  parameters.cParams.windowLog = windowLog;
  parameters.cParams = QARN_adjustCParams(parameters.cParams, 0, 0);
  parameters.fParams.contentSizeFlag = 0;
  parameters.fParams.checksumFlag = 1;
  std::string frame(QARN_compressBound(content.size()), '\0');
  const size_t size = QARN_compress_advanced(frame.data(), frame.size(), content.data(),
                                             content.size(), parameters);
  EXPECT_FALSE(QARN_isError(size)) << QARN_getErrorName(size);
  frame.resize(QARN_isError(size) ? 0 : size);
  EXPECT_EQ(static_cast<uint8_t>(frame[4]) & 31u, windowLog - 10);
  return frame;
}

std::string sizeFrame(uint32_t size) {
  std::string record("\x50\x2A\x4D\x18\x04\x00\x00\x00", 8);
  for (int i = 0; i < 4; ++i) record += static_cast<char>((size >> (8 * i)) & 0xFF);
  return record;
}

// Bytes that do not compress, so that a span can exceed what the reader of
// a pipe takes in one stretch (4 MiB) and is then streamed.
std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(SizeFrameSpan, ALaterFrameWithALargerWindowDecodes) {
  ScratchDir dir;
  struct Span {
    const char* name;
    std::string first, second;
    unsigned firstLog, secondLog;
  };
  const Span spans[] = {
      {"small frames", sampleData(3000, 1), sampleData(5000, 2), 12, 24},
      {"a span larger than a stretch", sampleData(3000, 3), noise(5u << 20, 4), 12, 23},
      {"the larger window first", sampleData(70000, 5), sampleData(3000, 6), 22, 10},
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.name);
    const std::string frames =
        frameWithWindow(span.first, span.firstLog) + frameWithWindow(span.second, span.secondLog);
    // The span, then an ordinary recorded frame after it.
    const std::string tail = frameWithWindow("and the next frame\n", 12);
    writeFile(dir / "s.qrn", sizeFrame(static_cast<uint32_t>(frames.size())) + frames +
                                 sizeFrame(static_cast<uint32_t>(tail.size())) + tail);
    const std::string expected = span.first + span.second + "and the next frame\n";
    for (bool pipe : {false, true}) {
      for (int threads = 1; threads <= 4; ++threads) {
        SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + " -p" + std::to_string(threads));
        const std::string p = " -p" + std::to_string(threads);
        const RunResult run = runShell(dir, pipe ? "cat s.qrn | MULVEX -d -c" + p + " > out"
                                                 : "MULVEX -d -c" + p + " s.qrn > out");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readFile(dir / "out") == expected);
      }
    }
  }
}

}  // namespace
}  // namespace mulvex::testing
