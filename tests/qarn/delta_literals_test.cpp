// Delta literals on data made for them (records whose fields drift a little
// from one record to the next, 16-bit samples): the encoder must choose the
// mode, and every decoder must give the content back exactly; damaged
// frames of the mode must fail cleanly.
#include <gtest/gtest.h>

#include <random>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

// Records of 24 bytes: a counter, a field that drifts by a few units per
// record, a type from four, and two bytes of noise. Matches one record back
// break at the changed bytes, which differ little from the bytes they
// replace.
// With `calls`, every record also holds an x86 call (E8 and a short
// displacement), so the blocks are filtered as machine code.
Bytes makeRecords(size_t size, uint32_t seed, bool calls = false) {
  std::mt19937 rng(seed);
  Bytes out(size);
  uint8_t drift[8] = {};
  for (size_t r = 0; r * 24 < size; ++r) {
    uint8_t rec[24];
    const uint32_t id = static_cast<uint32_t>(r) * 3 + 1000;
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint8_t>(id >> (8 * i));
    for (int i = 0; i < 8; ++i) {
      drift[i] = static_cast<uint8_t>(drift[i] + (rng() % 5) - 2);
      rec[4 + i] = drift[i];
    }
    const unsigned type = rng() % 4;
    for (int i = 0; i < 10; ++i) rec[12 + i] = static_cast<uint8_t>("WXYZ"[type] + i);
    if (calls) {
      rec[12] = 0xE8;
      rec[13] = static_cast<uint8_t>(rng() % 16);
      rec[14] = static_cast<uint8_t>(type);
      rec[15] = 0;
      rec[16] = 0;
    }
    rec[22] = static_cast<uint8_t>(rng());
    rec[23] = static_cast<uint8_t>(rng() & 3);
    for (int i = 0; i < 24 && r * 24 + i < size; ++i) out[r * 24 + i] = rec[i];
  }
  return out;
}

// 16-bit stereo samples of two slow tones with a little noise.
Bytes makeSamples(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  int32_t a = 0, b = 0, va = 37, vb = -23;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    // Triangle waves, so the test needs no floating point.
    a += va;
    b += vb;
    if (a > 12000 || a < -12000) va = -va;
    if (b > 9000 || b < -9000) vb = -vb;
    const int16_t l = static_cast<int16_t>(a + static_cast<int32_t>(rng() % 7) - 3);
    const int16_t rgt = static_cast<int16_t>(b + static_cast<int32_t>(rng() % 7) - 3);
    out[i] = static_cast<uint8_t>(l);
    out[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(l) >> 8);
    out[i + 2] = static_cast<uint8_t>(rgt);
    out[i + 3] = static_cast<uint8_t>(static_cast<uint16_t>(rgt) >> 8);
  }
  return out;
}

// Tables of 32-bit little-endian fields, 8 bytes a row: a value that grows
// by up to 4000 each row and a random one. The growing field is near the
// same field a row back, while both keep matches of 3 bytes or more (and
// so other repeat offsets than the first ones) out.
Bytes makeFieldTable(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  uint32_t grows = 100000;
  for (size_t r = 0; r * 8 < size; ++r) {
    grows += rng() % 4000;
    const uint32_t fields[2] = {grows, static_cast<uint32_t>(rng())};
    for (int i = 0; i < 8 && r * 8 + i < size; ++i) {
      out[r * 8 + i] = static_cast<uint8_t>(fields[i / 4] >> (8 * (i % 4)));
    }
  }
  return out;
}

