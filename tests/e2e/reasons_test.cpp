// Failure reports of failed system calls: at the default level one line, as
// before; from -v on a second line with the path and the system's reason.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/run_binary.h"

namespace mulvex {
namespace {

using mulvex::testing::runShell;
using mulvex::testing::sampleData;
using mulvex::testing::ScratchDir;
using mulvex::testing::writeFile;

struct ReasonCase {
  const char* name;
  std::string arguments;  // after MULVEX and before -v
  std::string report;     // the failure report, as at the default level
  std::string reason;     // the line that -v adds; empty: none
};

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, Case) {
  const ReasonCase& c = GetParam();
  ScratchDir dir;
  writeFile(dir / "data", sampleData(100000, 7));
  const auto plain = runShell(dir, "MULVEX " + c.arguments);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err.substr(plain.err.find("mulvex: ")), c.report) << plain.err;
  const auto verbose = runShell(dir, "MULVEX -v " + c.arguments);
  EXPECT_EQ(verbose.status, 1);
  EXPECT_EQ(verbose.err.substr(verbose.err.find("mulvex: ")), c.report + c.reason) << verbose.err;
}

INSTANTIATE_TEST_SUITE_P(
    Binary, ReasonTest,
    ::testing::Values(ReasonCase{"MissingInput", "missing",
                                 "mulvex: missing: Failed to open input file.\n",
                                 "mulvex: missing: No such file or directory\n"},
                      ReasonCase{"OutputInMissingDirectory", "-k data -o nowhere/data.qrn",
                                 "mulvex: data: Failed to open output file.\n",
                                 "mulvex: nowhere/data.qrn: No such file or directory\n"},
                      ReasonCase{"FullDisk", "-kf data -o /dev/full",
                                 "mulvex: data: Failed to write output.\n",
                                 "mulvex: /dev/full: No space left on device\n"},
                      ReasonCase{"NotASystemCall", "-d data",
                                 "mulvex: data: Input file does not have extension .qrn.\n", ""},
                      ReasonCase{"ListMissing", "-l missing.qrn",
                                 "mulvex: missing.qrn: Failed to open input file.\n",
                                 "mulvex: missing.qrn: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mulvex
