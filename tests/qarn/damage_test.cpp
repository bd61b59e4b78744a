// Damaged and foreign input: every truncation of a small frame, bit flips
// everywhere, hand-made headers and blocks with each kind of fault. The
// decoder must report an error (or, with the checksum off, may produce
// different bytes), never crash, hang or claim a complete frame.
#include <gtest/gtest.h>
#include <malloc.h>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

// Encodes src as one stream frame. A failed encode is recorded by a non-fatal check, so the caller
// still goes on with the bytes that came back.
Bytes compressFrame(const Bytes& src, int level, bool checksum) {
  size_t error = 0;
  Bytes f = streamCompress(src, levelParams(level, checksum), 1 << 20, 1 << 20, &error);
  EXPECT_EQ(error, 0u);
  return f;
}

// A small frame with compressed blocks (Huffman literals and sequences), a
// run block and a raw block.
Bytes sampleContent() {
  // The leading part is one largest block of a single repeated byte, and the random bytes stand
  // last because they do not compress. Each kind of data is thus long enough to be coded in its
  // own way.
  Bytes src(QARN_BLOCKSIZE_MAX, 'x');
  Bytes text = makeData(Kind::kText, 30000, 3);
  Bytes raw = makeData(Kind::kRandom, 2000, 4);
  src.insert(src.end(), text.begin(), text.end());
  src.insert(src.end(), raw.begin(), raw.end());
  return src;
}

TEST(QarnDamage, EveryTruncationIsIncompleteOrAnError) {
  const Bytes src = makeData(Kind::kMixed, 6000, 8);
  for (bool checksum : {true, false}) {
    const Bytes frame = compressFrame(src, 3, checksum);
    // The full length is left out, so each input here lacks at least one byte. Cut 0 is an empty
    // input, which the checks below treat apart because no frame has been started.
    for (size_t cut = 0; cut < frame.size(); ++cut) {
      StreamResult r = streamDecompress(frame.data(), cut, 1 << 20, 1 << 20);
      if (r.error == 0) {
        // A cut inside the frame leaves the decoder wanting input.
        EXPECT_GE(r.lastResult, cut == 0 ? 0u : 2u) << "cut " << cut;
        // At cut 0 the bound above holds for any unsigned result, so this check is the one that
        // still rules out 1 there.
        EXPECT_NE(r.lastResult, 1u) << "cut " << cut;
        if (cut > 0) {
          EXPECT_NE(r.lastResult, 0u) << "cut " << cut;
        }
      }
      Bytes out;
      // The output has room for the whole content, so a failure can't be put down to lack of
      // space. The stream decoder may simply wait for more input, but a whole-buffer call has
      // nothing to wait for and must return an error.
      size_t n = wholeDecompress(Bytes(frame.begin(), frame.begin() + cut), src.size(), &out);
      if (cut > 0) {
        EXPECT_TRUE(QARN_isError(n)) << "cut " << cut;
      }
    }
  }
}

TEST(QarnDamage, BitFlipsNeverGoUnnoticedWithAChecksum) {
  const Bytes src = sampleContent();
  for (bool checksum : {true, false}) {
    const Bytes frame = compressFrame(src, 5, checksum);
    // Seeding inside the loop gives both checksum settings the same series of random draws and
    // makes a failure repeatable.
    std::mt19937 rng(42);
    for (int trial = 0; trial < 250; ++trial) {
      Bytes bad = frame;
      // The first 64 trials walk through bytes 0 to 63, so the frame header and the start of the
      // first block are hit one byte at a time. Later trials pick any position. The remainder
      // keeps the index valid if a frame is shorter than 64 bytes.
      size_t at = trial < 64 ? static_cast<size_t>(trial) % bad.size() : rng() % bad.size();
      bad[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      for (size_t piece : {size_t{1} << 20, size_t{333}}) {
        StreamResult r = streamDecompress(bad, piece, 1 << 17);
        // Only a frame reported as finished is compared. A nonzero last result means the decoder
        // still wants input, for example after a flip that lengthened a block. A flip may also be
        // harmless, so the test asks for the right content, not for an error.
        if (r.error == 0 && r.lastResult == 0 && checksum) {
          EXPECT_TRUE(r.output == src) << "flip at " << at << " accepted with wrong output";
        }
      }
      Bytes out;
      // The 100 spare bytes let a frame that decodes to slightly more than the original get past
      // the capacity limit, so that the content itself is judged.
      size_t n = wholeDecompress(bad, src.size() + 100, &out);
      if (!QARN_isError(n) && checksum) {
        EXPECT_TRUE(out == src) << "flip at " << at;
      }
    }
  }
}

TEST(QarnDamage, RandomBytesAndGarbageAfterAFrame) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    Bytes junk = makeData(Kind::kRandom, 1 + rng() % 3000, trial);
    if (trial % 2) {
      // A valid magic and descriptor followed by junk.
      const uint8_t head[] = {0x51, 0x52, 0x4E, 0xB5, static_cast<uint8_t>(rng() % 18)};
      // Descriptors run from 0 to 17, just below the 18 that EachFaultHasItsOwnError expects to be
      // refused for its window. The junk is therefore read as blocks instead of being turned away
      // at the header.
      junk.insert(junk.begin(), head, head + 5);
    }
    StreamResult r = streamDecompress(junk, 1 + rng() % 100, 1 + rng() % 5000);
    EXPECT_TRUE(r.error != 0 || r.lastResult != 1);
    Bytes out;
    (void)wholeDecompress(junk, 1 << 18, &out);
  }
  const Bytes src = makeData(Kind::kText, 1000);
  Bytes stream = compressFrame(src, 1, true);
  // Four bytes are as long as a magic number. They are read as the start of a second frame and
  // refused, while the output of the complete first frame must remain.
  stream.push_back(0x00);
  stream.push_back(0x11);
  stream.push_back(0x22);
  stream.push_back(0x33);
  StreamResult r = streamDecompress(stream, 1 << 20, 1 << 20);
  EXPECT_EQ(QARN_getErrorCode(r.error), QARN_error_prefixUnknown);
  EXPECT_TRUE(r.output == src);
}

