// The listing (-l, -lv) of the real binary: the row of each input and the
// totals, exact frame sizes, frames whose uncompressed size must be found by
// decoding, standard input, and the failure reports of inputs that are not
// Qarn data, are cut short or cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qarn/qarn.h"
#include "tests/e2e/run_binary.h"

namespace mulvex {
namespace {

using mulvex::testing::readFile;
using mulvex::testing::runShell;
using mulvex::testing::sampleData;
using mulvex::testing::ScratchDir;
using mulvex::testing::writeFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// One frame made by the streaming encoder without a pledged size: its
// header does not record what it decodes to.
std::string unsizedFrame(const std::string& content) {
  QARN_CStream* stream = QARN_createCStream();
  EXPECT_EQ(QARN_initCStream_advanced(stream, nullptr, 0, QARN_getParams(3, 0, 0), 0), 0u);
  std::string frame(QARN_compressBound(content.size()), '\0');
  StreamOutput out{frame.data(), frame.size(), 0};
  StreamInput in{content.data(), content.size(), 0};
  while (in.pos < in.size) EXPECT_FALSE(QARN_isError(QARN_compressStream(stream, &out, &in)));
  while (QARN_endStream(stream, &out) != 0) {
  }
  QARN_freeCStream(stream);
  frame.resize(out.pos);
  return frame;
}

std::string sizeFrame(uint32_t length) {
  std::string record("\x50\x2a\x4d\x18\x04\x00\x00\x00", 8);
  for (int i = 0; i < 4; ++i) record += static_cast<char>(length >> (8 * i));
  return record;
}

// The frames of -lv: number, offset, compressed, uncompressed, ratio,
// check, how the size was learnt.
std::vector<std::vector<std::string>> frameRows(const std::string& listing) {
  std::vector<std::vector<std::string>> rows;
  bool inTable = false;
  for (const std::string& line : lines(listing)) {
    const auto words = fields(line);
    if (!words.empty() && words[0] == "Frame") {
      inTable = true;
      continue;
    }
    if (!words.empty() && words[0] == "Total:") inTable = false;
    if (inTable && words.size() == 7) rows.push_back(words);
  }
  return rows;
}

TEST(List, RowOfOneFileAndExactFramesAtVerbose) {
  ScratchDir dir;
  const std::string data = sampleData(5 << 20, 11);
  writeFile(dir / "data", data);
  ASSERT_EQ(runShell(dir, "MULVEX -q -k -p3 --fast data").status, 0);
  const auto listed = runShell(dir, "MULVEX -l data.qrn");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  const auto rows = lines(listed.out);
  ASSERT_GE(rows.size(), 2u) << listed.out;
  EXPECT_EQ(fields(rows[0]), (std::vector<std::string>{"Frames", "Compressed", "Uncompressed",
                                                       "Ratio", "Check", "Filename"}));
  const auto row = fields(rows[1]);
  ASSERT_EQ(row.size(), 8u) << rows[1];
  EXPECT_EQ(row[3] + " " + row[4], "5.0 MiB");
  EXPECT_EQ(row[6], "XXH3");
  EXPECT_EQ(row[7], "data.qrn");

  const auto verbose = runShell(dir, "MULVEX -lv data.qrn");
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  const auto frames = frameRows(verbose.out);
  ASSERT_EQ(std::to_string(frames.size()), row[0]);
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
  uint64_t expectedOffset = 12;
  for (const auto& frame : frames) {
    EXPECT_EQ(std::stoull(frame[1]), expectedOffset);
    compressed += std::stoull(frame[2]) + 12;
    expectedOffset += std::stoull(frame[2]) + 12;
    uncompressed += std::stoull(frame[3]);
  }
  EXPECT_EQ(uncompressed, data.size());
  EXPECT_EQ(compressed, readFile(dir / "data.qrn").size());
  EXPECT_NE(verbose.out.find("Total: " + std::to_string(compressed) + " bytes compressed, " +
                             std::to_string(data.size()) + " bytes uncompressed"),
            std::string::npos)
      << verbose.out;
}

// Sizes no header records are found by decoding, exactly, and the listing
// says so; size frames, plain frames and skippable frames mix.
TEST(List, UnrecordedSizesAreDecodedAndSaid) {
  ScratchDir dir;
  const std::string first = sampleData(300000, 1);
  const std::string second = sampleData(70000, 2);
  const std::string framed = unsizedFrame(first);
  std::string file = sizeFrame(static_cast<uint32_t>(framed.size())) + framed;
  file += unsizedFrame(second);                                    // a plain stream from here on
  file += std::string("\x5a\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);  // a skippable frame
  std::string sized(QARN_compressBound(second.size()), '\0');
  sized.resize(QARN_compress(sized.data(), sized.size(), second.data(), second.size(), 3));
  file += sized;  // the whole-buffer encoder records the size
  writeFile(dir / "mixed.qrn", file);
  const auto tested = runShell(dir, "MULVEX -t mixed.qrn");
  ASSERT_EQ(tested.status, 0) << tested.err;

  const auto listed = runShell(dir, "MULVEX -lv mixed.qrn");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto frames = frameRows(listed.out);
  ASSERT_EQ(frames.size(), 3u) << listed.out;
  EXPECT_EQ(frames[0][3], std::to_string(first.size()));
  EXPECT_EQ(frames[0][6], "decoded");
  EXPECT_EQ(frames[1][3], std::to_string(second.size()));
  EXPECT_EQ(frames[1][6], "decoded");
  EXPECT_EQ(frames[2][3], std::to_string(second.size()));
  EXPECT_EQ(frames[2][6], "recorded");
  EXPECT_EQ(std::stoull(frames[2][2]), sized.size());
  EXPECT_NE(listed.out.find("(2 of 3 frames decoded"), std::string::npos) << listed.out;
}

// Recorded frames without sizes are decoded on several threads: the sizes
// come out exact and in order, and a damaged frame among them fails the
// listing as it fails a test, wherever it lies.
TEST(List, UnrecordedFramesDecodedInParallelKeepOrderAndFailLikeTheTest) {
  ScratchDir dir;
  std::vector<std::string> contents;
  std::string file;
  std::vector<size_t> frameStarts;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(sampleData(50000 + 37000 * static_cast<size_t>(i), 40 + i));
    const std::string frame = unsizedFrame(contents.back());
    file += sizeFrame(static_cast<uint32_t>(frame.size()));
    frameStarts.push_back(file.size());
    file += frame;
  }
  writeFile(dir / "many.qrn", file);
  const auto listed = runShell(dir, "MULVEX -lv -p4 many.qrn");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto frames = frameRows(listed.out);
  ASSERT_EQ(frames.size(), contents.size()) << listed.out;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][1], std::to_string(frameStarts[i]));
    EXPECT_EQ(frames[i][3], std::to_string(contents[i].size()));
    EXPECT_EQ(frames[i][6], "decoded");
  }
  for (const size_t damaged : {size_t{1}, size_t{4}}) {
    std::string bad = file;
    // Inside the frame's first block, past its headers.
    for (size_t at = frameStarts[damaged] + 40; at < frameStarts[damaged] + 60; ++at)
      bad[at] ^= 0x5a;
    writeFile(dir / "bad.qrn", bad);
    const auto tested = runShell(dir, "MULVEX -t bad.qrn");
    ASSERT_EQ(tested.status, 1);
    const auto listedBad = runShell(dir, "MULVEX -l -p4 bad.qrn");
    EXPECT_EQ(listedBad.status, 1);
    EXPECT_EQ(listedBad.err, tested.err.substr(tested.err.find("mulvex: "))) << damaged;
    EXPECT_EQ(listedBad.out.find("bad.qrn"), std::string::npos) << listedBad.out;
  }
}

