// Frames written by earlier versions of the program (tests/qarn/data/legacy)
// must keep decoding to exactly their original bytes, whatever the encoder
// writes today: one-shot, streamed in small pieces, and by the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "codec_helpers.h"
#include "qarn/qarn.h"

namespace qarn_test {
namespace {

const std::string kLegacyDir = MULVEX_SOURCE_DIR "/tests/qarn/data/legacy/";

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The output of a shell command (gzip -dc, the program).
Bytes commandOutput(const std::string& command) {
  Bytes out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.insert(out.end(), chunk, chunk + got);
  pclose(pipe);
  return out;
}

// An original as committed: plain, gzip-compressed, or empty.
Bytes original(const std::string& name) {
  if (name.empty()) return Bytes();
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
    return commandOutput("gzip -dc '" + kLegacyDir + name + "'");
  }
  return readFile(kLegacyDir + name);
}

struct Fixture {
  const char* frame;     // the .qrn file
  const char* original;  // what it decodes to ("" for nothing)
  size_t originalSize;   // guards against a missing or truncated original
};

// Originals: sources.txt (152,440 bytes, two blocks), docs.txt, packed.bin
// (incompressible, a raw block), zeros.txt (a run block), and nothing.
const Fixture kFixtures[] = {
    {"sources.txt.l1.qrn", "sources.txt.gz", 152440},
    {"sources.txt.l3.qrn", "sources.txt.gz", 152440},
    {"sources.txt.l9.qrn", "sources.txt.gz", 152440},
    {"sources.txt.l19.qrn", "sources.txt.gz", 152440},
    {"sources.txt.l22.qrn", "sources.txt.gz", 152440},
    {"docs.txt.l1.nocheck.qrn", "docs.txt.gz", 20429},
    {"docs.txt.l3.qrn", "docs.txt.gz", 20429},
    {"docs.txt.l9.nocheck.qrn", "docs.txt.gz", 20429},
    {"docs.txt.l19.nocheck.qrn", "docs.txt.gz", 20429},
    {"packed.bin.l3.qrn", "packed.bin", 5000},
    {"zeros.txt.l3.qrn", "zeros.txt", 3000},
    {"empty.l3.qrn", "", 0},
    {"empty.l19.nocheck.qrn", "", 0},
    // Library frames (no size frame): with the content size field, and with
    // the smallest window.
    {"docs.txt.api3.qrn", "docs.txt.gz", 20429},
    {"empty.api3.qrn", "", 0},
    {"sources.txt.api19.w10.qrn", "sources.txt.gz", 152440},
    {"docs.txt.api1.w10.qrn", "docs.txt.gz", 20429},
};

TEST(QarnLegacyFrames, EachFixtureDecodesToItsOriginal) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.frame);
    const Bytes frame = readFile(kLegacyDir + f.frame);
    ASSERT_FALSE(frame.empty());
    const Bytes want = original(f.original);
    ASSERT_EQ(want.size(), f.originalSize);

    Bytes got;
    const size_t r = wholeDecompress(frame, want.size() + 1, &got);
    ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
    EXPECT_TRUE(got == want);

    for (size_t piece : {size_t{1}, size_t{777}, size_t{1} << 17}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const StreamResult s = streamDecompress(frame, piece, piece);
      ASSERT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
      EXPECT_EQ(s.lastResult, 0u);
      EXPECT_TRUE(s.output == want);
    }
  }
}

// Several of the program's outputs one after another, each frame behind its
// size frame: a run block, a raw block, an empty frame and compressed ones.
TEST(QarnLegacyFrames, ConcatenatedProgramOutputDecodesInOrder) {
  Bytes want = original("docs.txt.gz");
  for (const char* part : {"zeros.txt", "packed.bin", "", "docs.txt.gz"}) {
    const Bytes b = original(part);
    want.insert(want.end(), b.begin(), b.end());
  }
  ASSERT_EQ(want.size(), 20429u * 2 + 3000 + 5000);
  const Bytes frames = readFile(kLegacyDir + "multi.qrn");

  Bytes got;
  const size_t r = wholeDecompress(frames, want.size(), &got);
  ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
  EXPECT_TRUE(got == want);
  const StreamResult s = streamDecompress(frames, 333, 4096);
  ASSERT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
  EXPECT_TRUE(s.output == want);

  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const Bytes program = commandOutput(std::string("'" MULVEX_BINARY "' -q -d -c -p") + threads +
                                        " < '" + kLegacyDir + "multi.qrn'");
    EXPECT_TRUE(program == want);
  }
}

}  // namespace
}  // namespace qarn_test
