// The argument parser as a table: argument vector and terminal state in;
// result, record fields and the exact text on standard error out.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/test_support.h"
#include "programs/util.h"
#include "qarn/qarn.h"

namespace mulvex {
namespace {

using mulvex::testing::StderrCapture;
using mulvex::testing::TempDir;

// The first flag says standard input is a terminal, the second says the same of standard output.
// With both false neither console refusal can apply, so kPipes serves the rows that are about
// something else.
constexpr TerminalState kPipes{false, false};
constexpr TerminalState kInputTerminal{true, false};
constexpr TerminalState kOutputTerminal{false, true};

// Formats into a fixed 256-byte buffer, where snprintf would cut a longer line at 255 characters
// instead of overrunning. The pattern has to consume the two arguments as ints; the one caller
// uses two %i conversions.
std::string format(const char* pattern, int first, int second) {
  char line[256];
  std::snprintf(line, sizeof line, pattern, first, second);
  return line;
}

// The help rows compare the parser's output with this text byte for byte, so a change to the
// program's help has to be repeated here, spacing included. The upper level is asked of the
// library at run time, while 19, the highest level without --ultra, is fixed.
// HelpText.ColonsLineUp also counts the lines, so adding an option line means raising its 22.
std::string expectedHelp() {
  return std::string(
             "Usage:\n"
             "  mulvex [args] [FILE(s)]\n"
             "Parallel QARN options:\n"
             "  -p, --processes   #    : number of threads to use for (de)compression "
             "(default:<numcpus>)\n"
             "QARN options:\n"
             "  -#                     : # compression level (1-19, default:3)\n"
             "  -d, --decompress       : decompression\n"
             "  -o                file : result stored into `file` (only if 1 input file)\n"
             "  -f, --force            : overwrite output without prompting, (de)compress links\n"
             "      --rm               : remove source file(s) after successful (de)compression\n"
             "  -k, --keep             : preserve source file(s) (default)\n"
             "  -h, --help             : display help and exit\n"
             "  -V, --version          : display version number and exit\n"
             "  -v, --verbose          : verbose mode; specify multiple times to increase log "
             "level (default:2)\n"
             "  -q, --quiet            : suppress warnings; specify twice to suppress errors "
             "too\n"
             "  -c, --stdout           : write to standard output (even if it is the console)\n"
             "  -r                     : operate recursively on directories\n") +
         format(
             "      --ultra            : enable levels beyond %i, up to %i (requires more "
             "memory)\n",
             19, QARN_maxCLevel()) +
         "  -C, --check            : integrity check (default)\n"
         "      --no-check         : no integrity check\n"
         "  -t, --test             : test compressed file integrity\n"
         "  --                     : all arguments after \"--\" are treated as files\n";
}

// The version macro has to expand to a string literal, because it is joined to ".\n" by
// adjacent-literal concatenation before the + is applied.
std::string expectedVersion() {
  return std::string("MULVEX version: ") + QARN_VERSION_STRING ".\n";
}

// This refusal depends on where the data would come from, not on the terminal alone: "-" or no
// input at all triggers it, while a named file on the same terminal proceeds.
const std::string kConsoleInput = "Cannot read input from interactive console\n";
// Compressed data is refused on a console even with -f. When decompressing, -c or -f lifts the
// refusal, but a bare -d, which only implies standard output, does not.
const std::string kConsoleOutput =
    "Will not write to console stdout unless -c or -f is specified and decompressing\n";
// Checked before the output path: "a - -o out" breaks both rules for several inputs and reports
// this one.
const std::string kManyWithStdin = "Cannot specify standard input when handling multiple files\n";
// Also the answer to -c with two files, and to -r combined with -c or -o even when the directory
// holds a single file. The discard path /dev/null is exempt.
const std::string kManyWithOutput = "Cannot specify an output file when handling multiple inputs\n";
// Expected for "-p 0". The other spelling, "-T 0", is accepted and selects the default thread
// count instead.
const std::string kNoThreads =
    "Invalid arguments: # of threads not specified and unable to determine hardware "
    "concurrency.\n";

// One row of the table. Rows are written as positional aggregates, so reordering or inserting a
// field shifts the meaning of the initialisers in the table. The test body turns the arguments
// into an argument vector, parses it with the given terminal state, then compares the result, the
// whole of standard error and whatever the check adds.
struct ParseCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the test tree's path
  TerminalState terminals;
  ParseResult result;
  std::string message;                        // all of stderr; "@" as above
  // A nullptr in a row leaves this empty and the test body skips it. Rejected and Finished rows
  // use that, since their record fields are not what is being pinned.
  std::function<void(const Options&)> check;  // further expectations, if any
};

// Replaces each "@" with the tree's path. With root "/tmp/x", "@/link" becomes "/tmp/x/link".
// Since arguments and messages both pass through here, a row cannot contain a literal "@".
std::string substitute(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
    // Resumes the search after the inserted path. Without this step a root that itself contains
    // "@" would be expanded again and again without end.
    at += root.size();
  }
  return text;
}

