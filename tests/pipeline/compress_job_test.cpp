// The compress job on its own, fed by hand-made input queues, and the two
// small pieces it is built from: splitProduced and the run's compression
// parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "container_check.h"
#include "pipeline/compress_job.h"
#include "pipeline/split_produced.h"
#include "state/shared_state.h"

namespace mulvex {
namespace {

using namespace std::chrono_literals;
using testing::sampleData;

Options quietOptions() {
  Options options;
  options.logLevel = 0;
  options.threadCount = 1;
  return options;
}

Buffer bufferOf(const std::string& bytes) {
  Buffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.begin(), bytes.data(), bytes.size());
  return buffer;
}

struct JobOutcome {
  size_t totalAfterFinish = 0;  // the output queue's byte total once finished
  size_t pieces = 0;
  std::string frame;  // the pieces, concatenated in push order
};

// Runs one compressJob over `pieces` (pushed before the job starts, then
// the input is finished) and collects what it pushed. An expectedSize of 0
// stands for frameSize (nothing known about the input).
JobOutcome runJob(SharedState& state, const std::vector<std::string>& pieces, size_t frameSize,
                  size_t expectedSize = 0) {
  if (expectedSize == 0) expectedSize = frameSize;
  auto input = std::make_shared<BufferWorkQueue>();
  auto output = std::make_shared<BufferWorkQueue>();
  for (const std::string& piece : pieces) input->push(bufferOf(piece));
  input->finish();
  auto job = std::async(std::launch::async,
                        [&] { compressJob(state, input, output, frameSize, expectedSize); });
  EXPECT_EQ(job.wait_for(60s), std::future_status::ready);
  job.get();
  JobOutcome outcome;
  output->awaitFinish();
  outcome.totalAfterFinish = output->byteCount();
  Buffer piece;
  while (output->pop(piece)) {
    ++outcome.pieces;
    outcome.frame.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
  }
  return outcome;
}

std::string decodeFrame(const std::string& frame, size_t capacity) {
  std::vector<uint8_t> room(capacity + 1);
  const size_t result = QARN_decompress(room.data(), room.size(), frame.data(), frame.size());
  if (QARN_isError(result)) return std::string("error: ") + QARN_getErrorName(result);
  return std::string(reinterpret_cast<const char*>(room.data()), result);
}

TEST(CompressJob, EveryInputBecomesOneWholeFrame) {
  const std::string big = sampleData(300000, 5);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}},
      {"one empty piece", {""}},
      {"empty pieces around data", {"", "abc", "", "def", ""}},
      {"one large piece", {big}},
      {"many pieces", {big.substr(0, 1), big.substr(1, 70000), big.substr(70001)}},
  };
  SharedState state(quietOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    for (const std::string& piece : c.pieces) content += piece;
    const JobOutcome outcome = runJob(state, c.pieces, big.size());
    ASSERT_FALSE(state.errors.failed()) << state.errors.take();
    EXPECT_GE(outcome.pieces, 1u);
    // The total the writer reads for the size frame is the frame's length.
    EXPECT_EQ(outcome.totalAfterFinish, outcome.frame.size());
    EXPECT_EQ(decodeFrame(outcome.frame, big.size()), content);
    // Its header records the content size, also when it is 0.
    EXPECT_EQ(QARN_getFrameContentSize(outcome.frame.data(), outcome.frame.size()),
              content.size());
  }
}

// The output room is sized to the expected input; a frame that gets more
// (a file that grew while it was read) still becomes one whole frame, its
// rest in a second allocation.
TEST(CompressJob, MoreInputThanExpectedStillMakesOneWholeFrame) {
  // Incompressible bytes: the frame is then as large as its bound allows.
  std::string noise(200000, '\0');
  uint32_t seed = 9;
  for (char& byte : noise) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 23);
  }
  struct Case {
    const char* name;
    size_t expected;
  };
  SharedState state(quietOptions());
  for (const Case& c : {Case{"nothing expected", 0}, Case{"one byte expected", 1},
                        Case{"a third expected", 66000}, Case{"all expected", 200000}}) {
    SCOPED_TRACE(c.name);
    // 0 means "unknown" to runJob; the frame size then stands for it.
    const size_t expected = c.expected == 0 ? 1 : c.expected;
    const JobOutcome outcome =
        runJob(state, {noise.substr(0, 70000), noise.substr(70000)}, noise.size(), expected);
    ASSERT_FALSE(state.errors.failed()) << state.errors.take();
    EXPECT_EQ(outcome.totalAfterFinish, outcome.frame.size());
    EXPECT_EQ(decodeFrame(outcome.frame, noise.size()), noise);
  }
}

