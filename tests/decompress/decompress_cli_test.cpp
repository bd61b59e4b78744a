// decompress_cli_test.cpp - decompression and test mode of the real binary
// on real files and pipes: splitting and the serial fallback as seen in the
// level-4 trace, failures and their reports, naming, and tar as a client.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "decompress_support.h"
#include "e2e/run_binary.h"

namespace mulvex::testing {
namespace {

// Builds compressed inputs from generated data, runs shell commands on them in a scratch
// directory, and checks exit status, standard output, standard error and the files left behind.
// Each test makes its own ScratchDir, so no files pass from one to another. How an input was split
// is read from trace lines on standard error, so those runs need -vvvv. Where the decoder's own
// error text is expected, the test first calls QARN_decompress on the same bytes in this process
// and looks for that name in the binary's report.
size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Ends before the number, so one search counts the lines of all frames whatever their size.
constexpr const char* kFrameTrace = "Decompressing a frame of size";
constexpr const char* kFallbackTrace =
    "Input not in mulvex format, falling back to serial decompression\n";

std::vector<std::string> directoryListing(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so two listings can be compared only once sorted.
  // Names inside subdirectories are not included.
  std::sort(names.begin(), names.end());
  return names;
}

// One input with its decoded content and the trace lines it must cause, the same for every thread
// count.
struct TraceCase {
  const char* name;
  std::string file;
  std::string expected;
  size_t frames;     // recorded frames, each traced once
  size_t fallbacks;  // 0 or 1
};

TEST(DecompressCli, SplitsAtSizeFramesAndFallsBackOnceForTheRest) {
  const std::string a = wordData(300000, 61);
  const std::string b = wordData(200000, 62);
  const std::string c = noise(100000, 63);
  // Once a piece is not a usable size frame, everything after it goes to the single serial job. So
  // in the last case the frame of b is not counted although it has a proper size frame: frames is
  // 1, not 2. The empty content in the first case adds no output but still counts as a frame.
  const std::vector<TraceCase> cases = {
      {"mulvex file of four frames", mulvexFile({a, b, c, ""}), a + b + c, 4, 0},
      {"plain stream with skippable frames", plainStream({a, b, c}), a + b + c, 0, 1},
      {"mulvex file then plain stream", mulvexFile({a, b}) + plainStream({c, a}), a + b + c + a, 2,
       1},
      {"two mulvex files", mulvexFile({a}) + mulvexFile({b, c}), a + b + c, 3, 0},
      {"size frame with length field 8", mulvexFile({a}) + skippable("8 bytes!") + qarnFrame(b),
       a + b, 1, 1},
      {"size frame recording 0", mulvexFile({a}) + sizeFrame(0) + mulvexFile({b}), a + b, 1, 1},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    writeFile(dir / "in.qrn", c.file);
    std::string first;
    // Where the input is split must depend on its bytes alone, so the same counts are expected
    // with one thread and with eight.
    for (const char* threads : {"1", "2", "8"}) {
      SCOPED_TRACE(std::string(c.name) + ", -p" + threads);
      // A run that never started (say, the binary was being relinked) must
      // not leave the previous case's output to be read as this one's.
      std::remove((dir / "in").c_str());
      const RunResult run =
          runShell(dir, std::string("MULVEX -d -vvvv -f -p") + threads + " in.qrn");
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(countOf(run.err, kFrameTrace), c.frames);
      EXPECT_EQ(countOf(run.err, kFallbackTrace), c.fallbacks);
      const std::string output = readFile(dir / "in");
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of hundreds of
      // kilobytes.
      EXPECT_TRUE(output == c.expected)
          << output.size() << " bytes instead of " << c.expected.size();
    }
  }
}

TEST(DecompressCli, RoundTripThroughTheBinaryIsTheSameForAnyThreadCount) {
  ScratchDir dir;
  // 3 MiB of words and 512 KiB of noise, 3670016 bytes together.
  const std::string content = wordData(3u << 20, 64) + noise(1u << 19, 65);
  writeFile(dir / "data", content);
  // Asserted because everything below reads the data.qrn written here.
  ASSERT_EQ(runShell(dir, "MULVEX -1 -p3 data").status, 0);
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-p") + threads);
    // -c sends the result to standard output, so the file data stays as written for the cmp
    // further down.
    const RunResult run = runShell(dir, std::string("MULVEX -d -c -p") + threads + " data.qrn");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == content);
  }
  // Through pipes, as a filter.
  const RunResult piped = runShell(dir, "cat data | MULVEX -p2 | MULVEX -d -p4 | cmp - data");
  // A shell pipeline returns the status of its last command, here cmp, so any difference from data
  // gives a nonzero status.
  EXPECT_EQ(piped.status, 0) << piped.err;
}