// Counts the compressed blocks of a Qarn frame whose literal section has
// the delta flag, and all compressed blocks (and, when asked, the delta
// blocks with the x86 filter, and those whose reference lies a fixed
// distance back). False if the frame does not parse as far as that.
bool countDeltaBlocks(const Bytes& f, size_t* delta, size_t* compressed,
                      size_t* deltaFiltered = nullptr, size_t* fixed = nullptr) {
  *delta = *compressed = 0;
  if (deltaFiltered) *deltaFiltered = 0;
  if (fixed) *fixed = 0;
  if (f.size() < 5) return false;
  size_t pos = 5 + ((f[4] & 0x40) ? 8 : 0);
  for (;;) {
    if (pos + 3 > f.size()) return false;
    const uint32_t h = f[pos] | f[pos + 1] << 8 | f[pos + 2] << 16;
    const unsigned type = (h >> 1) & 3;
    const uint32_t size = (h >> 3) & 0x3FFFF;
    pos += 3;
    if (type == 2) {
      ++*compressed;
      if (f[pos] & 4) {
        ++*delta;
        if (deltaFiltered && (h >> 21) == 1) ++*deltaFiltered;
        if (fixed && (f[pos] & 8)) ++*fixed;
      }
    }
    pos += type == 1 ? 1 : size;
    if (h & 1) return pos <= f.size();
  }
}

// One frame with a checksum, as the program writes it.
Bytes wholeCompress(const Bytes& src, int level) {
  Bytes out(QARN_compressBound(src.size()));
  const size_t r =
      QARN_compress_advanced(out.data(), out.size(), src.data(), src.size(), levelParams(level));
  EXPECT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
  out.resize(QARN_isError(r) ? 0 : r);
  return out;
}

void expectDecodesEverywhere(const Bytes& frame, const Bytes& src) {
  Bytes out;
  // Exactly sized, so the last sequences take the exact copies.
  size_t r = wholeDecompress(frame, src.size(), &out);
  ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
  EXPECT_TRUE(out == src);
  for (auto [in, outPiece] : {std::pair<size_t, size_t>{frame.size(), 1 << 20}, {7, 1000}, {1, 1}}) {
    const StreamResult s = streamDecompress(frame, in, outPiece);
    EXPECT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
    EXPECT_TRUE(s.output == src) << "pieces " << in << "/" << outPiece;
  }
}

struct DataCase {
  const char* name;
  Bytes data;
  int firstChosen;  // the lowest level that must choose the mode
};

TEST(QarnDeltaLiterals, ChosenOnDriftingDataAndDecodedExactly) {
  const DataCase cases[] = {
      {"records", makeRecords(600000, 5), 1},
      // Few matches at the fast levels, so few references worth having.
      {"16-bit samples", makeSamples(400000, 9), 9},
  };
  for (const DataCase& c : cases) {
    for (int level : {1, 3, 9, 19}) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      const Bytes frame = wholeCompress(c.data, level);
      size_t delta = 0, compressed = 0;
      ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed));
      if (level >= c.firstChosen) {
        EXPECT_GT(delta, 0u) << compressed << " compressed blocks";
      }
      expectDecodesEverywhere(frame, c.data);
    }
  }
}

TEST(QarnDeltaLiterals, FixedDistanceChosenOnTablesOfFieldsAndDecodedExactly) {
  const Bytes data = makeFieldTable(500000, 21);
  for (int level : {1, 3, 9, 19}) {
    SCOPED_TRACE(level);
    const Bytes frame = wholeCompress(data, level);
    size_t delta = 0, compressed = 0, fixed = 0;
    ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed, nullptr, &fixed));
    EXPECT_GT(fixed, 0u) << delta << " delta blocks of " << compressed;
    expectDecodesEverywhere(frame, data);
    // Streamed in small pieces with a small window: the references at the
    // start of each block lie in the blocks before it.
    QARN_parameters p = levelParams(level);
    p.cParams.windowLog = 12;
    expectDecodesEverywhere(streamCompress(data, p, 1000, 333), data);
  }
}

