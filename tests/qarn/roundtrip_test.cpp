// Round trips through the Qarn codec: every level, several kinds of data,
// sizes around the block and window boundaries, input and output handed over
// in pieces from one byte up, through the streaming and whole-buffer calls.
#include <gtest/gtest.h>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

constexpr size_t kBlock = QARN_BLOCKSIZE_MAX;

void expectRoundTrip(const Bytes& src, QARN_parameters params, size_t inPiece, size_t outPiece,
                     const std::string& what) {
  size_t error = 0;
  Bytes frame = streamCompress(src, params, inPiece, outPiece, &error);
  ASSERT_EQ(error, 0u) << what << ": " << QARN_getErrorName(error);
  ASSERT_LE(frame.size(), QARN_compressBound(src.size())) << what;
  StreamResult streamed = streamDecompress(frame, inPiece, outPiece);
  ASSERT_EQ(streamed.error, 0u) << what << ": " << QARN_getErrorName(streamed.error);
  EXPECT_EQ(streamed.lastResult, 0u) << what;
  EXPECT_TRUE(streamed.output == src) << what << ": streamed output differs";
  Bytes whole;
  size_t r = wholeDecompress(frame, src.size(), &whole);
  ASSERT_FALSE(QARN_isError(r)) << what << ": " << QARN_getErrorName(r);
  EXPECT_TRUE(whole == src) << what << ": whole-buffer output differs";
}

TEST(QarnRoundTrip, EveryLevelOnMixedData) {
  // Small enough for the slowest levels; large enough for several blocks.
  const Bytes mixed = makeData(Kind::kMixed, 140000);
  const Bytes text = makeData(Kind::kText, 40000);
  for (int level = QARN_minCLevel(); level <= QARN_maxCLevel(); ++level) {
    QARN_parameters p = levelParams(level);
    // The largest levels' tables take long to clear; sized for the input
    // they keep their strategy and settle in milliseconds.
    if (level > 19) p.cParams = QARN_getParams(level, mixed.size(), 0).cParams;
    expectRoundTrip(mixed, p, 1 << 16, 1 << 16, "mixed level " + std::to_string(level));
    p.fParams.checksumFlag = 0;
    expectRoundTrip(text, p, 100000, 7000, "text level " + std::to_string(level));
  }
}

TEST(QarnRoundTrip, SizesAroundBoundaries) {
  const size_t sizes[] = {0,
                          1,
                          2,
                          3,
                          15,
                          16,
                          17,
                          255,
                          256,
                          1000,
                          kBlock - 1,
                          kBlock,
                          kBlock + 1,
                          2 * kBlock,
                          2 * kBlock + 7,
                          (1 << 19) + 1};
  const Kind kinds[] = {Kind::kZeros, Kind::kRandom, Kind::kText, Kind::kBinary, Kind::kMixed};
  for (Kind kind : kinds) {
    for (size_t size : sizes) {
      const Bytes src = makeData(kind, size);
      for (int level : {1, 6}) {
        expectRoundTrip(src, levelParams(level), 1 << 20, 1 << 20,
                        std::string(kindName(kind)) + " size " + std::to_string(size) + " level " +
                            std::to_string(level));
      }
    }
  }
}

TEST(QarnRoundTrip, PiecesOfEverySize) {
  struct Case {
    Kind kind;
    size_t size;
    size_t inPiece;
    size_t outPiece;
  };
  const Case cases[] = {
      {Kind::kText, 40000, 1, 1},         {Kind::kMixed, 30000, 1, 4096},
      {Kind::kRandom, 20000, 1, 1},       {Kind::kZeros, 300000, 3, 1},
      {Kind::kBinary, 300000, 7, 13},     {Kind::kMixed, 400000, 4096, 1},
      {Kind::kText, 600000, kBlock, 100}, {Kind::kRandom, 300000, kBlock + 1, kBlock - 1},
  };
  for (const Case& c : cases) {
    const Bytes src = makeData(c.kind, c.size);
    expectRoundTrip(src, levelParams(3), c.inPiece, c.outPiece,
                    std::string(kindName(c.kind)) + " in " + std::to_string(c.inPiece) + " out " +
                        std::to_string(c.outPiece));
  }
}

