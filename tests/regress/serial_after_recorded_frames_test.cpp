// serial_after_recorded_frames_test.cpp - a mulvex file followed by a plain
// stream, an input once reported to have decoded one frame short in a loaded
// run (never reproduced). What can differ between runs of the same input is
// which pooled stream the serial job gets (the pool hands them out last in,
// first out, so it depends on which earlier job finished last) and how the
// input is cut into pieces; both are fixed here, case by case, and the whole
// input also goes through the real producer and the real binary repeatedly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "pipeline/decompress_job.h"
#include "tests/decompress/decompress_support.h"
#include "tests/support/sanitized.h"

namespace mulvex::testing {
namespace {

// Two recorded frames, then a plain stream of a frame, a skippable frame and
// a frame; at scale 1 the sizes of the report.
struct Sample {
  explicit Sample(size_t scale)
      : a(wordData(900000 / scale, 61)),
        b(wordData(400000 / scale, 62)),
        c(noise(300000 / scale, 63)),
        recordedA(mulvexFile({a})),
        recordedB(mulvexFile({b})),
        serialRest(plainStream({c, a})),
        file(recordedA + recordedB + serialRest),
        expected(a + b + c + a) {}
  std::string a, b, c;
  std::string recordedA, recordedB;
  std::string serialRest;  // frame, skippable frame, frame
  std::string file;
  std::string expected;
};

const Sample& sample() {
  static const Sample instance(kSanitized ? 3 : 1);
  return instance;
}

// One job over `bytes`, cut at the given offsets (ascending, inside the
// bytes), its input finished as the producer leaves it; the output as the
// writer would collect it. A failure is returned as "failure: <text>".
std::string runJob(SharedState& state, const std::string& bytes, std::vector<size_t> cuts) {
  Watchdog watchdog("the decompress job");
  auto input = std::make_shared<BufferWorkQueue>();
  auto output = std::make_shared<BufferWorkQueue>();
  cuts.push_back(bytes.size());
  size_t at = 0;
  for (size_t cut : cuts) {
    Buffer piece(cut - at);
    if (cut > at) std::memcpy(piece.begin(), bytes.data() + at, cut - at);
    input->push(std::move(piece));
    at = cut;
  }
  input->finish();
  decompressJob(state, input, output);
  std::string decoded;
  Buffer piece;
  while (output->pop(piece)) decoded.append(reinterpret_cast<char*>(piece.begin()), piece.size());
  if (const char* failure = output->failure()) state.errors.record(failure);
  if (state.errors.failed()) return "failure: " + state.errors.take();
  return decoded;
}

// The cuts the producer makes in the serial rest: a 12-byte head, then
// pieces of the library's input size.
std::vector<size_t> producerCuts(size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = SizeFrame::kSize; at < size; at += QARN_DStreamInSize()) cuts.push_back(at);
  return cuts;
}

// Leaves the pool's most recently returned stream as the named earlier job
// left it.
struct Prior {
  const char* name;
  std::vector<const std::string*> jobs;  // run one after the other
  bool cutShort;                         // the last of them ends mid-frame
};

TEST(SerialAfterRecordedFrames, SerialJobDecodesWholeOnAStreamLeftByAnyEarlierJob) {
  const Sample& s = sample();
  const std::vector<Prior> priors = {
      {"a fresh stream", {}, false},
      {"the stream of the first recorded frame", {&s.recordedA}, false},
      {"the stream of the second recorded frame", {&s.recordedB}, false},
      {"a stream that decoded both", {&s.recordedA, &s.recordedB}, false},
      {"a stream whose job failed mid-frame", {&s.recordedA}, true},
      {"a stream of an earlier serial job", {&s.serialRest}, false},
  };
  for (const Prior& prior : priors) {
    SCOPED_TRACE(prior.name);
    SharedState state(decompressOptions(2));
    for (const std::string* job : prior.jobs) {
      const std::string bytes = prior.cutShort ? job->substr(0, job->size() / 2) : *job;
      const std::string result = runJob(state, bytes, producerCuts(bytes.size()));
      if (prior.cutShort) {
        EXPECT_EQ(result, "failure: Incomplete block");
      }
    }
    const std::string decoded = runJob(state, s.serialRest, producerCuts(s.serialRest.size()));
    EXPECT_TRUE(decoded == s.c + s.a) << decoded.size() << " bytes instead of "
                                      << s.c.size() + s.a.size() << ": " << decoded.substr(0, 40);
  }
}

// The serial rest in two pieces, cut at every offset near each boundary of
// its frames: header, skippable frame, the checksum and the end.
TEST(SerialAfterRecordedFrames, SerialRestCutAnywhereNearAFrameBoundary) {
  // Smaller, so that every cut stays cheap; the frames still span blocks.
  const Sample s(6);
  const size_t firstFrame = qarnFrame(s.c).size();
  const size_t skippableEnd = s.serialRest.size() - qarnFrame(s.a).size();
  SharedState state(decompressOptions(1));
  for (size_t boundary : {size_t{0}, firstFrame, skippableEnd, s.serialRest.size()}) {
    const size_t from = boundary < 8 ? 1 : boundary - 8;
    const size_t to = std::min(boundary + 8, s.serialRest.size() - 1);
    for (size_t cut = from; cut <= to; ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string decoded = runJob(state, s.serialRest, {cut});
      EXPECT_TRUE(decoded == s.c + s.a) << decoded.size() << " bytes: " << decoded.substr(0, 40);
    }
  }
}

// The whole input, again and again, through the producer with real workers
// (where the order in which jobs end varies) and through the binary.
TEST(SerialAfterRecordedFrames, WholeInputDecodesTheSameEveryTime) {
  const Sample& s = sample();
  const int rounds = kSanitized ? 1 : 4;
  for (int round = 0; round < rounds; ++round) {
    for (uint32_t threads : {1u, 2u, 3u}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(threads) + " threads");
      const ProducerRun run = runProducer(s.file, threads);
      EXPECT_EQ(run.failure, "");
      EXPECT_EQ(run.jobs, 3u);
      EXPECT_EQ(run.bytesRead, s.file.size());
      EXPECT_TRUE(run.output == s.expected)
          << run.output.size() << " bytes instead of " << s.expected.size();
    }
  }
  ScratchDir dir;
  writeFile(dir / "in.qrn", s.file);
  writeFile(dir / "expected", s.expected);
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-p") + threads);
    const RunResult run =
        runShell(dir, std::string(kSanitized ? "for i in 1" : "for i in 1 2 3 4") +
                          "; do MULVEX -d -f -q -p" + threads +
                          " in.qrn && cmp in expected && MULVEX -d -c -p" + threads +
                          " in.qrn | cmp - expected || exit 1; done");
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

}  // namespace
}  // namespace mulvex::testing
