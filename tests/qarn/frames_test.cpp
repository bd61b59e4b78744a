// Streams of several frames: frames back to back, skippable frames (and the
// system's 12-byte size frames) before, between and after them, and the
// result codes of the streaming decoder at every point.
#include <gtest/gtest.h>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

// A failed compression is recorded and gives back an empty frame, so a caller goes on with no
// bytes instead of a vector resized to an error code. EXPECT is used because gtest's ASSERT macros
// return without a value and do not compile in a function that returns one.
Bytes compressWhole(const Bytes& src, int level) {
  Bytes frame(QARN_compressBound(src.size()));
  size_t n = QARN_compress(frame.data(), frame.size(), src.data(), src.size(), level);
  EXPECT_FALSE(QARN_isError(n));
  frame.resize(QARN_isError(n) ? 0 : n);
  return frame;
}

// Builds an 8-byte header, the magic and then the payload length, both least significant byte
// first, and puts the payload behind it. The magic 0x184D2A50 goes out as 50 2A 4D 18.
Bytes skippable(uint32_t magic, const Bytes& payload) {
  Bytes out;
  out.reserve(8 + payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(magic >> (8 * i)));
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

// Eight header bytes and a four-byte payload make the 12 bytes that
// ResultCodesOfTheStreamingDecoder counts on when it cuts its stream at offset 12.
Bytes sizeFrame(uint32_t size) {
  return skippable(0x184D2A50u,
                   {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                    static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)});
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(QarnFrames, SequencesOfFramesAndSkippableFrames) {
  const Bytes a = makeData(Kind::kText, 200000, 1);
  const Bytes b = makeData(Kind::kMixed, 70000, 2);
  const Bytes empty;
  const Bytes fa = compressWhole(a, 3);
  const Bytes fb = compressWhole(b, 1);
  const Bytes fe = compressWhole(empty, 1);
  const Bytes s1 = sizeFrame(static_cast<uint32_t>(fa.size()));
  // The three skippable frames use different low digits of the magic (0, 7 and F), and s0 has no
  // payload at all, so it ends right after its length field.
  const Bytes s2 = skippable(0x184D2A5Fu, makeData(Kind::kRandom, 1000));
  const Bytes s0 = skippable(0x184D2A57u, {});
  struct Case {
    const char* name;
    Bytes stream;
    Bytes content;
  };
  // In the second case sizeFrame(7) stands before fb without stating its real length. The expected
  // content is still a and b, so the stated size must not influence decoding.
  const Case cases[] = {
      {"two frames", cat({fa, fb}), cat({a, b})},
      {"size frames as written by the system", cat({s1, fa, sizeFrame(7), fb}), cat({a, b})},
      {"skippable before, between and after", cat({s2, fa, s0, s2, fb, s2}), cat({a, b})},
      {"only skippable frames", cat({s2, s0, s1}), {}},
      {"empty frames", cat({fe, fe, s0, fe}), {}},
      {"empty input", {}, {}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, size_t{1} << 20}) {
      // Pieces of 1 and 5 bytes go with an output room of 77, so both sides are split at awkward
      // places. The two larger pieces get 128 KiB of room.
      StreamResult r = streamDecompress(c.stream, piece, piece < 100 ? 77 : 1 << 17);
      EXPECT_EQ(r.error, 0u) << c.name << " piece " << piece << ": " << QARN_getErrorName(r.error);
      EXPECT_EQ(r.lastResult, 0u) << c.name << " piece " << piece;
      EXPECT_TRUE(r.output == c.content) << c.name << " piece " << piece;
    }
    Bytes whole;
    // The ten spare bytes keep the output room above zero for the cases whose content is empty.
    size_t n = wholeDecompress(c.stream, c.content.size() + 10, &whole);
    ASSERT_FALSE(QARN_isError(n)) << c.name << ": " << QARN_getErrorName(n);
    EXPECT_TRUE(whole == c.content) << c.name;
  }
}