TEST(QarnDeltaLiterals, StreamedWithSmallWindowAndPieces) {
  // A window of 1 KiB slides the encoder's buffer often: references must
  // still reach the right bytes.
  const Bytes data = makeRecords(300000, 11);
  for (int level : {2, 12}) {
    SCOPED_TRACE(level);
    QARN_parameters p = levelParams(level);
    p.cParams.windowLog = 10;
    const Bytes frame = streamCompress(data, p, 1000, 333);
    size_t delta = 0, compressed = 0;
    ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed));
    EXPECT_GT(delta, 0u);
    expectDecodesEverywhere(frame, data);
  }
}

TEST(QarnDeltaLiterals, OnX86FilteredBlocksTheReferencesAreTheCodedBytes) {
  // Blocks that are both filtered and delta coded, whose references must
  // be taken from the filtered bytes.
  const Bytes data = makeRecords(700000, 13, true);
  size_t both = 0;
  for (int level : {3, 19}) {
    SCOPED_TRACE(level);
    const Bytes frame = wholeCompress(data, level);
    size_t delta = 0, compressed = 0, deltaFiltered = 0;
    ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed, &deltaFiltered));
    both += deltaFiltered;
    expectDecodesEverywhere(frame, data);
    const Bytes streamed = streamCompress(data, levelParams(level), 100000, 1 << 16);
    expectDecodesEverywhere(streamed, data);
  }
  EXPECT_GT(both, 0u);
}

TEST(QarnDeltaLiterals, TextKeepsPlainLiteralsOnTheWholeAndRoundTrips) {
  // Not a rule of the format, but the encoder's choice must be a cost
  // comparison: on text the delta form is dearer in most blocks.
  const Bytes data = makeData(Kind::kText, 500000);
  const Bytes frame = wholeCompress(data, 3);
  size_t delta = 0, compressed = 0;
  ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed));
  EXPECT_LT(2 * delta, compressed);
  expectDecodesEverywhere(frame, data);
}

// Every `stride`-th byte of the frame changed in turn (two ways), and cuts.
void expectDamageFailsCleanly(const Bytes& data, const Bytes& frame, size_t stride = 1) {
  SCOPED_TRACE(frame.size());
  Bytes out;
  size_t wrong = 0;
  for (size_t i = 0; i < frame.size(); i += stride) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
      Bytes bad = frame;
      bad[i] ^= flip;
      const size_t r = wholeDecompress(bad, data.size() + 100, &out);
      if (!QARN_isError(r) && out != data) ++wrong;
      const StreamResult s = streamDecompress(bad, 64, 4096);
      // (A longer block size leaves the stream waiting for more input.)
      if (s.error == 0 && s.lastResult == 0 && s.output != data) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u) << "damaged frames decoded without an error to other content";
  for (size_t cut = 1; cut < frame.size(); cut += 7) {
    const Bytes part(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_TRUE(QARN_isError(wholeDecompress(part, data.size(), &out))) << cut;
  }
}

TEST(QarnDeltaLiterals, DamagedFramesFailCleanly) {
  // Every byte of a small delta frame (with checksum) changed in turn, and
  // every cut: an error or, where the change is harmless, the content.
  // (Small, so that the sweep stays short under the thread sanitizer.)
  const Bytes data = makeRecords(12000, 3);
  const Bytes frame = wholeCompress(data, 3);
  size_t delta = 0, compressed = 0;
  ASSERT_TRUE(countDeltaBlocks(frame, &delta, &compressed));
  ASSERT_GT(delta, 0u);
  expectDamageFailsCleanly(data, frame);
  // The same with a reference a fixed distance back (a frame that holds
  // fewer matches: every third byte).
  const Bytes table = makeFieldTable(20000, 4);
  const Bytes fixedFrame = wholeCompress(table, 19);
  size_t fixed = 0;
  ASSERT_TRUE(countDeltaBlocks(fixedFrame, &delta, &compressed, nullptr, &fixed));
  ASSERT_GT(fixed, 0u);
  expectDamageFailsCleanly(table, fixedFrame, 3);
}

}  // namespace
}  // namespace qarn_test