// Some rows break two rules at once to pin which one is reported: "-c -20 a" with console output
// names the console and not the level, and "-0 -p0 a" names the level and not the threads. Others
// pin left-to-right reading: "-h -x" prints help and finishes, while "-x -h" is rejected at -x
// before help is reached.
const std::vector<ParseCase>& parseCases() {
  using P = ParseResult;
  using S = std::vector<std::string>;
  // A function-local static is built on the first call, when it copies the message constants
  // above. They must be initialised by then, so this function should not be called from the
  // initialiser of an object defined before them.
  static const std::vector<ParseCase> cases = {
      // Standard input and output.
      {"NoArgumentsOnTerminal", {}, kInputTerminal, P::Rejected, kConsoleInput, nullptr},
      {"NoArgumentsFromPipe",
       {},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // With no names given, the parser fills in "-" itself, so later code sees at least one
         // input path and needs no special case for an empty list.
         EXPECT_EQ(o.inputPaths, S{"-"});
         // Reading standard input implies writing standard output when no output was named.
         EXPECT_EQ(o.outputPath, "-");
         EXPECT_EQ(o.logLevel, 1);  // a stream to a stream stays quiet
       }},
      {"ExplicitDashOnTerminal", {"-"}, kInputTerminal, P::Rejected, kConsoleInput, nullptr},
      {"FileInputIgnoresInputTerminal",
       {"a"},
       kInputTerminal,
       P::Proceed,
       "",
       [](const Options& o) {
         EXPECT_EQ(o.inputPaths, S{"a"});
         // An empty output path means that none was chosen and the name is to be derived from the
         // input; giving -o an empty argument ends in the same state.
         EXPECT_EQ(o.outputPath, "");
         EXPECT_EQ(o.logLevel, 2);
       }},
      {"StdoutToTerminalCompressing",
       {"-c", "a"},
       kOutputTerminal,
       P::Rejected,
       kConsoleOutput,
       nullptr},
      {"StdoutToTerminalDecompressing",
       {"-c", "-d", "a"},
       kOutputTerminal,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "-"); }},
      {"ForceAllowsTerminalWhenDecompressing",
       {"-df"},
       kOutputTerminal,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "-"); }},
      {"ForceDoesNotAllowTerminalWhenCompressing",
       {"-f"},
       kOutputTerminal,
       P::Rejected,
       kConsoleOutput,
       nullptr},
      {"ImpliedStdoutOnTerminalDecompressing",
       {"-d"},
       kOutputTerminal,
       P::Rejected,
       kConsoleOutput,
       nullptr},
      {"TestModeIgnoresOutputTerminal",
       {"-t"},
       kOutputTerminal,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "/dev/null"); }},
      {"CheckOrderConsoleBeforeLevel",
       {"-c", "-20", "a"},
       kOutputTerminal,
       P::Rejected,
       kConsoleOutput,
       nullptr},
      {"CheckOrderInputBeforeLevel", {"-20"}, kInputTerminal, P::Rejected, kConsoleInput, nullptr},

      // Help and version.
      {"HelpShort", {"-h"}, kPipes, P::Finished, expectedHelp(), nullptr},
      {"HelpCapital", {"-H"}, kPipes, P::Finished, expectedHelp(), nullptr},
      {"HelpLong", {"--help"}, kPipes, P::Finished, expectedHelp(), nullptr},
      {"HelpInCluster", {"-dh"}, kPipes, P::Finished, expectedHelp(), nullptr},
      {"HelpBeforeInvalid", {"-h", "-x"}, kPipes, P::Finished, expectedHelp(), nullptr},
      {"HelpEndsBeforeChecks",
       {"a", "b", "-o", "out", "-h"},
       kInputTerminal,
       P::Finished,
       expectedHelp(),
       nullptr},
      {"InvalidBeforeHelp", {"-x", "-h"}, kPipes, P::Rejected, "Invalid argument: -x\n", nullptr},
      {"VersionShort", {"-V"}, kPipes, P::Finished, expectedVersion(), nullptr},
      {"VersionLong", {"--version", "-h"}, kPipes, P::Finished, expectedVersion(), nullptr},

      // Invalid and unsupported options.
      {"InvalidInCluster", {"-dx", "a"}, kPipes, P::Rejected, "Invalid argument: -dx\n", nullptr},
      {"InvalidLong", {"--foo"}, kPipes, P::Rejected, "Invalid argument: --foo\n", nullptr},
      {"LongWithEquals",
       {"--processes=4", "a"},
       kPipes,
       P::Rejected,
       "Invalid argument: --processes=4\n",
       nullptr},
      {"LongIsCaseSensitive",
       {"--Help"},
       kPipes,
       P::Rejected,
       "Invalid argument: --Help\n",
       nullptr},
      {"NoAbbreviations",
       {"--decomp"},
       kPipes,
       P::Rejected,
       "Invalid argument: --decomp\n",
       nullptr},
      {"DictId", {"--dictID"}, kPipes, P::Rejected, "Operation not supported: --dictID\n", nullptr},
      {"NoDictId",
       {"--no-dictID"},
       kPipes,
       P::Rejected,
       "Operation not supported: --no-dictID\n",
       nullptr},
      {"Sparse",
       {"--sparse"},
       kPipes,
       P::Rejected,
       "Operation not supported: Sparse mode\n",
       nullptr},
      {"NoSparse",
       {"--no-sparse"},
       kPipes,
       P::Rejected,
       "Operation not supported: Sparse mode\n",
       nullptr},
      {"Benchmark_b",
       {"-b"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn benchmarking options.\n",
       nullptr},
      {"Benchmark_B",
       {"-B"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn benchmarking options.\n",
       nullptr},
      {"Benchmark_e",
       {"-e"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn benchmarking options.\n",
       nullptr},
      {"Benchmark_i",
       {"-di"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn benchmarking options.\n",
       nullptr},
      {"Dictionary_D",
       {"-D"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn dictionaries.\n",
       nullptr},
      {"Dictionary_s",
       {"-s", "-h"},
       kPipes,
       P::Rejected,
       "Operation not supported: Qarn dictionaries.\n",
       nullptr},

      // Levels.
      {"Level19",
       {"-19", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.level, 19u); }},
      {"Level20WithoutUltra",
       {"-20", "a"},
       kPipes,
       P::Rejected,
       "Invalid compression level 20.\n",
       nullptr},
      {"LevelZeroEvenDecompressing",
       {"-0", "-d", "a"},
       kPipes,
       P::Rejected,
       "Invalid compression level 0.\n",
       nullptr},
      {"LevelThenLetter",
       {"-19d", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // Digits are read up to the first other character and the rest of the cluster goes on as
         // option letters, so -19d is level 19 followed by -d. The number is kept in 32 bits and
         // wraps: -4294967297 is 2^32 + 1 and comes out as level 1. A later level replaces an
         // earlier one, as "-3 -d5" shows with 5.
         EXPECT_EQ(o.level, 19u);
         EXPECT_TRUE(o.decompressMode);
       }},
      {"LaterLevelReplaces",
       {"-3", "-d5", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.level, 5u); }},
      {"LevelWrapsIn32Bits",
       {"-4294967297", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.level, 1u); }},
      {"LevelCheckedBeforeThreads",
       {"-0", "-p0", "a"},
       kPipes,
       P::Rejected,
       "Invalid compression level 0.\n",
       nullptr},

      // Threads.
      {"ProcessesNextArgument",
       {"--processes", "4", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.threadCount, 4u); }},
      {"ProcessesInCluster",
       {"-p4", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.threadCount, 4u); }},
      {"ProcessesAfterLetters",
       {"-dp", "7", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // When p ends its cluster the count is the next argument, as here with 7; when characters
         // follow it, as in -p4, they are the count. The next argument is taken whatever it looks
         // like, so "-p -h" complains about "-h" and does not print help.
         EXPECT_EQ(o.threadCount, 7u);
         EXPECT_TRUE(o.decompressMode);
       }},
      {"ProcessesLast",
       {"a", "-p"},
       kPipes,
       P::Rejected,
       "Option -p requires an argument, but none provided\n",
       nullptr},
      {"ProcessesLongLast",
       {"a", "--processes"},
       kPipes,
       P::Rejected,
       "Option -p requires an argument, but none provided\n",
       nullptr},
      {"ProcessesSuffix",
       {"-p", "4k", "a"},
       kPipes,
       P::Rejected,
       "Option -p expects a number, but 4k provided\n",
       nullptr},
      {"ProcessesLeadingZeroSuffix",
       {"-p04x", "a"},
       kPipes,
       P::Rejected,
       "Option -p expects a number, but 4x provided\n",
       nullptr},
      {"ProcessesNotANumber",
       {"-p", "k4", "a"},
       kPipes,
       P::Rejected,
       "Option -p expects a number, but k4 provided\n",
       nullptr},
      {"ProcessesSwallowsNextOption",
       {"-p", "-h"},
       kPipes,
       P::Rejected,
       "Option -p expects a number, but -h provided\n",
       nullptr},
      {"ProcessesEmpty",
       {"-p", "", "a"},
       kPipes,
       P::Rejected,
       "Option -p expects a number, but  provided\n",
       nullptr},
      {"ProcessesZero", {"-p", "0", "a"}, kPipes, P::Rejected, kNoThreads, nullptr},

      // Output path.
      {"OutputInCluster",
       {"-oout", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "out"); }},
      {"OutputTakesDashArgument",
       {"-o", "-d", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // The value of -o is taken verbatim, even with a leading dash. The second expectation
         // shows that "-d" was consumed as a file name and not read as an option as well.
         EXPECT_EQ(o.outputPath, "-d");
         EXPECT_FALSE(o.decompressMode);
       }},
      {"OutputEmptyMeansDerived",
       {"-o", "", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, ""); }},
      {"OutputLast",
       {"a", "-o"},
       kPipes,
       P::Rejected,
       "Option -o requires an argument, but none provided\n",
       nullptr},
      {"OutputDashToPipe",
       {"-o", "-", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "-"); }},

      // Several inputs.
      {"DoubleDashInputs", {"a", "--", "-b", "-"}, kPipes, P::Rejected, kManyWithStdin, nullptr},
      {"DoubleDashKeepsEverything",
       {"a", "--", "-b", "", "--"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // After "--" everything is an input, including an empty string and a second "--", whereas
         // an empty argument before it is skipped. The extra parentheses are needed because the
         // preprocessor would otherwise split the macro's arguments at the commas inside the
         // braces.
         EXPECT_EQ(o.inputPaths, (S{"a", "-b", "", "--"}));
       }},
      {"DoubleDashAlone",
       {"--"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths, S{"-"}); }},
      {"EmptyArgumentsSkipped",
       {"", "a", ""},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths, S{"a"}); }},
      {"ManyWithOutputFile",
       {"a", "b", "-o", "out"},
       kPipes,
       P::Rejected,
       kManyWithOutput,
       nullptr},
      {"ManyWithDiscard",
       {"a", "b", "-o", "/dev/null"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // Two inputs may share /dev/null because nothing is stored there, while "-o out" with the
         // same two is rejected. Test mode relies on this exemption, since it sets the same path.
         EXPECT_EQ(o.inputPaths, (S{"a", "b"}));
       }},
      {"ManyWithTest",
       {"-t", "a", "b"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "/dev/null"); }},
      {"ManyWithStdout", {"-c", "a", "b"}, kPipes, P::Rejected, kManyWithOutput, nullptr},
      {"StdinCheckedBeforeOutput",
       {"a", "-", "-o", "out"},
       kPipes,
       P::Rejected,
       kManyWithStdin,
       nullptr},

      // Test mode, removal, check, verbosity.
      {"TestOverridesOutputAndRemoval",
       {"-t", "-o", "out", "--rm", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // Test mode wins although -o and --rm come after it on the command line, so the parser
         // cannot treat these settings as simply last one wins.
         EXPECT_EQ(o.outputPath, "/dev/null");
         // If --rm took effect here, testing an archive would delete it with no decompressed copy
         // kept.
         EXPECT_TRUE(o.keepInputs);
         EXPECT_TRUE(o.decompressMode);
       }},
      {"RemoveSources",
       {"--rm", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_FALSE(o.keepInputs); }},
      {"KeepAfterRemove",
       {"--rm", "--keep", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_TRUE(o.keepInputs); }},
      {"NoCheckThenCheck",
       {"--no-check", "-C", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_TRUE(o.integrityCheck); }},
      {"NoCheck",
       {"--no-check", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_FALSE(o.integrityCheck); }},
      {"LongLetters",
       {"--decompress", "--force", "--verbose", "--check", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         EXPECT_TRUE(o.decompressMode);
         EXPECT_TRUE(o.forceOverwrite);
         // One step up from the default of 2 for a single --verbose.
         EXPECT_EQ(o.logLevel, 3);
       }},
      {"LongStdoutAndQuiet",
       {"--stdout", "--quiet", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // One named input with standard output keeps the default level, so the 1 expected next
         // comes from --quiet alone.
         EXPECT_EQ(o.outputPath, "-");
         EXPECT_EQ(o.logLevel, 1);
       }},
      {"LongTest",
       {"--test", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         EXPECT_TRUE(o.decompressMode);
         EXPECT_EQ(o.outputPath, "/dev/null");
       }},
      {"Defaults",
       {"a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // Compared with the program's own default, not a number, because the help text gives the
         // CPU count as the default and that varies between machines.
         EXPECT_EQ(o.threadCount, Options::defaultThreadCount());
         // This limit belongs to runs without --ultra; UltraAllowsTheLibraryMaximum expects 0 once
         // the option is given.
         EXPECT_EQ(o.windowLogLimit, 23u);
         EXPECT_EQ(o.level, 3u);
         EXPECT_FALSE(o.decompressMode);
         EXPECT_FALSE(o.forceOverwrite);
         EXPECT_TRUE(o.keepInputs);
         EXPECT_TRUE(o.integrityCheck);
         // Each -v adds one to this and each -q takes one away, below zero if need be: -qqq gives
         // -1. With several inputs a level of exactly 2 then drops to 1, but 3 from -v and 1 from
         // -q stay as they are. So "-vq a b" goes 2, 3, 2 and ends at 1.
         EXPECT_EQ(o.logLevel, 2);
       }},
      {"ManyInputsQuieter",
       {"a", "b"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 1); }},
      {"ManyInputsVerbose",
       {"-v", "a", "b"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 3); }},
      {"ManyInputsQuiet",
       {"-q", "a", "b"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 1); }},
      {"VerboseCancelledByQuiet",
       {"-vq", "a", "b"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 1); }},
      {"VeryQuiet",
       {"-qqq", "a"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, -1); }},

      // Symbolic links named on the command line.
      {"LinkDropped",
       {"@/link", "@/file.txt"},
       kPipes,
       P::Proceed,
       "Warning : @/link is symbolic link, ignoring\n",
       [](const Options& o) {
         // The link is dropped with a warning and parsing goes on with the file that remains. At
         // -q the warning disappears but the link is still dropped; with -f it is kept. If nothing
         // remains, the command line is rejected with "No files found", and that message is
         // printed even at -q.
         ASSERT_EQ(o.inputPaths.size(), 1u);
         EXPECT_EQ(o.logLevel, 2);  // one input is left
       }},
      {"LinkDroppedQuietly",
       {"-q", "@/link", "@/file.txt"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths.size(), 1u); }},
      {"LinkKeptWithForce",
       {"-f", "@/link"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths.size(), 1u); }},
      {"DanglingLinkDropped",
       {"@/dangling", "@/file.txt"},
       kPipes,
       P::Proceed,
       "Warning : @/dangling is symbolic link, ignoring\n",
       nullptr},
      {"OnlyLinksLeavesNothing",
       {"@/link"},
       kPipes,
       P::Rejected,
       "Warning : @/link is symbolic link, ignoring\nNo files found\n",
       nullptr},
      {"OnlyLinksQuiet",
       {"-q", "@/link", "@/dangling"},
       kPipes,
       P::Rejected,
       "No files found\n",
       nullptr},

      // Recursion.
      {"RecurseOneFile",
       {"-r", "@/one"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // Has to be fatal because the next line indexes the vector. An ASSERT inside a lambda
         // returns from the lambda only, so the test body carries on after it.
         ASSERT_EQ(o.inputPaths.size(), 1u);
         // The directory argument has been replaced by the file found in it. Only the end of the
         // path is compared, as the start depends on where the temporary tree lives.
         EXPECT_TRUE(o.inputPaths[0].ends_with("/one/only.txt")) << o.inputPaths[0];
       }},
      {"RecurseEmpty", {"-r", "@/empty"}, kPipes, P::Rejected, "No files found\n", nullptr},
      {"RecurseOnlyLinks",
       {"-r", "@/link"},
       kPipes,
       P::Rejected,
       "Warning : @/link is symbolic link, ignoring\nNo files found\n",
       nullptr},
      {"RecurseWithStdout", {"-r", "-c", "@/one"}, kPipes, P::Rejected, kManyWithOutput, nullptr},
      {"RecurseWithOutputFile",
       {"-r", "-o", "out", "@/one"},
       kPipes,
       P::Rejected,
       kManyWithOutput,
       nullptr},
      {"RecurseIntoDiscard", {"-r", "-o", "/dev/null", "@/one"}, kPipes, P::Proceed, "", nullptr},
      {"RecurseStandardInput",
       {"-r"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // With no names there is nothing to expand, so -r falls back to the standard streams and
         // does not report "No files found" as it does for an empty directory. The implied "-"
         // output is also not held against -r, though an explicit -c is.
         EXPECT_EQ(o.inputPaths, S{"-"});
         EXPECT_EQ(o.outputPath, "-");
       }},
      {"RecurseMissingPassesThrough", {"-r", "@/missing"}, kPipes, P::Proceed, "", nullptr},
      {"RecurseSeveralQuieter",
       {"-r", "@/one", "@/file.txt"},
       kPipes,
       P::Proceed,
       "",
       [](const Options& o) {
         // The count that matters is the one after expansion: the directory yields one file and
         // the plain file is the second, so the rule for several inputs lowers the level to 1.
         EXPECT_EQ(o.inputPaths.size(), 2u);
         EXPECT_EQ(o.logLevel, 1);
       }},

      // The names users of other compressors type by habit.
      {"Fast", {"-9", "--fast", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.level, 1u); }},
      {"Best", {"--best", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.level, 19u); }},
      {"LevelAfterBest", {"--best", "-5", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.level, 5u); }},
      {"ThreadsLong", {"--threads", "4", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.threadCount, 4u); }},
      {"ThreadsInCluster", {"-dT3", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         // T takes the rest of its cluster as its number, as p does. The two share one setting, so
         // in "-p 2 -T 0" the later 0 replaces the 2 and selects the default count.
         EXPECT_EQ(o.threadCount, 3u);
         EXPECT_TRUE(o.decompressMode);
       }},
      {"ThreadsZeroMeansAllCpus", {"-p", "2", "-T", "0", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.threadCount, Options::defaultThreadCount()); }},
      {"ThreadsNotANumber", {"-T", "x", "a"}, kPipes, P::Rejected,
       "Option -T expects a number, but x provided\n", nullptr},
      {"ThreadsSuffix", {"--threads", "4k", "a"}, kPipes, P::Rejected,
       "Option -T expects a number, but 4k provided\n", nullptr},
      {"ThreadsLast", {"a", "--threads"}, kPipes, P::Rejected,
       "Option -T requires an argument, but none provided\n", nullptr},
      {"ThreadsWithEquals", {"--threads=4", "a"}, kPipes, P::Rejected,
       "Invalid argument: --threads=4\n", nullptr},
      {"MemoryLimitBytes", {"-M100", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, 100u); }},
      {"MemoryLimitSuffixes", {"-M", "3K", "--memlimit", "5MiB", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, 5u << 20); }},
      {"MemoryLimitGibibytes", {"--memlimit", "2GiB", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, uint64_t{2} << 30); }},
      {"MemoryLimitZeroLifts", {"-M", "1G", "-M", "0", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, 0u); }},
      {"MemoryLimitFraction", {"-M", "1.5G", "a"}, kPipes, P::Rejected,
       "Option -M expects a size in bytes with an optional KiB, MiB or GiB suffix, but 1.5G "
       "provided\n",
       nullptr},
      {"MemoryLimitSpellingsOfXz", {"-M", "8MB", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, 8u << 20); }},
      {"MemoryLimitLowerCase", {"-M", "3g", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, uint64_t{3} << 30); }},
      {"MemoryLimitUnknownSuffix", {"-M", "8Mb", "a"}, kPipes, P::Rejected,
       "Option -M expects a size in bytes with an optional KiB, MiB or GiB suffix, but 8Mb "
       "provided\n",
       nullptr},
      {"MemoryLimitOverflow", {"-M", "17179869184GiB", "a"}, kPipes, P::Rejected,
       "Option -M expects a size in bytes with an optional KiB, MiB or GiB suffix, but "
       "17179869184GiB provided\n",
       nullptr},
      {"MemoryLimitTooManyDigits", {"-M", "18446744073709551616", "a"}, kPipes, P::Rejected,
       "Option -M expects a size in bytes with an optional KiB, MiB or GiB suffix, but "
       "18446744073709551616 provided\n",
       nullptr},
      {"MemoryLimitLargest", {"-M", "18446744073709551615", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.memoryLimit, UINT64_MAX); }},
      {"MemoryLimitLast", {"a", "--memlimit"}, kPipes, P::Rejected,
       "Option -M requires an argument, but none provided\n", nullptr},
      {"MemoryLimitWithEquals", {"--memlimit=1G", "a"}, kPipes, P::Rejected,
       "Invalid argument: --memlimit=1G\n", nullptr},
      {"List", {"-l", "a.qrn"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         // Listing writes no output file, so the rows below let it run with -c and two inputs, or
         // with a terminal as standard output, both of which are refused when compressing. Reading
         // the archive from a console is still refused.
         EXPECT_TRUE(o.listMode);
         EXPECT_EQ(o.logLevel, 2);
       }},
      {"ListVerboseCluster", {"-lv", "a.qrn"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         EXPECT_TRUE(o.listMode);
         // The v in the same cluster raises the level from 2 to 3, just as a separate -v would.
         EXPECT_EQ(o.logLevel, 3);
       }},
      {"ListIgnoresOutputPath", {"--list", "-c", "a.qrn", "b.qrn"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths, (S{"a.qrn", "b.qrn"})); }},
      {"ListToTerminal", {"-l"}, kOutputTerminal, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.inputPaths, S{"-"}); }},
      {"ListFromConsoleRefused", {"-l"}, kInputTerminal, P::Rejected, kConsoleInput, nullptr},
      {"CompressAfterDecompress", {"-d", "-z", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_FALSE(o.decompressMode); }},
      {"CompressAfterTest", {"-t", "--compress", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         EXPECT_FALSE(o.decompressMode);
         // Going back to compression also undoes the /dev/null that -t had set. Were it left in
         // place, the compressed result would be thrown away.
         EXPECT_EQ(o.outputPath, "");
       }},
      {"CompressAfterList", {"-lz", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_FALSE(o.listMode); }},
      {"ToStdoutAndUncompress", {"--to-stdout", "--uncompress", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         // These two long names act exactly like -c and -d.
         EXPECT_EQ(o.outputPath, "-");
         EXPECT_TRUE(o.decompressMode);
       }},
      {"RecursiveLong", {"--recursive", "@/one"}, kPipes, P::Proceed, "",
       [](const Options& o) { ASSERT_EQ(o.inputPaths.size(), 1u); }},
      {"RecursiveLongWithStdout", {"--recursive", "--to-stdout", "@/one"}, kPipes, P::Rejected,
       kManyWithOutput, nullptr},
      {"Progress", {"--progress", "a"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         EXPECT_TRUE(o.showProgress);
         // Asking for progress switches off the automatic lowering: the two rows below expect 2
         // for several inputs and for a stream to a stream, where the level would otherwise become
         // 1.
         EXPECT_EQ(o.logLevel, 2);
       }},
      {"ProgressKeepsLevelForManyInputs", {"--progress", "a", "b"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 2); }},
      {"ProgressKeepsLevelForStreams", {"--progress"}, kPipes, P::Proceed, "",
       [](const Options& o) { EXPECT_EQ(o.logLevel, 2); }},
      {"NoProgressByDefault", {"a"}, kPipes, P::Proceed, "",
       [](const Options& o) {
         EXPECT_FALSE(o.showProgress);
         EXPECT_FALSE(o.listMode);
         // Zero stands for no limit, which is why "-M 0" after "-M 1G" lifts it. Suffixes are
         // powers of 1024, so 5MiB is 5 << 20 = 5242880. Unlike levels, sizes that do not fit are
         // rejected, not wrapped: 17179869184GiB is 2^34 * 2^30 = 2^64, one more than 64 bits can
         // hold, while 18446744073709551615 is the largest value accepted.
         EXPECT_EQ(o.memoryLimit, 0u);
       }},
  };
  return cases;
}