TEST(QarnFrames, ResultCodesOfTheStreamingDecoder) {
  // Three full blocks and 100 bytes need at least four blocks, so half of the frame is still far
  // from its end.
  const Bytes src = makeData(Kind::kText, 3 * QARN_BLOCKSIZE_MAX + 100);
  const Bytes frame = compressWhole(src, 2);
  const Bytes stream = cat({sizeFrame(static_cast<uint32_t>(frame.size())), frame});
  QARN_DStream* d = QARN_createDStream();
  ASSERT_NE(d, nullptr);
  ASSERT_FALSE(QARN_isError(QARN_initDStream(d)));
  Bytes out(src.size());

  // The size frame alone ends with 0 and produces nothing.
  StreamInput in{stream.data(), 12, 0};
  // This output keeps its position through the next two decoder calls, which makes o.pos the total
  // number of bytes delivered when the tiny buffer takes over.
  StreamOutput o{out.data(), out.size(), 0};
  EXPECT_EQ(QARN_decompressStream(d, &o, &in), 0u);
  EXPECT_EQ(in.pos, 12u);
  EXPECT_EQ(o.pos, 0u);
  EXPECT_FALSE(QARN_isError(QARN_initDStream(d)));

  // Input cut inside the frame: more input wanted (>= 2), never 1.
  in = StreamInput{stream.data() + 12, frame.size() / 2, 0};
  size_t r = QARN_decompressStream(d, &o, &in);
  EXPECT_GE(r, 2u);
  EXPECT_FALSE(QARN_isError(r));
  EXPECT_EQ(in.pos, in.size);

  // The rest with one byte of output room: 1 while output is pending.
  StreamInput rest{stream.data() + 12 + frame.size() / 2, frame.size() - frame.size() / 2, 0};
  // From here on each output struct starts at out + delivered with its own pos at 0, so its pos
  // has to be added to the total after each call.
  size_t delivered = o.pos;
  StreamOutput tiny{out.data() + delivered, 1, 0};
  r = QARN_decompressStream(d, &tiny, &rest);
  EXPECT_EQ(r, 1u);
  delivered += tiny.pos;
  // A result of 1 keeps the loop going even after the last input byte is taken, because finished
  // output is still to be fetched. A result of 0 leaves it at the end of the frame.
  while (r == 1 || rest.pos < rest.size) {
    StreamOutput more{out.data() + delivered, out.size() - delivered, 0};
    r = QARN_decompressStream(d, &more, &rest);
    ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
    delivered += more.pos;
    if (r == 0) break;
  }
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(delivered, src.size());
  EXPECT_TRUE(out == src);
  // Initialising again after the end is harmless; the stream stays usable.
  EXPECT_FALSE(QARN_isError(QARN_initDStream(d)));
  EXPECT_FALSE(QARN_isError(QARN_initDStream(d)));
  // This input is the bare frame without its size frame, decoded by the same stream object over
  // the old output.
  StreamInput again{frame.data(), frame.size(), 0};
  StreamOutput o2{out.data(), out.size(), 0};
  EXPECT_EQ(QARN_decompressStream(d, &o2, &again), 0u);
  EXPECT_EQ(o2.pos, src.size());
  QARN_freeDStream(d);
}

TEST(QarnFrames, InputEndingInsideAFrameIsToldApartFromWaitingOutput) {
  // Whatever the output room, once the input given is used up inside the
  // frame the result is 2 or more, even while decoded output still waits;
  // the waiting output comes with the next call.
  const Bytes src = makeData(Kind::kMixed, 5 * QARN_BLOCKSIZE_MAX + 99);
  const Bytes frame = compressWhole(src, 1);
  for (size_t room : {size_t{1}, size_t{1000}, size_t{QARN_BLOCKSIZE_MAX}}) {
    // The cuts fall near the start, a third of the way in and five bytes before the end. Each is
    // tried with each output room.
    for (size_t cut : {size_t{20}, frame.size() / 3, frame.size() - 5}) {
      QARN_DStream* d = QARN_createDStream();
      Bytes got;
      Bytes buf(room);
      size_t r = 0;
      StreamInput first{frame.data(), cut, 0};
      // The loop stops as soon as the input is used up, not when the output is drained, so r is
      // the result of the call that took the last byte before the cut.
      while (first.pos < first.size) {
        StreamOutput o{buf.data(), buf.size(), 0};
        r = QARN_decompressStream(d, &o, &first);
        ASSERT_FALSE(QARN_isError(r));
        got.insert(got.end(), buf.data(), buf.data() + o.pos);
      }
      EXPECT_GE(r, 2u) << "room " << room << " cut " << cut;
      StreamInput rest{frame.data() + cut, frame.size() - cut, 0};
      // Output held back at the cut arrives here, behind what got already holds. With no input
      // left only a result of 1 repeats the call, so a decoder that wrongly asks for more input
      // fails the check below instead of looping forever.
      while (rest.pos < rest.size || r == 1) {
        StreamOutput o{buf.data(), buf.size(), 0};
        r = QARN_decompressStream(d, &o, &rest);
        ASSERT_FALSE(QARN_isError(r));
        got.insert(got.end(), buf.data(), buf.data() + o.pos);
        if (r == 0) break;
      }
      EXPECT_EQ(r, 0u);
      EXPECT_TRUE(got == src) << "room " << room << " cut " << cut;
      QARN_freeDStream(d);
    }
  }
}

TEST(QarnFrames, ResetDropsAnUnfinishedFrame) {
  const Bytes a = makeData(Kind::kBinary, 300000);
  const Bytes frame = compressWhole(a, 3);
  QARN_DStream* d = QARN_createDStream();
  Bytes out(a.size());
  StreamInput in{frame.data(), frame.size() / 3, 0};
  StreamOutput o{out.data(), out.size(), 0};
  // A result of 2 or more shows that the frame is really unfinished when the reset comes. Had it
  // been complete, the test would prove nothing about dropping it.
  EXPECT_GE(QARN_decompressStream(d, &o, &in), 2u);
  EXPECT_EQ(QARN_DCtx_reset(d, QARN_reset_session_only), 0u);
  // The same frame is given again from its first byte. If the reset kept the old state, these
  // bytes would be taken as the continuation of the first attempt. The fresh position in o2 makes
  // the size check count only the second attempt.
  StreamInput all{frame.data(), frame.size(), 0};
  StreamOutput o2{out.data(), out.size(), 0};
  EXPECT_EQ(QARN_decompressStream(d, &o2, &all), 0u);
  EXPECT_EQ(o2.pos, a.size());
  EXPECT_TRUE(out == a);
  QARN_freeDStream(d);
}

}  // namespace
}  // namespace qarn_test