TEST(QarnRoundTrip, LargeInputsBeyondTheWindow) {
  // A few MiB with windows far smaller than the input: the compressor's
  // buffer slides many times and matches reach to the window's edge.
  const Bytes binary = makeData(Kind::kBinary, 2 << 20);
  const Bytes mixed = makeData(Kind::kMixed, 5 << 19, 5);
  for (unsigned windowLog : {10u, 20u}) {
    QARN_parameters p = levelParams(3);
    p.cParams.windowLog = windowLog;
    p.cParams = QARN_adjustCParams(p.cParams, 0, 0);
    expectRoundTrip(binary, p, 1 << 20, 1 << 18, "binary window " + std::to_string(windowLog));
    expectRoundTrip(mixed, p, 333333, 1 << 17, "mixed window " + std::to_string(windowLog));
  }
  expectRoundTrip(binary, levelParams(9), 1 << 20, 1 << 20, "binary level 9");
}

TEST(QarnRoundTrip, WholeBufferCallsAndContentSize) {
  for (Kind kind : {Kind::kZeros, Kind::kText, Kind::kRandom, Kind::kBinary}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, 3 * kBlock + 5}) {
      const Bytes src = makeData(kind, size);
      for (int level : {1, 5, 12}) {
        Bytes frame(QARN_compressBound(src.size()));
        size_t n = QARN_compress(frame.data(), frame.size(), src.data(), src.size(), level);
        ASSERT_FALSE(QARN_isError(n)) << QARN_getErrorName(n);
        frame.resize(n);
        Bytes back;
        size_t r = wholeDecompress(frame, src.size(), &back);
        ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
        EXPECT_TRUE(back == src);
        StreamResult s = streamDecompress(frame, 999, 1000);
        EXPECT_EQ(s.error, 0u);
        EXPECT_TRUE(s.output == src);
      }
    }
  }
}

TEST(QarnRoundTrip, StreamReusedAfterResetAndEnd) {
  // One compression stream makes several frames: after a completed frame,
  // and after a reset that drops a half-written one.
  const Bytes a = makeData(Kind::kText, 200000, 1);
  const Bytes b = makeData(Kind::kMixed, 150000, 2);
  QARN_CStream* c = QARN_createCStream();
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(QARN_isError(QARN_initCStream_advanced(c, nullptr, 0, levelParams(4), 0)));
  for (int round = 0; round < 3; ++round) {
    // Start a frame and abandon it.
    Bytes junk(QARN_compressBound(a.size()));
    StreamOutput jo{junk.data(), junk.size(), 0};
    StreamInput ji{a.data(), a.size(), 0};
    ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &jo, &ji)));
    ASSERT_EQ(QARN_CCtx_reset(c, QARN_reset_session_only), 0u);
    // A complete frame of b.
    Bytes out(QARN_compressBound(b.size()));
    StreamOutput o{out.data(), out.size(), 0};
    StreamInput in{b.data(), b.size(), 0};
    ASSERT_FALSE(QARN_isError(QARN_compressStream(c, &o, &in)));
    ASSERT_EQ(in.pos, in.size);
    ASSERT_EQ(QARN_endStream(c, &o), 0u);
    out.resize(o.pos);
    Bytes back;
    ASSERT_FALSE(QARN_isError(wholeDecompress(out, b.size(), &back)));
    EXPECT_TRUE(back == b) << "round " << round;
  }
  QARN_freeCStream(c);
}

TEST(QarnRoundTrip, BoundHoldsForIncompressibleDataInPieces) {
  // The system allocates compressBound(frame size) once and feeds pieces.
  for (size_t size : {size_t{0}, size_t{1}, kBlock, 5 * kBlock + 3}) {
    const Bytes src = makeData(Kind::kRandom, size, 9);
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
      size_t error = 0;
      Bytes frame = streamCompress(src, levelParams(1), piece, piece, &error);
      ASSERT_EQ(error, 0u) << QARN_getErrorName(error);
      EXPECT_LE(frame.size(), QARN_compressBound(size));
    }
  }
}

}  // namespace
}  // namespace qarn_test