// Gives the rows one shared directory tree, built before the first of them and removed from use
// after the last. A row that changed the tree would alter what the others see, so rows should only
// name paths in it.
class ParseArgumentsTest : public ::testing::TestWithParam<ParseCase> {
 protected:
  // gtest calls this without a fixture object and makes a new fixture for every row, so the tree
  // has to be static. The path "@/missing" used in the table relies on nothing of that name being
  // created here.
  static void SetUpTestSuite() {
    tree_ = new TempDir;
    tree_->makeFile("file.txt");
    tree_->makeLink("file.txt", "link");
    // Nothing called "nowhere" is created, so this link has no target. Rows using it show that the
    // link itself is examined: it is reported as a symbolic link, not as a missing file.
    tree_->makeLink("nowhere", "dangling");
    tree_->makeDirectory("one");
    tree_->makeFile("one/only.txt");
    tree_->makeDirectory("empty");
  }
  static void TearDownTestSuite() {
    // Resetting the pointer after the delete leaves no stale address if the suite is set up again
    // in the same process, as with --gtest_repeat.
    delete tree_;
    tree_ = nullptr;
  }
  static TempDir* tree_;
};

TempDir* ParseArgumentsTest::tree_ = nullptr;

// Runs one row in two stages: own the strings and build the argument vector, then parse under
// capture and compare. The expectations are non-fatal, so a single failing row reports a wrong
// result, a wrong message and wrong fields together.
TEST_P(ParseArgumentsTest, Case) {
  const ParseCase& c = GetParam();
  // The first entry is the program's name, which the rows leave out.
  std::vector<std::string> arguments{"mulvex"};
  for (const std::string& argument : c.arguments) {
    arguments.push_back(substitute(argument, tree_->path()));
  }
  std::vector<const char*> argv;
  // Pointers are taken only once the vector of strings is complete. Taken while it was still
  // growing, they could dangle after a reallocation, as short strings keep their characters inside
  // the string object.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // Ends the vector the way main receives it. The count passed below is that of the strings, so
  // this null is not included.
  argv.push_back(nullptr);

  Options options;
  // Has to exist before the parser runs, because the text compared below is only what was written
  // while it was capturing.
  StderrCapture capture;
  const ParseResult result =
      options.parseArguments(static_cast<int>(arguments.size()), argv.data(), c.terminals);
  const std::string message = capture.text();

  EXPECT_EQ(result, c.result);
  // The whole text is compared, so a row with an empty message also asserts that nothing at all
  // was printed.
  EXPECT_EQ(message, substitute(c.message, tree_->path()));
  if (result == ParseResult::Proceed) {
    // Holds for every row that proceeds, whatever its own check looks at: the caller can count on
    // at least one input path.
    EXPECT_FALSE(options.inputPaths.empty());
  }
  // Calling an empty std::function throws std::bad_function_call, hence the test for rows that
  // gave nullptr.
  if (c.check) c.check(options);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseArgumentsTest, ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           // Without this generator gtest would number the rows, and a failure
                           // would not say which case it was.
                           return std::string(info.param.name);
                         });

