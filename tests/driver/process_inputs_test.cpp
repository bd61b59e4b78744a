// The run over inputs in process: the end-of-pass report and the result of
// a run with nothing to do.
#include "driver/process_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mulvex {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

Options decompressing(int32_t logLevel) {
  Options options;
  options.decompressMode = true;  // no compression parameters needed
  options.logLevel = logLevel;
  return options;
}

TEST(ProcessInputs, EmptyListSucceedsSilently) {
  const Options options = decompressing(4);
  CaptureStderr();
  EXPECT_EQ(processInputs(options), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(ReportInputError, Table) {
  struct Case {
    const char* name;
    int32_t threshold;
    const char* failure;  // null: the input succeeded
    const char* input;
    int expectedResult;
    const char* expectedLog;
  };
  const std::vector<Case> cases = {
      {"success prints nothing", 4, nullptr, "a", 0, ""},
      {"failure at threshold 1", 1, "Failed to open input file", "a", 1,
       "mulvex: a: Failed to open input file.\n"},
      {"standard input is named -", 2, "Error reading input", "-", 1,
       "mulvex: -: Error reading input.\n"},
      {"threshold 0 hides the report, not the result", 0, "Not overwritten", "a", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedState state(decompressing(c.threshold));
    if (c.failure != nullptr) state.errors.record(c.failure);
    int runResult = 0;
    CaptureStderr();
    reportInputError(state, runResult, c.input);
    EXPECT_EQ(GetCapturedStderr(), c.expectedLog);
    EXPECT_EQ(runResult, c.expectedResult);
    // The slot is empty for the next input, and a success never resets the
    // result of an earlier failure.
    EXPECT_FALSE(state.errors.failed());
    reportInputError(state, runResult, "next");
    EXPECT_EQ(runResult, c.expectedResult);
  }
}

}  // namespace
}  // namespace mulvex
