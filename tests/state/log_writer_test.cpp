// Tests of LogWriter, reading back what it wrote to a temporary file:
// thresholds, the clearing line, progress pacing against an injected clock,
// and whole lines under concurrent writers.
#include "state/log_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mulvex {
namespace {

using std::chrono::milliseconds;

// A temporary file that the writer writes to and the test reads back.
class CapturedStream {
 public:
  CapturedStream() : file(std::tmpfile(), &std::fclose) {}
  FILE* get() const { return file.get(); }
  std::string contents() const {
    std::fflush(file.get());
    std::rewind(file.get());
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    std::fseek(file.get(), 0, SEEK_END);  // ready for further writes
    return text;
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file;
};

TEST(LogWriter, WritesOnlyLevelsUpToTheThreshold) {
  struct Case {
    int32_t threshold;
    const char* expected;
  };
  const Case cases[] = {
      {-1, ""},
      {0, ""},
      {1, "level 1\n"},
      {2, "level 1\nlevel 2\n"},
      {4, "level 1\nlevel 2\nlevel 3\nlevel 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    CapturedStream stream;
    LogWriter log(c.threshold, stream.get());
    EXPECT_EQ(log.threshold(), c.threshold);
    for (int level = 1; level <= 4; ++level) log.write(level, "level %d\n", level);
    EXPECT_EQ(stream.contents(), c.expected);
  }
}

TEST(LogWriter, ClearLineBlanksEightyOneCharacters) {
  struct Case {
    int32_t threshold;
    int level;
    bool written;
  };
  for (const Case& c : {Case{2, 2, true}, Case{4, 2, true}, Case{1, 2, false}}) {
    SCOPED_TRACE(c.threshold);
    CapturedStream stream;
    LogWriter log(c.threshold, stream.get());
    log.clearLine(c.level);
    // Built by appending: GCC 12 under the address sanitizer warns falsely
    // (-Wrestrict) about operator+ on a literal and a temporary string.
    std::string expected;
    if (c.written) expected.append("\r").append(79, ' ').append("\r");
    EXPECT_EQ(stream.contents(), expected);
    EXPECT_EQ(expected.size(), c.written ? 81u : 0u);
  }
}

// The clock starts at construction; a progress line is written only when
// strictly more than 150 ms have passed since the last one written.
TEST(LogWriter, ProgressIsPacedByTheClock) {
  const LogWriter::Clock::time_point start{};
  LogWriter::Clock::time_point now = start;
  CapturedStream stream;
  LogWriter log(2, stream.get(), [&now] { return now; });
  struct Step {
    int atMs;
    const char* expectedSoFar;
  };
  const Step steps[] = {
      {0, ""},
      {150, ""},
      {151, "\r151"},
      {200, "\r151"},
      {301, "\r151"},
      {302, "\r151\r302"},
      {1000, "\r151\r302\r1000"},
      {1150, "\r151\r302\r1000"},
      {1151, "\r151\r302\r1000\r1151"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    now = start + milliseconds(step.atMs);
    log.progress(2, "%d", step.atMs);
    EXPECT_EQ(stream.contents(), step.expectedSoFar);
  }
}

TEST(LogWriter, ProgressAboveTheThresholdWritesNothingAndKeepsThePace) {
  const LogWriter::Clock::time_point start{};
  LogWriter::Clock::time_point now = start;
  CapturedStream stream;
  LogWriter log(1, stream.get(), [&now] { return now; });
  now = start + milliseconds(1000);
  log.progress(2, "%s", "hidden");
  log.progress(1, "%s", "shown");
  EXPECT_EQ(stream.contents(), "\rshown");
}

TEST(LogWriter, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  CapturedStream stream;
  LogWriter log(4, stream.get());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.write(4, "writer %d line %d %s\n", t, i, "with some more text to widen the window");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::string text = stream.contents();
  std::set<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.insert(text.substr(at, end - at));
  }
  EXPECT_EQ(at, text.size());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i) +
                         " with some more text to widen the window";
      EXPECT_EQ(lines.count(line), 1u) << line;
    }
  }
}

}  // namespace
}  // namespace mulvex

namespace mulvex {
namespace {

// The progress view's redraw: written at once, without pacing; a message
// written while a view line shows blanks it first; after clearLine nothing
// more is blanked; above the threshold nothing is written.
TEST(LogWriter, RedrawIsBlankedBeforeOtherMessages) {
  CapturedStream stream;
  LogWriter log(2, stream.get());
  log.redraw(2, "view one");
  log.redraw(2, "view two");
  log.write(2, "message\n");
  log.write(2, "next\n");
  log.redraw(3, "too verbose");
  log.redraw(2, "view");
  log.clearLine(2);
  log.write(2, "after\n");
  EXPECT_EQ(stream.contents(), "\rview one\rview two\r        \rmessage\nnext\n\rview\r" +
                                   std::string(79, ' ') + "\rafter\n");
}

}  // namespace
}  // namespace mulvex