// The listing messages follow the verbosity chosen before it is lowered for
// several inputs.
TEST(ParseArgumentsListing, LevelIsSetBeforeTheQuieterRule) {
  // The count of 3 passed below covers the name, -q and "a"; the closing null is not counted.
  const std::vector<const char*> argv = {"mulvex", "-q", "a", nullptr};
  Options options;
  StderrCapture capture;
  ASSERT_EQ(options.parseArguments(3, argv.data(), kPipes), ParseResult::Proceed);
  // listingLogLevel is a global and not a field of Options, so it holds whatever the latest parse
  // stored. Here -q has lowered 2 to 1.
  EXPECT_EQ(listingLogLevel, 1);
  const std::vector<const char*> many = {"mulvex", "a", "b", nullptr};
  // A fresh record, so that the -q of the first parse cannot carry over into the second.
  Options other;
  ASSERT_EQ(other.parseArguments(3, many.data(), kPipes), ParseResult::Proceed);
  // The two values differ on purpose: the global took the level while it was still 2, and only
  // afterwards did the two inputs lower the record's own level to 1. Swapping those steps in the
  // parser would make this 1 as well.
  EXPECT_EQ(listingLogLevel, 2);
  EXPECT_EQ(other.logLevel, 1);
  EXPECT_EQ(capture.text(), "");
}

