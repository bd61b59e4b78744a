// The binary under injected platform faults: for each way of running it, the
// C library calls it makes are counted once, then each call point in turn
// (opening, reading, writing, flushing, syncing, closing, removing, large
// allocations) is made to fail. Every run must end by itself, without a
// signal or a sanitizer report, and either succeed with exact output or fail
// with status 1, one report line with the message of that fault, and the
// source untouched; an output the run promised to keep stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qarn/qarn.h"
#include "tests/faults/run_process.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/sanitized.h"

namespace mulvex::faults {
namespace {

using mulvex::testing::kSanitized;
// The messages each faulted call may lead to. A fault can also be harmless
// (the existence test of an output, the unchecked close of a kept input).
const std::map<std::string, std::set<std::string>>& messagesOfFault() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"fopen", {"Failed to open input file"}},
      // A read that fails inside a recorded frame leaves its job a short frame.
      {"fread", {"Error reading input", "Incomplete block"}},
      {"fwrite", {"Failed to write output"}},
      {"fflush", {"Failed to close output file"}},
      {"fclose", {"Failed to close output file", "Failed to close input file"}},
      {"fsync", {"Failed to close output file"}},
      {"remove", {"Failed to remove input file"}},
      {"open", {"Failed to open output file"}},
      {"fdopen", {"Failed to open output file", "Failed to open input file"}},
      {"alloc",
       {"Failed to allocate memory", "Failed to allocate QARN_CStream",
        "Failed to allocate QARN_DStream", "out of memory"}},
  };
  return table;
}

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::string reportName;  // the input's name in a report line
  std::string source;      // the file that must survive a failure
  std::string output;      // the output file, "" for none (stdout or test mode)
  bool outputIsCompressed;
  bool decompressing;
  const char* stdinFile;   // relative to the directory, kTerminal, or nullptr for /dev/null
  const char* ownFailure;  // the failure of a run without faults, or nullptr
  bool keepsExistingOutput;
  const char* prompt;  // the question asked before the report, or nullptr
};

// Standard input is the fixture's pseudo-terminal, with "n" and Enter typed
// before every run.
constexpr const char* kTerminal = "<terminal>";

class FaultPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three frames at level 1; two under a sanitizer, where each run is slow.
    data = sampleText(kSanitized ? (2 << 20) + 300000 : 5 << 20, 7);
    writeFile(dir / "a", data);
    const ProcessResult made = runProcess(dir.path(), MULVEX_BINARY, {"-1", "-q", "-k", "a"});
    ASSERT_TRUE(made.exitedWith(0)) << made.describe();
    compressed = readFile(dir / "a.qrn");
    std::remove((dir / "a.qrn").c_str());
    writeFile(dir / "answer-n", "n\n");
  }

  // Puts the directory back into the state every run starts from.
  void reset(const Scenario& s) {
    writeFile(dir / "a", data);
    writeFile(dir / "b.qrn", compressed);
    std::remove((dir / "a.qrn").c_str());
    std::remove((dir / "b").c_str());
    if (s.keepsExistingOutput) writeFile(dir / s.output, kPrecious);
  }

  std::string decoded(const std::string& bytes) {
    std::string out(data.size() + 1, '\0');
    const size_t got = QARN_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (QARN_isError(got)) return std::string("<") + QARN_getErrorName(got) + ">";
    out.resize(got);
    return out;
  }

  ProcessResult run(const Scenario& s, const std::vector<std::string>& env) {
    std::string in = s.stdinFile ? dir / s.stdinFile : std::string("/dev/null");
    if (s.stdinFile == kTerminal) {
      // A run that fails before the question leaves its answer behind; the
      // next run then reads "n" or the line end, both a refusal.
      EXPECT_TRUE(terminal.ok() && terminal.type("n\n"));
      in = terminal.slavePath();
    }
    return runProcess(dir.path(), MULVEX_BINARY, s.args, env, in);
  }

  // Number of counted calls of each point in an unfaulted run.
  std::map<std::string, unsigned long> countCalls(const Scenario& s) {
    reset(s);
    const std::string countsPath = dir / ".counts";
    const ProcessResult r = run(s, baseEnv({"MULVEX_FAULT_COUNTS=" + countsPath}));
    EXPECT_EQ(r.exitedWith(s.ownFailure ? 1 : 0), true) << s.name << ": " << r.describe();
    std::map<std::string, unsigned long> counts;
    std::istringstream lines(readFile(countsPath));
    std::string name;
    unsigned long count = 0;
    while (lines >> name >> count) counts[name] = count;
    std::remove(countsPath.c_str());
    return counts;
  }

  static std::vector<std::string> baseEnv(std::vector<std::string> env) {
    env.push_back(std::string("LD_PRELOAD=") + MULVEX_FAULTS_LIB);
    // The interposer is loaded in front of a sanitizer's runtime on purpose.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    return env;
  }

  // The points tried for a call made `count` times: all of the first few,
  // one in the middle and the last, and "from the middle on". Under a
  // sanitizer only the first and the last.
  static std::vector<std::string> pointsFor(unsigned long count) {
    std::set<unsigned long> picks;
    if (kSanitized) {
      if (count > 0) picks = {1, count};
      std::vector<std::string> points;
      for (unsigned long n : picks) points.push_back(std::to_string(n));
      return points;
    }
    for (unsigned long n = 1; n <= std::min(count, 3ul); ++n) picks.insert(n);
    if (count > 3) picks.insert((count + 1) / 2);
    if (count > 3) picks.insert(count);
    std::vector<std::string> points;
    for (unsigned long n : picks) points.push_back(std::to_string(n));
    if (count > 3) points.push_back(std::to_string((count + 1) / 2) + "+");
    return points;
  }

  void check(const Scenario& s, const std::string& name, const std::string& point,
             const ProcessResult& r) {
    SCOPED_TRACE(std::string(s.name) + " with " + name + ":" + point);
    ASSERT_FALSE(r.timedOut) << r.describe();
    ++runs;
    ASSERT_EQ(r.signal, 0) << r.describe();
    ASSERT_FALSE(r.reportsCrash()) << r.describe();
    if (r.status == 0) {
      // A harmless fault: the run must have done its whole work.
      if (s.prompt == nullptr) {
        EXPECT_EQ(r.err, "");
      }
      if (!s.output.empty()) {
        const std::string out = readFile(dir / s.output);
        EXPECT_TRUE((s.outputIsCompressed ? decoded(out) : out) == data) << "output wrong";
      } else if (s.outputIsCompressed) {
        EXPECT_TRUE(decoded(r.out) == data) << "standard output wrong";
      } else if (std::count(s.args.begin(), s.args.end(), "-c") == 1) {
        EXPECT_TRUE(r.out == data) << "standard output wrong";
      }
      return;
    }
    ++failures;
    ASSERT_EQ(r.status, 1) << r.describe();
    const std::string prefix =
        std::string(s.prompt && r.err.rfind(s.prompt, 0) == 0 ? s.prompt : "") +
        "mulvex: " + s.reportName + ": ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.describe();
    ASSERT_GE(r.err.size(), prefix.size() + 2);
    ASSERT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line only: " << r.describe();
    const std::string message = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 2);
    const std::set<std::string>& allowed = messagesOfFault().at(name);
    const bool own = s.ownFailure != nullptr && message == s.ownFailure;
    EXPECT_TRUE(own || allowed.count(message) == 1) << "unexpected message: " << message;
    EXPECT_EQ(readFile(dir / s.source), s.source == "a" ? data : compressed) << "source changed";
    if (own && s.keepsExistingOutput) {
      EXPECT_EQ(readFile(dir / s.output), kPrecious) << "existing output touched";
    }
    if (message == "Failed to remove input file" && !s.output.empty()) {
      // Only the removal failed: the output is complete.
      const std::string out = readFile(dir / s.output);
      EXPECT_TRUE((s.outputIsCompressed ? decoded(out) : out) == data) << "output incomplete";
    }
  }

  static constexpr const char* kPrecious = "an output that must not be replaced\n";
  TempDir dir{"mulvex-faults"};
  mulvex::testing::PseudoTerminal terminal;
  std::string data;
  std::string compressed;
  int runs = 0;
  int failures = 0;
};