TEST(CompressJob, EarlierFailurePushesNothingAndFinishes) {
  SharedState state(quietOptions());
  state.errors.record("earlier");
  const JobOutcome outcome = runJob(state, {"some data", "more data"}, 1 << 16);
  EXPECT_EQ(outcome.pieces, 0u);
  EXPECT_EQ(outcome.totalAfterFinish, 0u);
  EXPECT_EQ(state.errors.take(), "earlier");
}

TEST(CompressJob, StopsWhenAnotherThreadFailsWhileItWaitsForInput) {
  SharedState state(quietOptions());
  auto input = std::make_shared<BufferWorkQueue>();
  auto output = std::make_shared<BufferWorkQueue>();
  auto job =
      std::async(std::launch::async, [&] { compressJob(state, input, output, 1 << 16, 1 << 16); });
  input->push(bufferOf("first piece"));
  state.errors.record("somebody else");
  input->push(bufferOf("second piece"));
  input->finish();
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
  output->awaitFinish();
  EXPECT_EQ(state.errors.take(), "somebody else");
}

TEST(SplitProduced, CutsTheProducedBytesOffTheFront) {
  for (size_t produced : {size_t{0}, size_t{3}, size_t{10}}) {
    SCOPED_TRACE(produced);
    Buffer buffer = bufferOf("0123456789");
    uint8_t* const start = buffer.begin();
    StreamOutput record{start, buffer.size(), produced};
    const Buffer piece = splitProduced(buffer, record);
    EXPECT_EQ(piece.begin(), start);
    EXPECT_EQ(piece.size(), produced);
    EXPECT_EQ(buffer.begin(), start + produced);
    EXPECT_EQ(buffer.size(), 10 - produced);
    // The record describes exactly the rest of the buffer again.
    EXPECT_EQ(record.dst, buffer.begin());
    EXPECT_EQ(record.size, buffer.size());
    EXPECT_EQ(record.pos, 0u);
  }
}

TEST(SplitProduced, MoreThanTheViewThrowsAndChangesNothing) {
  Buffer buffer = bufferOf("0123");
  StreamOutput record{buffer.begin(), buffer.size(), 5};
  EXPECT_THROW(splitProduced(buffer, record), std::out_of_range);
  EXPECT_EQ(buffer.size(), 4u);
  EXPECT_EQ(record.dst, buffer.begin());
  EXPECT_EQ(record.size, 4u);
  EXPECT_EQ(record.pos, 5u);
}

TEST(CompressionParameters, FlagsAndWindowLimit) {
  struct Case {
    const char* name;
    uint32_t level;
    uint32_t windowLogLimit;
    bool integrityCheck;
  };
  const int maxLevel = QARN_maxCLevel();
  const std::vector<Case> cases = {
      {"default level and limit", 3, 23, true},
      {"no check", 3, 23, false},
      {"highest level, no limit", static_cast<uint32_t>(maxLevel), 0, true},
      {"highest level, default limit", static_cast<uint32_t>(maxLevel), 23, true},
      {"low limit", 19, 12, false},
      {"limit far above", 1, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.level = c.level;
    options.windowLogLimit = c.windowLogLimit;
    options.integrityCheck = c.integrityCheck;
    const QARN_parameters library = QARN_getParams(static_cast<int>(c.level), 0, 0);
    const QARN_parameters got = options.compressionParameters();

    EXPECT_EQ(got.fParams.contentSizeFlag, 1);
    EXPECT_EQ(got.fParams.checksumFlag, c.integrityCheck ? 1 : 0);
    EXPECT_EQ(got.fParams.noDictIDFlag, library.fParams.noDictIDFlag);
    QARN_compressionParameters expected = library.cParams;
    if (c.windowLogLimit != 0 && c.windowLogLimit < library.cParams.windowLog) {
      expected.windowLog = c.windowLogLimit;
      expected = QARN_adjustCParams(expected, 0, 0);
      EXPECT_EQ(got.cParams.windowLog, c.windowLogLimit);
    }
    EXPECT_EQ(std::memcmp(&got.cParams, &expected, sizeof expected), 0);
  }
}

}  // namespace
}  // namespace mulvex