// Levels up to the library's maximum need --ultra, which also lifts the
// window limit.
TEST(ParseArgumentsLevels, UltraAllowsTheLibraryMaximum) {
  const int maximum = QARN_maxCLevel();
  // The rows below assume that the range allowed without --ultra, up to 19, lies within what the
  // library offers.
  ASSERT_GE(maximum, 19);
  // Built from the library's answer so that the test follows whichever version is linked. With a
  // maximum of 22 the two arguments would be "-22" and "-23".
  const std::string atMaximum = std::string("-").append(std::to_string(maximum));
  const std::string aboveMaximum = std::string("-").append(std::to_string(maximum + 1));
  struct LevelCase {
    std::vector<std::string> arguments;
    ParseResult result;
    std::string message;
  };
  // The second row puts the level before --ultra, so the range can only be checked after all
  // arguments are read. The last row depends on the library: level 20 is valid if the maximum
  // reaches it, and otherwise --ultra does not help.
  const std::vector<LevelCase> cases = {
      {{"--ultra", atMaximum, "a"}, ParseResult::Proceed, ""},
      {{atMaximum, "--ultra", "a"}, ParseResult::Proceed, ""},
      {{"--ultra", aboveMaximum, "a"},
       ParseResult::Rejected,
       "Invalid compression level " + std::to_string(maximum + 1) + ".\n"},
      {{"--ultra", "-20", "a"},
       maximum >= 20 ? ParseResult::Proceed : ParseResult::Rejected,
       maximum >= 20 ? "" : "Invalid compression level 20.\n"},
  };
  for (const LevelCase& c : cases) {
    std::vector<const char*> argv{"mulvex"};
    // The pointers refer to strings owned by the table, which outlives the loop.
    for (const std::string& argument : c.arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    Options options;
    // One capture per round keeps the message of one row out of the comparison for the next.
    StderrCapture capture;
    // The closing null is already in the vector and must not be counted: a name, three arguments
    // and the null make 5 entries, so 4 is passed.
    EXPECT_EQ(options.parseArguments(static_cast<int>(argv.size()) - 1, argv.data(), kPipes),
              c.result)
        << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(capture.text(), c.message);
    if (c.result == ParseResult::Proceed) {
      EXPECT_EQ(options.windowLogLimit, 0u);
    }
  }
}

// A failed expansion (here: no memory for the name storage) rejects the
// command line.
TEST(ParseArgumentsListing, FailedExpansionIsReported) {
  // Keeps the allocation hook, a global function pointer, so that it can be put back after the
  // parse.
  void* (*const saved)(std::size_t) = listingAllocate;
  // A lambda without captures converts to a plain function pointer; this one fails for every size
  // requested.
  listingAllocate = [](std::size_t) -> void* { return nullptr; };
  const std::vector<const char*> argv = {"mulvex", "-r", "a", nullptr};
  Options options;
  StderrCapture capture;
  const ParseResult result = options.parseArguments(3, argv.data(), kPipes);
  // Put back straight after the parse, before the results are looked at, so that nothing later
  // runs with an allocator that fails.
  listingAllocate = saved;
  EXPECT_EQ(result, ParseResult::Rejected);
  EXPECT_EQ(capture.text(), "Error traversing directories\n");
}

// Every option line of the help text has its colon in column 26.
TEST(HelpText, ColonsLineUp) {
  // Checks the expected text and not the program's output, but the help rows require the two to be
  // identical, so the alignment holds for both.
  const std::string help = expectedHelp();
  std::vector<std::string> lines;
  // Splits at newlines and relies on the text ending with one. If it did not, find would return
  // npos, end + 1 would wrap to 0 and the scan would start over without end.
  for (std::size_t start = 0; start < help.size();) {
    const std::size_t end = help.find('\n', start);
    lines.push_back(help.substr(start, end - start));
    start = end + 1;
  }
  // Fixes the number of lines, so that a lost or merged line is noticed even when the remaining
  // colons line up.
  ASSERT_EQ(lines.size(), 22u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("  ", 0) != 0 || i == 1) continue;  // headings and the usage line
    // find counts from zero, so column 26 is index 25. It returns the first colon in the line, so
    // later ones, as in "default:3", do not matter.
    EXPECT_EQ(lines[i].find(':'), 25u) << lines[i];
  }
}

}  // namespace
}  // namespace mulvex