TEST_F(FaultPoints, EveryFailedCallEndsItsInputCleanly) {
  const char* const question = "mulvex: b already exists; do you wish to overwrite (y/n) ? ";
  // name, arguments, report name, source, output, compressed output, decompressing,
  // standard input, own failure, existing output kept, question
  const std::vector<Scenario> scenarios = {
      {"compress",
       {"-1", "-q", "-p2", "a"},
       "a",
       "a",
       "a.qrn",
       true,
       false,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"compress, remove source",
       {"-1", "-q", "-p3", "--rm", "a"},
       "a",
       "a",
       "a.qrn",
       true,
       false,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"compress stdin to stdout",
       {"-1", "-q", "-p2", "-c"},
       "-",
       "a",
       "",
       true,
       false,
       "a",
       nullptr,
       false,
       nullptr},
      {"compress onto an existing output",
       {"-1", "-q", "a"},
       "a",
       "a",
       "a.qrn",
       true,
       false,
       nullptr,
       "Output file exists",
       true,
       nullptr},
      {"decompress",
       {"-d", "-q", "-p3", "b.qrn"},
       "b.qrn",
       "b.qrn",
       "b",
       false,
       true,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"decompress, remove source",
       {"-d", "-q", "-p2", "--rm", "b.qrn"},
       "b.qrn",
       "b.qrn",
       "b",
       false,
       true,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"decompress stdin to stdout",
       {"-d", "-q", "-p2", "-c"},
       "-",
       "b.qrn",
       "",
       false,
       true,
       "b.qrn",
       nullptr,
       false,
       nullptr},
      {"decompress to stdout",
       {"-d", "-q", "-p1", "-c", "b.qrn"},
       "b.qrn",
       "b.qrn",
       "",
       false,
       true,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"test",
       {"-t", "-q", "-p4", "b.qrn"},
       "b.qrn",
       "b.qrn",
       "",
       false,
       true,
       nullptr,
       nullptr,
       false,
       nullptr},
      {"decompress, refuse to overwrite",
       {"-d", "-p2", "b.qrn"},
       "b.qrn",
       "b.qrn",
       "b",
       false,
       true,
       kTerminal,
       "Not overwritten",
       true,
       question},
  };
  // Under a sanitizer, where every run is slow, one variant of each
  // direction is kept, with the question and the removal of sources.
  const std::set<std::string> sanitizedSkips = {"compress",
                                                "compress stdin to stdout",
                                                "compress onto an existing output",
                                                "decompress, remove source",
                                                "decompress to stdout",
                                                "decompress stdin to stdout",
                                                "test"};
  for (const Scenario& s : scenarios) {
    if (kSanitized && sanitizedSkips.count(s.name) == 1) continue;
    const std::map<std::string, unsigned long> counts = countCalls(s);
    ASSERT_FALSE(counts.empty()) << s.name << ": the interposer did not report";
    for (const auto& [name, count] : counts) {
      if (name == "alloc" && kSanitized) continue;  // the sanitizer owns malloc
      if (name == "thread") continue;  // ends the run, not an input: its own test below
      for (const std::string& point : pointsFor(count)) {
        reset(s);
        const ProcessResult r = run(s, baseEnv({"MULVEX_FAULT=" + name + ":" + point}));
        check(s, name, point, r);
      }
    }
  }
  RecordProperty("faultRuns", runs);
  RecordProperty("failedRuns", failures);
  std::printf("fault runs: %d, failed cleanly: %d%s\n", runs, failures,
              kSanitized ? " (allocation faults skipped under the sanitizer)" : "");
  EXPECT_GT(failures, kSanitized ? 10 : 40);
}

// Threads that cannot be started. The first three (the watcher that removes
// a partial output on a signal, the input's first worker and its producer)
// are needed: without them the run ends with one message and status 1, the
// source untouched and no output left. Later workers only add parallelism:
// when they cannot be started the input is done by the threads there are.
TEST_F(FaultPoints, ThreadsThatCannotStart) {
  // More than one frame of level 1 (2 MiB) even under a sanitizer: a
  // single frame is compressed on the calling thread and needs no other.
  data = sampleText(kSanitized ? 2500000 : 5000000, 5);
  struct Case {
    const char* fault;
    bool runFails;
  };
  for (const Case& c : {Case{"thread:1", true}, Case{"thread:2", true}, Case{"thread:3", true},
                        Case{"thread:4+", false}, Case{"thread:5", false}}) {
    SCOPED_TRACE(c.fault);
    std::remove((dir / "a.qrn").c_str());
    writeFile(dir / "a", data);
    // Level 1 cuts 5 MB into three frames, so the run wants more workers.
    const ProcessResult r = runProcess(dir.path(), MULVEX_BINARY, {"-1", "-q", "-p4", "a"},
                                       baseEnv({std::string("MULVEX_FAULT=") + c.fault}));
    EXPECT_FALSE(r.reportsCrash()) << r.describe();
    EXPECT_EQ(readFile(dir / "a"), data);
    if (c.runFails) {
      EXPECT_TRUE(r.exitedWith(1)) << r.describe();
      EXPECT_EQ(r.err.rfind("mulvex: cannot start threads: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_FALSE(pathExists(dir / "a.qrn"));
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".mulvex-"), std::string::npos);
      }
    } else {
      ASSERT_TRUE(r.exitedWith(0)) << r.describe();
      EXPECT_EQ(decoded(readFile(dir / "a.qrn")), data);
    }
  }
}

}  // namespace
}  // namespace mulvex::faults