// One damaged file and the reason that both decompression and test mode must report for it.
struct FailureCase {
  const char* name;
  std::string file;
  std::string message;  // the report's text between "in.qrn: " and "."
};

TEST(DecompressCli, DamagedInputsFailWithTheirReason) {
  const std::string a = wordData(500000, 66);
  const std::string file = mulvexFile({a, a});
  const std::string frame = qarnFrame(a);
  // Length of one size frame with its frame. Both contents are the same, so the second pair starts
  // at exactly this offset.
  const size_t pair = SizeFrame::kSize + frame.size();
  std::string damaged = file;
  // Changes a byte a third of the way into the second frame, leaving the first pair and the second
  // size frame intact. XOR with a nonzero value always alters the byte.
  damaged[pair + SizeFrame::kSize + frame.size() / 3] ^= 0x44;
  // Has room beyond the content, so that a buffer that is too small cannot be the error found.
  std::string room(a.size() + 100, '\0');
  const std::string damagedFrame = damaged.substr(pair + SizeFrame::kSize);
  const size_t damageResult =
      QARN_decompress(room.data(), room.size(), damagedFrame.data(), damagedFrame.size());
  // Makes sure the decoder notices this change at all; otherwise the case would have no reason to
  // expect.
  ASSERT_TRUE(QARN_isError(damageResult));
  const std::string five = "hello";
  const size_t fiveResult = QARN_decompress(room.data(), room.size(), five.data(), five.size());
  ASSERT_TRUE(QARN_isError(fiveResult));
  // The cuts leave the second size frame with no data, or with only half of its frame. The
  // recorded size 0xfffffff0 promises almost 4 GiB where one frame follows.
  const std::vector<FailureCase> cases = {
      {"cut right after a size frame", file.substr(0, pair + SizeFrame::kSize), "Incomplete block"},
      {"cut inside a frame", file.substr(0, pair + frame.size() / 2), "Incomplete block"},
      {"recorded size beyond the end", sizeFrame(0xfffffff0u) + frame, "Incomplete block"},
      {"byte changed inside a frame", damaged, QARN_getErrorName(damageResult)},
      {"five foreign bytes", five, QARN_getErrorName(fiveResult)},
      {"plain stream cut inside its last frame", plainStream({a, a}).substr(0, pair + 100),
       "Incomplete block"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "in.qrn", c.file);
    // -f is given because an earlier case may have left the output file in place.
    for (const char* mode : {"-d -f", "-t"}) {
      SCOPED_TRACE(mode);
      const RunResult run = runShell(dir, std::string("MULVEX -p3 ") + mode + " in.qrn");
      EXPECT_EQ(run.status, 1);
      // Looks for the whole report line, with name, reason, full stop and newline, but allows
      // other lines around it.
      EXPECT_NE(run.err.find("mulvex: in.qrn: " + c.message + ".\n"), std::string::npos) << run.err;
    }
  }
}

