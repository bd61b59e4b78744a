// Reading frames without decoding them: headers, recorded content sizes and
// frame lengths, on every kind of frame and on every cut of one.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_helpers.h"
#include "qarn/qarn.h"

namespace {

using namespace qarn_test;

// Sizes the buffer to the worst case, then trims it to the byte count returned, so that the size
// of the result is the exact frame length. The tests below compare QARN_findFrameCompressedSize
// with that size.
Bytes oneShot(const Bytes& src, int level) {
  Bytes out(QARN_compressBound(src.size()));
  const size_t n = QARN_compress(out.data(), out.size(), src.data(), src.size(), level);
  EXPECT_FALSE(QARN_isError(n));
  out.resize(n);
  return out;
}

// Builds the frame by hand: four bytes of magic and four of payload length, both little-endian,
// then the payload. A payload of 300 bytes gets the length bytes 2C 01 00 00 and a frame of 308
// bytes.
Bytes skippable(uint32_t magic, const Bytes& payload) {
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(magic >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

struct FrameCase {
  const char* name;
  Bytes frame;
  QARN_frameType type;
  unsigned headerSize;
  // QARN_CONTENTSIZE_UNKNOWN where the header records no size; 0 is a real answer, for recorded
  // empty content and for skippable frames.
  unsigned long long contentSize;
  unsigned checksum;
};

std::vector<FrameCase> frameCases() {
  const Bytes text = makeData(Kind::kText, 3 * QARN_BLOCKSIZE_MAX + 77);
  const Bytes noise = makeData(Kind::kRandom, 5000);
  std::vector<FrameCase> cases;
  cases.push_back({"one-shot, size recorded", oneShot(text, 3), QARN_frame, 13, text.size(), 1});
  // Streamed frames have a header of 5 bytes; the one-shot header is 8 bytes longer, 13 in all,
  // because it records the size.
  cases.push_back({"stream, no size", streamCompress(text, levelParams(1), 4096, 1 << 20),
                   QARN_frame, 5, QARN_CONTENTSIZE_UNKNOWN, 1});
  cases.push_back({"stream, no checksum", streamCompress(noise, levelParams(2, false), 999, 77),
                   QARN_frame, 5, QARN_CONTENTSIZE_UNKNOWN, 0});
  cases.push_back({"empty content", streamCompress({}, levelParams(3), 1, 1), QARN_frame, 5,
                   QARN_CONTENTSIZE_UNKNOWN, 1});
  // Pairs with the streamed empty frame above: no content either way, but here the size is
  // recorded, so 0 is expected instead of unknown.
  cases.push_back({"one-shot of nothing", oneShot({}, 1), QARN_frame, 13, 0, 1});
  cases.push_back({"runs", oneShot(Bytes(400000, 'z'), 1), QARN_frame, 13, 400000, 1});
  // The payload of 300 bytes does not count as content, so the expected content size is 0.
  cases.push_back(
      {"skippable", skippable(0x184D2A5Fu, Bytes(300, 7)), QARN_skippableFrame, 8, 0, 0});
  cases.push_back(
      {"skippable, empty payload", skippable(0x184D2A53u, {}), QARN_skippableFrame, 8, 0, 0});
  return cases;
}

TEST(QarnFrameInfo, HeadersSizesAndLengthsOfEveryKindOfFrame) {
  for (const FrameCase& c : frameCases()) {
    const Bytes& f = c.frame;
    QARN_frameHeader h;
    // Must stop the test on failure, since the checks that follow read the fields of h.
    ASSERT_EQ(QARN_getFrameHeader(&h, f.data(), f.size()), 0u) << c.name;
    EXPECT_EQ(h.frameType, c.type) << c.name;
    EXPECT_EQ(h.headerSize, c.headerSize) << c.name;
    EXPECT_EQ(h.contentSize, c.contentSize) << c.name;
    EXPECT_EQ(h.checksumFlag, c.checksum) << c.name;
    EXPECT_EQ(QARN_getFrameContentSize(f.data(), f.size()), c.contentSize) << c.name;
    // The header alone is enough for the header calls.
    EXPECT_EQ(QARN_getFrameHeader(&h, f.data(), c.headerSize), 0u) << c.name;
    EXPECT_EQ(QARN_findFrameCompressedSize(f.data(), f.size()), f.size()) << c.name;
    // Followed by anything, the frame still ends where it ends.
    Bytes more = f;
    // Makes the buffer seven bytes longer than the frame, so a length call that merely echoed the
    // input size would fail.
    more.insert(more.end(), {0x51, 0x52, 0x4E, 0xB5, 0, 1, 2});
    EXPECT_EQ(QARN_findFrameCompressedSize(more.data(), more.size()), f.size()) << c.name;
    if (c.type == QARN_frame) {
      // The low five bits of byte 4, the first after the magic, hold the window log less 10: a
      // stored 10 means 20.
      EXPECT_EQ(h.windowLog, 10u + (f[4] & 31u)) << c.name;
    } else {
      EXPECT_EQ(h.skippableSize, f.size() - 8) << c.name;
      // The low four bits of a skippable magic are free: 0x184D2A5F and 0x184D2A53 both mask to
      // 0x184D2A50.
      EXPECT_EQ(h.skippableMagic & 0xFFFFFFF0u, 0x184D2A50u) << c.name;
    }
  }
}

TEST(QarnFrameInfo, EveryCutIsToldApart) {
  for (const FrameCase& c : frameCases()) {
    const Bytes& f = c.frame;
    // Short frames are cut at every length, longer ones at 0, 97, 194 and so on. With headers of
    // at most 13 bytes, cut 0 is then the only one inside the header of a long frame.
    const size_t step = f.size() > 3000 ? 97 : 1;
    for (size_t cut = 0; cut < f.size(); cut += step) {
      QARN_frameHeader h;
      const size_t r = QARN_getFrameHeader(&h, f.data(), cut);
      if (cut < c.headerSize) {
        // Too short: the bytes the header needs, more than were given.
        EXPECT_GT(r, cut) << c.name << " cut " << cut;
        // The answer may grow as more bytes arrive, so it need not be the full header size at
        // once: a 13-byte header cut at 2 may first ask for 5.
        EXPECT_LE(r, c.headerSize) << c.name << " cut " << cut;
        EXPECT_FALSE(QARN_isError(r)) << c.name << " cut " << cut;
        EXPECT_EQ(QARN_getFrameContentSize(f.data(), cut), QARN_CONTENTSIZE_ERROR);
      } else {
        EXPECT_EQ(r, 0u) << c.name << " cut " << cut;
      }
      // Holds on both sides of the header's end: a complete header does not make an incomplete
      // frame measurable.
      EXPECT_EQ(QARN_getErrorCode(QARN_findFrameCompressedSize(f.data(), cut)),
                QARN_error_srcIncomplete)
          << c.name << " cut " << cut;
    }
  }
}

TEST(QarnFrameInfo, ForeignAndRefusedHeaders) {
  const Bytes frame = oneShot(makeData(Kind::kText, 1000), 1);
  QARN_frameHeader h;
  struct Bad {
    const char* name;
    Bytes bytes;
    QARN_ErrorCode code;
  };
  Bytes reserved = frame;
  reserved[4] |= 0x80;
  Bytes badBlock = frame;
  // Offset 13 is the first byte after the one-shot header. The mask 6 sets bits 1 and 2, which
  // hold the block type, giving 3.
  badBlock[13] |= 6;  // block type 3, reserved
  Bytes transform = frame;
  // The mask sets the top three bits of the byte, giving 7.
  transform[15] |= 0xE0;  // transform 7, unknown
  const Bad bad[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, QARN_error_prefixUnknown},
      {"gzip", Bytes{0x1f, 0x8b, 8, 0, 0, 0}, QARN_error_prefixUnknown},
      {"reserved descriptor bit", reserved, QARN_error_frameUnsupported},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(QARN_getErrorCode(QARN_getFrameHeader(&h, b.bytes.data(), b.bytes.size())), b.code)
        << b.name;
    EXPECT_EQ(QARN_getFrameContentSize(b.bytes.data(), b.bytes.size()), QARN_CONTENTSIZE_ERROR)
        << b.name;
    EXPECT_EQ(QARN_getErrorCode(QARN_findFrameCompressedSize(b.bytes.data(), b.bytes.size())),
              b.code)
        << b.name;
  }
  // This frame and the next are damaged after the 13 header bytes, so they stay out of the table
  // above, where the header calls must fail too.
  EXPECT_EQ(QARN_getErrorCode(QARN_findFrameCompressedSize(badBlock.data(), badBlock.size())),
            QARN_error_corruption);
  EXPECT_EQ(QARN_getErrorCode(QARN_findFrameCompressedSize(transform.data(), transform.size())),
            QARN_error_frameUnsupported);
  EXPECT_EQ(QARN_getErrorCode(QARN_getFrameHeader(nullptr, frame.data(), frame.size())),
            QARN_error_parameter);
  // A window the decoder refuses is still shown as declared.
  Bytes wide = frame;
  // Keeps the top three bits and sets the low five to 31, so the window log reads 10 + 31 = 41
  // while the recorded size of 1000 stays readable.
  wide[4] = static_cast<uint8_t>((wide[4] & 0xE0) | 31);
  ASSERT_EQ(QARN_getFrameHeader(&h, wide.data(), wide.size()), 0u);
  EXPECT_EQ(h.windowLog, 41u);
  EXPECT_EQ(QARN_getFrameContentSize(wide.data(), wide.size()), 1000u);
}

TEST(QarnFrameInfo, InitCStreamIsTheAdvancedCallAtTheLevel) {
  const Bytes src = makeData(Kind::kMixed, 2 * QARN_BLOCKSIZE_MAX + 5);
  // Levels 0 and 99 take the same comparison, so both ways of starting a stream must agree on how
  // they are mapped.
  for (int level : {1, 3, 9, 19, 22, 0, 99}) {
    QARN_CStream* a = QARN_createCStream();
    QARN_CStream* b = QARN_createCStream();
    ASSERT_EQ(QARN_initCStream(a, level), 0u);
    ASSERT_EQ(QARN_initCStream_advanced(b, nullptr, 0, QARN_getParams(level, 0, 0), 0), 0u);
    Bytes outs[2];
    QARN_CStream* streams[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
      // Room for the whole frame, so a single QARN_endStream call can finish it and return 0.
      outs[i].resize(QARN_compressBound(src.size()));
      StreamInput in{src.data(), src.size(), 0};
      StreamOutput o{outs[i].data(), outs[i].size(), 0};
      ASSERT_FALSE(QARN_isError(QARN_compressStream(streams[i], &o, &in)));
      ASSERT_EQ(QARN_endStream(streams[i], &o), 0u);
      // Drops the unwritten tail, so the comparison below covers just the bytes of each frame.
      outs[i].resize(o.pos);
    }
    EXPECT_TRUE(outs[0] == outs[1]) << level;
    QARN_frameHeader h;
    ASSERT_EQ(QARN_getFrameHeader(&h, outs[0].data(), outs[0].size()), 0u);
    EXPECT_EQ(h.checksumFlag, 1u);
    EXPECT_EQ(h.contentSize, QARN_CONTENTSIZE_UNKNOWN);
    QARN_freeCStream(a);
    QARN_freeCStream(b);
  }
  EXPECT_EQ(QARN_getErrorCode(QARN_initCStream(nullptr, 3)), QARN_error_parameter);
}

}  // namespace
