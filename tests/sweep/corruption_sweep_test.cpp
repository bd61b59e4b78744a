// Corruption sweep: a small mulvex file of a few checksummed frames, damaged
// in every way a sweep can afford, decompressed in-process through
// handleOneInput (producer, jobs and writer, 1 to 4 workers), and a sample
// through the real binary.
//
// For each damaged copy the pipeline must end (a timeout fails the test),
// and when it reports success the output must equal the original exactly;
// a truncated copy may succeed only when it was cut at a frame boundary, and
// then its output is exactly the frames before the cut. A failure must carry
// a message. Damage tried: two changes of every byte of the first 4 KiB (the
// whole file here: one bit flipped, all bits flipped), a fixed-seed sample of
// random values of random bytes, and every truncation length. Some changes
// are harmless (another skippable magic, bits a decoder does not use).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli/options.h"
#include "driver/handle_one_input.h"
#include "pipeline/size_frame.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"
#include "tests/faults/run_process.h"

namespace mulvex::faults {
namespace {

// Under a sanitizer every run is many times slower: the sweep then changes
// every 16th byte and cuts at every 4th length (frame boundaries always).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kChangeStep = 16;
constexpr size_t kCutStep = 4;
#else
constexpr size_t kChangeStep = 1;
constexpr size_t kCutStep = 1;
#endif

// Text that compresses well, so a few frames make a file of a few KiB.
std::string sweepText(size_t size) {
  static const char* const words[] = {"queue", "frame", "worker", "writer", "buffer", "size"};
  std::string text;
  std::mt19937 random(5);
  for (unsigned line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + ":";
    for (int w = 0; w < 6; ++w) text += std::string(" ") + words[random() % 6];
    text += '\n';
  }
  text.resize(size);
  return text;
}

// A stream that compares what is written with the expected bytes as it
// arrives, keeping nothing, and refuses to grow past them.
struct Comparison {
  const std::string* expected = nullptr;
  size_t position = 0;
  bool differs = false;
};

ssize_t compareWrite(void* cookie, const char* bytes, size_t count) {
  Comparison& c = *static_cast<Comparison*>(cookie);
  if (c.position + count > c.expected->size()) {
    c.differs = true;
    return 0;
  }
  if (c.expected->compare(c.position, count, bytes, count) != 0) c.differs = true;
  c.position += count;
  return static_cast<ssize_t>(count);
}

struct Outcome {
  bool succeeded = false;
  std::string message;
  size_t written = 0;
  bool differs = false;
};

class Sweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    original = new std::string(sweepText(3 * kFrameSize - 1000));
    file = new std::string();
    boundaries = new std::vector<size_t>();
    for (size_t at = 0; at < original->size(); at += kFrameSize) {
      const std::string piece = original->substr(at, kFrameSize);
      std::string frame(QARN_compressBound(piece.size()), '\0');
      const size_t size = QARN_compress(frame.data(), frame.size(), piece.data(), piece.size(), 3);
      ASSERT_FALSE(QARN_isError(size));
      frame.resize(size);
      boundaries->push_back(file->size());
      const auto record = SizeFrame::encode(static_cast<uint32_t>(size));
      file->append(reinterpret_cast<const char*>(record.data()), record.size());
      *file += frame;
    }
    boundaries->push_back(file->size());
  }
  static void TearDownTestSuite() {
    delete original;
    delete file;
    delete boundaries;
  }

  // The output the pipeline must produce when the file is cut after `length`
  // bytes at a frame boundary: the frames before the cut.
  static std::string prefixAt(size_t length) {
    for (size_t i = 0; i < boundaries->size(); ++i) {
      if ((*boundaries)[i] == length) return original->substr(0, i * kFrameSize);
    }
    return std::string();
  }

