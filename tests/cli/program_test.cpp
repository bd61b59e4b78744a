// The program itself: help, version and rejected command lines end the
// process with their status, write only to standard error, and the real
// terminal detection refuses consoles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/test_support.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

using mulvex::testing::ChildStreams;
using mulvex::testing::runProgram;

// Each table row is run as a real child process: the row's arguments and stream setup go to
// runProgram, and the one parameterized test compares the exit status, standard output and
// standard error that come back. Since the whole program runs, argument parsing, the terminal
// checks and the exit path are covered together. Rows are independent of one another.
struct ProgramCase {
  const char* name;
  std::vector<std::string> arguments;
  // An empty initializer means standard input from /dev/null and standard output to a pipe, so
  // neither counts as a terminal.
  ChildStreams streams;
  int status;
  std::string messageStart;  // stderr begins with this
  std::size_t lines;         // number of lines on stderr
};

class ProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTest, Case) {
  const ProgramCase& c = GetParam();
  const mulvex::testing::ChildResult result = runProgram(c.arguments, c.streams);
  // A child killed by a signal or the timeout yields -1 and a failed execv yields 127, so neither
  // can match the 0 or 1 that the rows expect.
  EXPECT_EQ(result.exitStatus, c.status);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.substr(0, c.messageStart.size()), c.messageStart) << result.err;
  // Counts newline characters, so an unterminated last line would not be included. Help expects
  // 22, of which its expected prefix already holds two.
  EXPECT_EQ(static_cast<std::size_t>(std::count(result.err.begin(), result.err.end(), '\n')),
            c.lines)
      << result.err;
}

// The macro must expand to a string literal: it is joined to ".\n" at compile time before being
// appended to the std::string.
const std::string kVersion = std::string("MULVEX version: ") + QARN_VERSION_STRING ".\n";

// The last argument turns each row's name into the test's suffix, as in
// Binary/ProgramTest.Case/Help, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Binary, ProgramTest,
    ::testing::Values(
        ProgramCase{"Help", {"-h"}, {}, 0, "Usage:\n  mulvex [args] [FILE(s)]\n", 22},
        ProgramCase{"HelpLong", {"--help", "a"}, {}, 0, "Usage:\n", 22},
        ProgramCase{"Version", {"-V"}, {}, 0, kVersion, 1},
        ProgramCase{"VersionToTerminal", {"--version"}, {true, true}, 0, kVersion, 1},
        ProgramCase{"Invalid", {"-x"}, {}, 1, "Invalid argument: -x\n", 1},
        ProgramCase{
            "Unsupported", {"--sparse", "a"}, {}, 1, "Operation not supported: Sparse mode\n", 1},
        ProgramCase{"ManyWithOutput",
                    {"a", "b", "-o", "out"},
                    {},
                    1,
                    "Cannot specify an output file when handling multiple inputs\n",
                    1},
        ProgramCase{"BadLevel", {"-20", "a"}, {}, 1, "Invalid compression level 20.\n", 1},
        ProgramCase{"InputTerminal",
                    {},
                    {true, false},
                    1,
                    "Cannot read input from interactive console\n",
                    1},
        ProgramCase{"OutputTerminal",
                    {"-c", "a"},
                    {false, true},
                    1,
                    "Will not write to console stdout unless -c or -f is specified and "
                    "decompressing\n",
                    1}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mulvex