TEST(DecompressCli, EmptyAndTinyInputs) {
  ScratchDir dir;
  writeFile(dir / "empty.qrn", "");
  // mulvex writes 24 bytes even for an empty input: an empty file is a
  // write that never happened, not compressed data.
  RunResult run = runShell(dir, "MULVEX -q -d empty.qrn");
  EXPECT_EQ(run.status, 1);
  // The exact comparison also shows that -q does not silence the error report.
  EXPECT_EQ(run.err, "mulvex: empty.qrn: not Qarn data.\n");
  EXPECT_EQ(readFile(dir / "empty.qrn"), "");
  run = runShell(dir, "MULVEX -d -c < empty.qrn");
  EXPECT_EQ(run.status, 1);
  // Standard input has no file name, so the report calls it "-".
  EXPECT_EQ(run.err, "mulvex: -: not Qarn data.\n");
  EXPECT_EQ(run.out, "");
  run = runShell(dir, "MULVEX -q -t empty.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mulvex: empty.qrn: not Qarn data.\n");
  // Five bytes: one serial job, which fails.
  writeFile(dir / "five.qrn", qarnFrame("abc").substr(0, 5));
  run = runShell(dir, "MULVEX -d -vvvv five.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(countOf(run.err, kFallbackTrace), 1u);
  // These are the first bytes of a genuine frame, so the reason is that of a cut frame, unlike the
  // one for an empty file.
  EXPECT_NE(run.err.find("mulvex: five.qrn: Incomplete block.\n"), std::string::npos) << run.err;
}

// A long serial input whose damage comes early: the run stops soon with the
// library's reason (the helper's timeout would give status 124), writing to
// a file or to a full device alike.
TEST(DecompressCli, EarlyDamageInALongSerialInputEndsTheRun) {
  ScratchDir dir;
  const std::string head = wordData(300000, 67);
  // The fixed text comes first, so the bytes where a frame should begin do not depend on the
  // noise. 24 MiB of noise follow, long enough that reading on to the end would be a real cost.
  const std::string garbage = "definitely no frame" + noise(24u << 20, 68);
  writeFile(dir / "long.qrn", plainStream({head}) + garbage);
  // Damage from the very first byte: the writer has nothing to write.
  writeFile(dir / "junk.qrn", garbage);
  std::string room(64, '\0');
  // The first 64 bytes are enough to get the library's reason, which must be the same whether the
  // garbage starts the file or follows a good frame.
  const size_t expected = QARN_decompress(room.data(), room.size(), garbage.data(), 64);
  ASSERT_TRUE(QARN_isError(expected));
  const std::string reason = std::string(": ") + QARN_getErrorName(expected) + ".\n";
  // Writing to /dev/full fails for lack of space. With junk.qrn the decoder's reason must still be
  // the one reported, as there is no output to write.
  const struct {
    const char* command;
    const char* name;  // as the report names the input
  } cases[] = {
      {"MULVEX -d -f -p4 long.qrn", "long.qrn"},
      {"MULVEX -d -c -p4 junk.qrn > /dev/full", "junk.qrn"},
      {"MULVEX -d -c -p1 < long.qrn > /dev/null", "-"},
      {"MULVEX -t -p2 long.qrn", "long.qrn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult run = runShell(dir, c.command);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(std::string("mulvex: ") + c.name + reason), std::string::npos)
        << run.err;
  }
  // A good long serial input to a full device fails on the write instead.
  writeFile(dir / "good.qrn",
            plainStream({std::string(6u << 20, 'a'), std::string(6u << 20, 'b')}));
  // The input is valid and decodes to 12 MiB, so the only thing that can fail is the output.
  const RunResult full = runShell(dir, "MULVEX -d -c -p2 good.qrn > /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("mulvex: good.qrn: Failed to write output.\n"), std::string::npos)
      << full.err;
}

TEST(DecompressCli, TestModeWritesNothing) {
  ScratchDir dir;
  const std::string a = wordData(600000, 71);
  writeFile(dir / "good.qrn", mulvexFile({a, a}));
  std::string bad = mulvexFile({a});
  // Flips one bit 1000 bytes into the frame, behind an intact size frame. The reason is not
  // compared below, only the reported name.
  bad[SizeFrame::kSize + 1000] ^= 0x10;
  writeFile(dir / "bad.qrn", bad);
  // Taken after the inputs are written and compared after the last run, so a file that any of the
  // runs added or removed would show.
  const std::vector<std::string> before = directoryListing(dir.path());

  RunResult run = runShell(dir, "MULVEX -t good.qrn");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  run = runShell(dir, "MULVEX -t bad.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mulvex: bad.qrn: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // Two inputs: both are tested, the bad one fails the run.
  run = runShell(dir, "MULVEX -t bad.qrn good.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mulvex: bad.qrn: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("mulvex: good.qrn: "), std::string::npos) << run.err;
  // Two good inputs succeed, so the failure above does not come from giving more than one.
  run = runShell(dir, "MULVEX -t good.qrn good.qrn");
  EXPECT_EQ(run.status, 0) << run.err;
  run = runShell(dir, "MULVEX -t < good.qrn");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(directoryListing(dir.path()), before);
}

TEST(DecompressCli, OutputNamesAndRefusedNames) {
  ScratchDir dir;
  const std::string a = wordData(10000, 72);
  std::filesystem::create_directory(dir / "dir");
  // All five files hold the same valid data, so whether one is refused depends on its name alone.
  for (const char* name : {"a.qrn", "dir/x.tar.qrn", "a.QRN", "a", ".qrn"}) {
    writeFile(dir / name, mulvexFile({a}));
  }
  // -f is needed because a, the output name of a.qrn, already exists with compressed bytes; the
  // check below sees them replaced by the content.
  RunResult run = runShell(dir, "MULVEX -d -f a.qrn dir/x.tar.qrn");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "a"), a);
  EXPECT_EQ(readFile(dir / "dir/x.tar"), a);
  const std::vector<std::string> before = directoryListing(dir.path());
  // The extension must match in lower case, and a name that is nothing but the extension would
  // leave an empty output name.
  for (const char* name : {"a.QRN", "a", ".qrn"}) {
    SCOPED_TRACE(name);
    run = runShell(dir, std::string("MULVEX -d ") + name);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("mulvex: ") + name +
                           ": Input file does not have extension .qrn.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(directoryListing(dir.path()), before);
  }
  // The name is acceptable but no such file exists, so the failure comes from opening it, and no
  // file b may be left behind.
  run = runShell(dir, "MULVEX -d b.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mulvex: b.qrn: Failed to open input file.\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(directoryListing(dir.path()), before);
}

TEST(DecompressCli, TarUsesTheBinaryInBothDirections) {
  ScratchDir dir;
  // Nested directories and an empty file make the archive more than a single run of data.
  std::filesystem::create_directories(dir / "tree/sub/deeper");
  writeFile(dir / "tree/one.txt", wordData(300000, 73));
  writeFile(dir / "tree/sub/two.bin", noise(200000, 74));
  writeFile(dir / "tree/sub/deeper/empty", "");
  std::filesystem::create_directory(dir / "out");
  // tar -I runs the given program as a filter: to compress when creating and, with -d added by tar
  // itself, to decompress when extracting.
  RunResult run = runShell(dir, "tar -I MULVEX -cf tree.tar.qrn tree");
  ASSERT_EQ(run.status, 0) << run.err;
  // diff runs only if the extraction succeeded. It prints differences to standard output, which is
  // why the failure message includes run.out.
  run = runShell(dir, "tar -I MULVEX -xf tree.tar.qrn -C out && diff -r tree out/tree");
  EXPECT_EQ(run.status, 0) << run.err << run.out;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// With little address space a forged recorded size must still end as a cut
// frame, not as a failed allocation of gigabytes.
TEST(DecompressCli, ForgedRecordedSizeNeedsNoMemoryOfItsSize) {
  ScratchDir dir;
  // Records 4294967280 bytes, while the frame that follows comes from only 100000 bytes of
  // content.
  writeFile(dir / "forged.qrn", sizeFrame(0xfffffff0u) + qarnFrame(wordData(100000, 75)));
  // ulimit -v counts in KiB, so the process gets about 1 GB of address space, under a quarter of
  // the recorded size; reserving that size up front would fail with a different reason.
  const RunResult run = runShell(dir, "ulimit -v 1000000 && MULVEX -t -p2 forged.qrn");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mulvex: forged.qrn: Incomplete block.\n"), std::string::npos) << run.err;
}
#endif

}  // namespace
}  // namespace mulvex::testing