// Every cut and many damaged bytes of a small file of sized and unsized
// frames: the listing ends with status 0 or with one failure report, never
// a crash or a hang; whenever the test accepts the bytes, the listing does
// too and counts exactly what the test decodes.
TEST(List, CutAndDamagedFilesGetOneReport) {
  ScratchDir dir;
  const std::string first = sampleData(3000, 61);
  const std::string second = sampleData(2000, 62);
  std::string sized(QARN_compressBound(second.size()), '\0');
  sized.resize(QARN_compress(sized.data(), sized.size(), second.data(), second.size(), 3));
  const std::string unsized = unsizedFrame(first);
  const std::string file = sizeFrame(static_cast<uint32_t>(sized.size())) + sized +
                           sizeFrame(static_cast<uint32_t>(unsized.size())) + unsized + sized;
  std::vector<std::string> variants;
  for (size_t cut = 0; cut < file.size(); cut += 17) variants.push_back(file.substr(0, cut));
  for (size_t at = 0; at < file.size(); at += 13) {
    std::string damaged = file;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x24);
    variants.push_back(damaged);
  }
  for (const std::string& variant : variants) {
    writeFile(dir / "x.qrn", variant);
    const auto listed = runShell(dir, "MULVEX -lv x.qrn");
    const auto tested = runShell(dir, "MULVEX -q -c -d x.qrn");
    SCOPED_TRACE(std::to_string(variant.size()) + " bytes");
    ASSERT_TRUE(listed.status == 0 || listed.status == 1) << listed.status;
    if (listed.status == 1) {
      EXPECT_EQ(listed.err.rfind("mulvex: x.qrn: ", 0), 0u) << listed.err;
      EXPECT_EQ(listed.err.find('\n'), listed.err.size() - 1) << listed.err;
    } else {
      EXPECT_EQ(listed.err, "");
    }
    if (tested.status == 0) {
      ASSERT_EQ(listed.status, 0) << listed.err;
      EXPECT_NE(listed.out.find(" " + std::to_string(tested.out.size()) + " bytes uncompressed"),
                std::string::npos)
          << listed.out;
    }
  }
}

