// The progress view's line as a table of samples, and its ticker drawing
// from the jobs' counters.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cli/options.h"
#include "cli/test_support.h"
#include "driver/amounts.h"
#include "driver/progress_view.h"

namespace mulvex {
namespace {

// Compares whole rendered lines with expected text: hand-built samples go through progressLine,
// byte counts through formatAmount, and a live ProgressView is fed through SharedState's counters
// while standard error is captured. The table checks the arithmetic without a clock or a thread,
// so the ticker test only has to show that drawing happens and repeats at level 2 and is absent at
// level 1.
constexpr uint64_t MiB = uint64_t{1} << 20;

struct LineCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  ProgressSample sample;
  std::string expected;
};

class ProgressLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineTest, Case) {
  const LineCase& c = GetParam();
  const std::string line = progressLine(c.sample);
  EXPECT_EQ(line, c.expected);
  // The expected line of HoursAndLongName is exactly 79 characters, so that case sits on the
  // limit, with its name cut to "...ar" to make room.
  EXPECT_LE(line.size(), 79u);
}

// A size of std::nullopt stands for a pipe, whose line has neither a percentage nor a time left.
ProgressSample sample(const char* name, bool decompressing, bool testing,
                      std::optional<uint64_t> size, uint64_t consumed, uint64_t produced,
                      double seconds) {
  ProgressSample s;
  s.name = name;
  s.decompressing = decompressing;
  s.testing = testing;
  s.inputSize = size;
  s.consumed = consumed;
  s.produced = produced;
  s.elapsedSeconds = seconds;
  return s;
}

// The compressed amount comes first in both directions, 5 / 25 when compressing and 5 / 20 when
// decompressing, while the speed counts the uncompressed side. The time left follows the input: 25
// of 100 MiB in 4 s leaves 75 MiB at 6.25 MiB/s, which is 12 s.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressLineTest,
    ::testing::Values(
        LineCase{"CompressingKnownSize",
                 sample("a.tar", false, false, 100 * MiB, 25 * MiB, 5 * MiB, 4),
                 "a.tar:  25.0 %  5.0 MiB / 25.0 MiB = 0.200  6.2 MiB/s  0:04  0:12 left"},
        LineCase{"NoTimeLeftBeforeTwoSeconds",
                 sample("a.tar", false, false, 100 * MiB, 10 * MiB, 2 * MiB, 1.5),
                 "a.tar:  10.0 %  2.0 MiB / 10.0 MiB = 0.200  6.7 MiB/s  0:01"},
        LineCase{"PipeHasNoShare", sample("stdin", false, false, std::nullopt, 3 * MiB, MiB, 3),
                 "stdin: 1.0 MiB / 3.0 MiB = 0.333  1.0 MiB/s  0:03"},
        LineCase{"NothingYet", sample("stdin", false, false, std::nullopt, 0, 0, 0.5),
                 "stdin: 0 B / 0 B = ---  0 B/s  0:00"},
        LineCase{"DecompressingSpeedOfOutput",
                 sample("a.qrn", true, false, 10 * MiB, 5 * MiB, 20 * MiB, 2),
                 "a.qrn:  50.0 %  5.0 MiB / 20.0 MiB = 0.250  10.0 MiB/s  0:02  0:02 left"},
        LineCase{"TestingSaysSo", sample("a.qrn", true, true, 10 * MiB, 10 * MiB, 40 * MiB, 65),
                 "testing a.qrn: 100.0 %  10.0 MiB / 40.0 MiB = 0.250  630.2 KiB/s  1:05"},
        LineCase{
            "HoursAndLongName",
            sample("/a/very/long/directory/name/that/goes/on/and/on/file.tar", false, false,
                   8000 * MiB, 2000 * MiB, 500 * MiB, 3700),
            "...ar:  25.0 %  500.0 MiB / 2.0 GiB = 0.250  553.5 KiB/s  1:01:40  3:05:00 left"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(Amounts, UnitsAndRounding) {
  EXPECT_EQ(formatAmount(0), "0 B");
  EXPECT_EQ(formatAmount(1023), "1023 B");
  EXPECT_EQ(formatAmount(1024), "1.0 KiB");
  // This is just under 1024 KiB and would round to 1024.0 KiB, so the unit has to step up.
  EXPECT_EQ(formatAmount(1024 * 1024 - 1), "1.0 MiB");
  EXPECT_EQ(formatAmount(1536.0 * 1024 * 1024, "/s"), "1.5 GiB/s");
}

// The ticker draws from the counters at level 2 and draws nothing once
// stopped; a threshold of 1 draws nothing at all.
TEST(ProgressViewTicker, DrawsTheCountersUntilStopped) {
  for (const int32_t level : {2, 1}) {
    Options options;
    options.logLevel = level;
    mulvex::testing::StderrCapture capture;
    std::string text;
    {
      SharedState state(options);
      ProgressView view(state, "in.dat", false, false, uint64_t{4} * MiB,
                        std::chrono::milliseconds(10));
      // 1 of 4 MiB consumed gives the 25.0 % looked for below, and half of it produced gives
      // 0.500.
      state.progress.add(MiB, MiB / 2);
      // Long enough for several intervals, however loaded the machine.
      for (int i = 0; i < 25; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Stopped before the text is read, so the ticker is not writing while the capture is
      // collected.
      view.stop();
      text = capture.text();
    }
    if (level == 1) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The first line may come before the counters moved, on a loaded machine.
    EXPECT_EQ(text.rfind("\rin.dat:", 0), 0u) << text;
    EXPECT_NE(text.find("\rin.dat:  25.0 %  512.0 KiB / 1.0 MiB = 0.500"), std::string::npos) << text;
    // Searching from 1 skips the line at position 0, so a match proves a second draw.
    EXPECT_NE(text.find("\rin.dat:", 1), std::string::npos) << "drawn again";
  }
}

}  // namespace
}  // namespace mulvex