// Hand-made frames: magic, descriptor, then the given bytes.
Bytes frameWith(uint8_t descriptor, std::initializer_list<uint8_t> rest) {
  // Nothing is computed or checked here, so a case can carry exactly the fault it wants. For
  // example, descriptor 7 with the bytes 1, 0, 0 gives 51 52 4E B5 07 01 00 00, an empty last
  // block.
  Bytes f;
  for (uint8_t b : {uint8_t{0x51}, uint8_t{0x52}, uint8_t{0x4E}, uint8_t{0xB5}, descriptor}) {
    f.push_back(b);
  }
  for (uint8_t b : rest) f.push_back(b);
  return f;
}

TEST(QarnDamage, EachFaultHasItsOwnError) {
  // Block header bytes: bit 0 last, bits 1-2 type, bits 3.. size.
  struct Case {
    const char* name;
    Bytes input;
    QARN_ErrorCode expected;
  };
  // Header bytes are little-endian. In the case above 128 KiB, 01 08 10 is 0x100801: last, type 0,
  // size 0x20100 or 131328, which is 256 over the limit. In the content size case, 1 | (4 << 3) is
  // a last block of 4 bytes, while the eight bytes after the descriptor declare 5.
  const Case cases[] = {
      {"foreign magic", {'P', 'K', 3, 4, 0, 0, 0, 0}, QARN_error_prefixUnknown},
      {"reserved descriptor bit", frameWith(0x80 | 7, {1, 0, 0}), QARN_error_frameUnsupported},
      {"window log 28", frameWith(18, {1, 0, 0}), QARN_error_windowTooLarge},
      {"window log 41", frameWith(31, {1, 0, 0}), QARN_error_windowTooLarge},
      {"reserved block type", frameWith(7, {1 | (3 << 1), 0, 0}), QARN_error_corruption},
      {"block above 128 KiB", frameWith(7, {1, 0x08, 0x10}), QARN_error_corruption},
      {"empty compressed block", frameWith(7, {1 | (2 << 1), 0, 0}), QARN_error_corruption},
      {"literal repeat without a table", frameWith(7, {1 | (2 << 1) | (4 << 3), 0, 0, 3, 40, 0, 0}),
       QARN_error_corruption},
      {"sequence table repeat without a table",
       frameWith(7, {1 | (2 << 1) | (6 << 3), 0, 0, 0, 0, 1, 0x2A, 0, 0}), QARN_error_corruption},
      {"content size differs",
       frameWith(0x40 | 7, {5, 0, 0, 0, 0, 0, 0, 0, 1 | (4 << 3), 0, 0, 'a', 'b', 'c', 'd'}),
       QARN_error_contentSizeWrong},
      {"checksum differs", frameWith(0x20 | 7, {1 | (1 << 1) | (4 << 3), 0, 0, 'z', 1, 2, 3, 4}),
       QARN_error_checksumWrong},
  };
  for (const Case& c : cases) {
    StreamResult r = streamDecompress(c.input, 1 << 20, 1 << 20);
    EXPECT_EQ(QARN_getErrorCode(r.error), c.expected) << c.name;
    // The last two cases hold well-formed blocks whose fault shows only at the end of the frame,
    // yet no content may have been handed out by then.
    EXPECT_TRUE(r.output.empty()) << c.name;
    // With one byte per call each header and field is split across calls, so the decoder must
    // resume in the middle of it and still reach the same error.
    StreamResult bytewise = streamDecompress(c.input, 1, 1);
    EXPECT_EQ(QARN_getErrorCode(bytewise.error), c.expected) << c.name << " (bytewise)";
    Bytes out;
    EXPECT_EQ(QARN_getErrorCode(wholeDecompress(c.input, 1 << 18, &out)), c.expected) << c.name;
  }
}