TEST(List, SeveralFilesGetTotalsAndStandardInputIsListed) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(100000, 3));
  writeFile(dir / "b", sampleData(200000, 4));
  ASSERT_EQ(runShell(dir, "MULVEX -q -k a b").status, 0);
  const auto listed = runShell(dir, "MULVEX --list a.qrn b.qrn");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto rows = lines(listed.out);
  ASSERT_FALSE(rows.empty());
  const auto total = fields(rows.back());
  ASSERT_GE(total.size(), 2u);
  EXPECT_EQ(total[total.size() - 2] + " " + total.back(), "2 files") << listed.out;

  const auto piped = runShell(dir, "MULVEX -l < a.qrn");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find(" stdin\n"), std::string::npos) << piped.out;
}

// A listing that cannot be written is a failure, as for xz -l.
TEST(List, AListingThatCannotBeWrittenFails) {
  ScratchDir dir;
  writeFile(dir / "a", sampleData(100000, 3));
  ASSERT_EQ(runShell(dir, "MULVEX -q -k a").status, 0);
  for (const char* redirect : {"> /dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    const auto listed = runShell(dir, std::string("MULVEX -l a.qrn ") + redirect);
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, "mulvex: stdout: Failed to write output.\n");
  }
}

struct BadInputCase {
  const char* name;
  std::string content;  // written as the file "bad.qrn" unless empty with missing set
  bool missing;
  std::string report;  // all of standard error at the default level
};

class ListBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ListBadInputTest, Case) {
  const BadInputCase& c = GetParam();
  ScratchDir dir;
  writeFile(dir / "good", sampleData(50000, 9));
  ASSERT_EQ(runShell(dir, "MULVEX -q -k good").status, 0);
  std::string content = c.content;
  if (content == "cut") {
    const std::string whole = readFile(dir / "good.qrn");
    content = whole.substr(0, whole.size() - 5);
  }
  if (content == "directory") {
    ASSERT_EQ(::mkdir((dir / "bad.qrn").c_str(), 0755), 0);
  } else if (!c.missing) {
    writeFile(dir / "bad.qrn", content);
  }
  const auto listed = runShell(dir, "MULVEX -l bad.qrn good.qrn");
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, c.report);
  // The good file is listed all the same.
  EXPECT_NE(listed.out.find(" good.qrn\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("bad.qrn"), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(
    Binary, ListBadInputTest,
    ::testing::Values(
        BadInputCase{"NotQarn", "plain text, not compressed\n", false,
                     "mulvex: bad.qrn: not Qarn data.\n"},
        BadInputCase{"Empty", "", false, "mulvex: bad.qrn: not Qarn data.\n"},
        BadInputCase{"Truncated", "cut", false, "mulvex: bad.qrn: Incomplete block.\n"},
        BadInputCase{"SizeFrameOnly", sizeFrame(100), false,
                     "mulvex: bad.qrn: Incomplete block.\n"},
        BadInputCase{"Missing", "", true, "mulvex: bad.qrn: Failed to open input file.\n"},
        BadInputCase{"Directory", "directory", false,
                     "mulvex: bad.qrn: Input file is a directory.\n"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace mulvex