  // Decompresses `input` in-process with `threads` workers; the output is
  // compared with `expected`.
  Outcome decompress(const std::string& input, uint32_t threads, const std::string& expected) {
    Options options;
    options.decompressMode = true;
    options.threadCount = threads;
    options.logLevel = 0;
    options.inputPaths = {"damaged.qrn"};
    options.outputPath = discardPath;
    std::unique_ptr<SharedState>& state = states[threads - 1];
    if (!state) state = std::make_unique<SharedState>(options);

    FILE* in = input.empty() ? std::fopen("/dev/null", "rb")
                             : fmemopen(const_cast<char*>(input.data()), input.size(), "rb");
    Comparison comparison{&expected, 0, false};
    FILE* out = fopencookie(&comparison, "wb", {nullptr, compareWrite, nullptr, nullptr});
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    if (in == nullptr || out == nullptr) return {};
    setvbuf(out, nullptr, _IONBF, 0);
    // A hang fails the sweep instead of stopping it.
    auto run = std::async(std::launch::async, [&] {
      handleOneInput(options, "damaged.qrn", in, "damaged", out, *state);
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the pipeline did not end";
      std::abort();  // its threads still use this frame's locals
    }
    run.get();
    std::fclose(out);
    std::fclose(in);
    Outcome outcome;
    outcome.succeeded = !state->errors.failed();
    if (!outcome.succeeded) outcome.message = state->errors.take();
    outcome.written = comparison.position;
    outcome.differs = comparison.differs;
    return outcome;
  }

  static constexpr size_t kFrameSize = 6 * 1024;
  static std::string* original;
  static std::string* file;
  static std::vector<size_t>* boundaries;
  std::unique_ptr<SharedState> states[4];
};

std::string* Sweep::original = nullptr;
std::string* Sweep::file = nullptr;
std::vector<size_t>* Sweep::boundaries = nullptr;

TEST_F(Sweep, TheIntactFileDecodesWithEveryWorkerCount) {
  ASSERT_GT(file->size(), 2000u);
  for (uint32_t threads = 1; threads <= 4; ++threads) {
    const Outcome outcome = decompress(*file, threads, *original);
    EXPECT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_EQ(outcome.written, original->size());
    EXPECT_FALSE(outcome.differs);
  }
}

TEST_F(Sweep, ChangedBytesAreCaughtOrHarmless) {
  struct Change {
    size_t position;
    uint8_t mask;
  };
  std::vector<Change> changes;
  const size_t swept = std::min<size_t>(file->size(), 4096);
  for (size_t position = 0; position < swept; position += kChangeStep) {
    // Every bit of a byte is flipped in some position, and every byte inverted.
    changes.push_back({position, static_cast<uint8_t>(1u << (position % 8))});
    changes.push_back({position, 0xFF});
  }
  std::mt19937 random(20261222);
  for (size_t i = 0; i < 600 / kChangeStep; ++i) {
    const size_t position = random() % file->size();
    const uint8_t mask = static_cast<uint8_t>(1 + random() % 255);
    changes.push_back({position, mask});
  }
  size_t caught = 0;
  size_t harmless = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    std::string damaged = *file;
    damaged[changes[i].position] =
        static_cast<char>(damaged[changes[i].position] ^ changes[i].mask);
    const Outcome outcome = decompress(damaged, 1 + i % 4, *original);
    SCOPED_TRACE("byte " + std::to_string(changes[i].position) + " ^ " +
                 std::to_string(changes[i].mask));
    if (outcome.succeeded) {
      ++harmless;
      ASSERT_FALSE(outcome.differs) << "success with wrong output";
      ASSERT_EQ(outcome.written, original->size()) << "success with short output";
    } else {
      ++caught;
      ASSERT_FALSE(outcome.message.empty());
    }
  }
  std::printf("changed bytes: %zu tried in a file of %zu bytes, %zu caught, %zu harmless\n",
              changes.size(), file->size(), caught, harmless);
  EXPECT_GT(caught, changes.size() * 9 / 10);
}

TEST_F(Sweep, EveryTruncationFailsUnlessCutBetweenFrames) {
  size_t succeeded = 0;
  size_t tried = 0;
  for (size_t length = 0; length < file->size(); ++length) {
    const std::string expected = prefixAt(length);
    // A cut at 0 leaves no frame at all, which is no compressed data.
    const bool atBoundary = length != 0 && !expected.empty();
    if (length % kCutStep != 0 && !atBoundary) continue;
    ++tried;
    const std::string cut = file->substr(0, length);
    const Outcome outcome = decompress(cut, 1 + length % 4, atBoundary ? expected : *original);
    SCOPED_TRACE("cut at " + std::to_string(length));
    if (outcome.succeeded) {
      ++succeeded;
      ASSERT_TRUE(atBoundary) << "a cut inside a frame was not noticed";
      ASSERT_FALSE(outcome.differs);
      ASSERT_EQ(outcome.written, expected.size());
    } else {
      ASSERT_FALSE(atBoundary) << "a cut between frames failed: " << outcome.message;
      ASSERT_FALSE(outcome.message.empty());
      // What was written before the failure is a prefix of the original.
      ASSERT_FALSE(outcome.differs);
    }
  }
  std::printf("truncations: %zu tried, %zu at frame boundaries decoded their frames\n", tried,
              succeeded);
}

// The real binary on a sample of damaged files: status 1 and one report line
// for the damaged ones, the exact content for the harmless ones, the source
// kept either way.
TEST(SweepBinary, DamagedFilesThroughTheProgram) {
  TempDir dir("mulvex-sweep");
  const std::string data = sampleText(300000, 3);
  writeFile(dir / "a", data);
  ASSERT_TRUE(runProcess(dir.path(), MULVEX_BINARY, {"-q", "-k", "a"}).exitedWith(0));
  const std::string file = readFile(dir / "a.qrn");
  std::mt19937 random(7);
  int caught = 0;
  for (int i = 0; i < 24; ++i) {
    std::string damaged = file;
    if (i % 3 == 2) {
      damaged.resize(random() % file.size());
    } else {
      const size_t at = i < 8 ? static_cast<size_t>(i * 3) : random() % file.size();
      damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    }
    writeFile(dir / "d.qrn", damaged);
    std::remove((dir / "d").c_str());
    const ProcessResult r =
        runProcess(dir.path(), MULVEX_BINARY, {"-d", "-q", "-p3", "--rm", "d.qrn"});
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.signal, 0) << r.describe();
    ASSERT_FALSE(r.reportsCrash()) << r.describe();
    if (r.status == 0) {
      EXPECT_EQ(readFile(dir / "d"), data);
      continue;
    }
    ++caught;
    ASSERT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err.rfind("mulvex: d.qrn: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(readFile(dir / "d.qrn"), damaged) << "the source was touched";
  }
  EXPECT_GT(caught, 16);
}

}  // namespace
}  // namespace mulvex::faults