TEST(QarnDamage, WholeBufferReportsShortOutputAndInput) {
  const Bytes src = makeData(Kind::kText, 300000);
  Bytes frame(QARN_compressBound(src.size()));
  frame.resize(QARN_compress(frame.data(), frame.size(), src.data(), src.size(), 3));
  Bytes out;
  for (size_t capacity : {size_t{0}, size_t{1}, src.size() / 2, src.size() - 1}) {
    EXPECT_EQ(QARN_getErrorCode(wholeDecompress(frame, capacity, &out)), QARN_error_dstTooSmall)
        << capacity;
  }
  // Only the final byte is missing and the output has full room, so missing input is the one thing
  // left to report.
  Bytes cut(frame.begin(), frame.end() - 1);
  EXPECT_EQ(QARN_getErrorCode(wholeDecompress(cut, src.size(), &out)), QARN_error_srcIncomplete);
  // Compressing into too little room.
  Bytes small(100);
  EXPECT_EQ(QARN_getErrorCode(QARN_compress(small.data(), small.size(), src.data(), src.size(), 1)),
            QARN_error_dstTooSmall);
}

TEST(QarnDamage, HugeDeclaredWindowCostsNothingUpFront) {
  // A frame declaring the largest accepted window with a tiny content: the
  // decoder grows its history with the data, so many such streams fit.
  const Bytes src = makeData(Kind::kText, 5000);
  QARN_parameters p = levelParams(1);
  p.cParams.windowLog = QARN_WINDOWLOG_MAX;
  size_t error = 0;
  Bytes frame = streamCompress(src, p, 1 << 20, 1 << 20, &error);
  ASSERT_EQ(error, 0u);
  std::vector<QARN_DStream*> streams;
  // Reserving before the first measurement keeps the growth of this vector out of the difference.
  streams.reserve(64);
  const struct mallinfo2 before = mallinfo2();
  for (int i = 0; i < 64; ++i) {
    QARN_DStream* d = QARN_createDStream();
    ASSERT_NE(d, nullptr);
    // The output buffer is freed at the end of each pass, so only the streams themselves are still
    // allocated at the second measurement.
    Bytes out(src.size());
    StreamInput in{frame.data(), frame.size(), 0};
    StreamOutput o{out.data(), out.size(), 0};
    ASSERT_EQ(QARN_decompressStream(d, &o, &in), 0u);
    EXPECT_TRUE(out == src);
    streams.push_back(d);  // kept alive while memory is measured
  }
  const struct mallinfo2 after = mallinfo2();
  // The allocator serves large requests by separate mappings, which hblkhd counts and uordblks
  // does not, so both are summed. The limit is 2 MiB per stream, 128 MiB for all 64, where
  // reserving every declared window would take 8 GiB.
  const size_t used = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
  // A few hundred KiB per stream, not the declared 128 MiB.
  EXPECT_LT(used, size_t{64} * (2u << 20)) << used;
  for (QARN_DStream* d : streams) QARN_freeDStream(d);
}

TEST(QarnDamage, ErrorIsStickyUntilReset) {
  const Bytes bad = frameWith(18, {1, 0, 0});
  QARN_DStream* d = QARN_createDStream();
  Bytes out(100);
  StreamInput in{bad.data(), bad.size(), 0};
  StreamOutput o{out.data(), out.size(), 0};
  size_t r = QARN_decompressStream(d, &o, &in);
  EXPECT_TRUE(QARN_isError(r));
  StreamInput again{bad.data(), bad.size(), 0};
  EXPECT_EQ(QARN_decompressStream(d, &o, &again), r);
  EXPECT_EQ(QARN_DCtx_reset(d, QARN_reset_session_only), 0u);
  const Bytes good = compressFrame(makeData(Kind::kZeros, 50), 1, true);
  // The output position carries over from the failed calls, so the final 50 also shows that they
  // wrote nothing.
  StreamInput fresh{good.data(), good.size(), 0};
  EXPECT_EQ(QARN_decompressStream(d, &o, &fresh), 0u);
  EXPECT_EQ(o.pos, 50u);
  QARN_freeDStream(d);
}

}  // namespace
}  // namespace qarn_test
