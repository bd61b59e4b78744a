// The x86 branch filter: exact inverse on any bytes, the detector on code
// and on other data, and frames with filtered blocks through the codec and
// through hand-built frames (matches copy the coded bytes, output is the
// unfiltered content, unknown transforms are refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "codec_helpers.h"
#include "qarn/common/mem.h"
#include "qarn/frame/x86_filter.h"

namespace qarn_test {
namespace {

// Bytes dense in E8/E9 opcodes, short displacements and opcodes inside the
// displacements of others: the cases where a filter's decisions could
// differ between the two directions.
Bytes branchSoup(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) {
    const uint32_t r = rng() % 8;
    b = r < 3 ? 0xE8 : r == 3 ? 0xE9 : r == 4 ? 0x00 : r == 5 ? 0xFF : static_cast<uint8_t>(rng());
  }
  return out;
}

TEST(X86Filter, UnfilterRestoresEveryByte) {
  struct Input {
    const char* name;
    Bytes bytes;
  };
  const Input inputs[] = {
      {"branch soup", branchSoup(200000, 1)},
      {"this program", makeData(Kind::kBinary, 300000)},
      {"random", makeData(Kind::kRandom, 100000)},
      {"text", makeData(Kind::kText, 50000)},
  };
  const uint64_t offsets[] = {0, 5, (uint64_t{1} << 25) - 3, uint64_t{1} << 33, 123456789};
  for (const Input& in : inputs) {
    for (size_t size :
         {size_t{0}, size_t{4}, size_t{5}, size_t{6}, size_t{17}, size_t{4099}, size_t{131072}}) {
      for (uint64_t offset : offsets) {
        SCOPED_TRACE(std::string(in.name) + " size " + std::to_string(size) + " offset " +
                     std::to_string(offset));
        const Bytes original(in.bytes.begin(), in.bytes.begin() + static_cast<ptrdiff_t>(std::min(
                                                                      size, in.bytes.size())));
        Bytes b = original;
        const size_t changed = qarn::x86Filter(b.data(), b.size(), offset);
        if (!b.empty()) {
          EXPECT_EQ(b[0], original[0]);
        }
        EXPECT_EQ(changed == 0, b == original);
        qarn::x86Unfilter(b.data(), b.size(), offset);
        ASSERT_TRUE(b == original);
      }
    }
  }
}

// A call to one target from two places becomes the same five bytes.
TEST(X86Filter, CallsOfOneTargetBecomeEqual) {
  Bytes code(64, 0x90);
  auto call = [&](size_t at, uint32_t target) {
    code[at] = 0xE8;
    qarn::store32(code.data() + at + 1, target - static_cast<uint32_t>(at + 5));
  };
  call(3, 40);
  call(20, 40);
  ASSERT_NE(qarn::load32(code.data() + 4), qarn::load32(code.data() + 21));
  EXPECT_EQ(qarn::x86Filter(code.data(), code.size(), 0), 2u);
  EXPECT_EQ(qarn::load32(code.data() + 4), 40u);
  EXPECT_EQ(qarn::load32(code.data() + 21), 40u);
}

TEST(X86Filter, DetectorTellsCodeFromOtherData) {
  const Bytes& self = selfBinary();
  ASSERT_GT(self.size(), 1u << 20);
  // The program's code lies somewhere in its file: most of its blocks there
  // look like code, none of the other kinds does.
  size_t code = 0, blocks = 0;
  for (size_t pos = 0; pos + 131072 <= self.size(); pos += 131072, ++blocks) {
    code += qarn::looksLikeX86(self.data() + pos, 131072);
  }
  EXPECT_GT(code, 0u);
  for (Kind kind : {Kind::kZeros, Kind::kRandom, Kind::kText, Kind::kMixed}) {
    SCOPED_TRACE(kindName(kind));
    const Bytes data = makeData(kind, 131072 * 4);
    for (size_t pos = 0; pos < data.size(); pos += 131072) {
      EXPECT_FALSE(qarn::looksLikeX86(data.data() + pos, 131072));
    }
  }
}

// The transforms (bits 21-23 of each block header) of a frame.
std::vector<unsigned> blockTransforms(const Bytes& frame) {
  std::vector<unsigned> out;
  size_t pos = 5 + ((frame[4] & 0x40) ? 8 : 0);
  for (;;) {
    const uint32_t h = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
    out.push_back(h >> 21);
    const unsigned type = (h >> 1) & 3;
    pos += 3 + (type == 1 ? 1 : (h >> 3) & 0x3FFFF);
    if (h & 1) break;
  }
  return out;
}

TEST(X86Filter, CodeIsFilteredAndRoundTripsAtEveryLevel) {
  Bytes code = selfCode();
  ASSERT_GE(code.size(), 256u << 10) << "no .text section of 256 KiB in /proc/self/exe";
  code.resize(std::min(code.size(), size_t{1} << 20));
  const Bytes text = makeData(Kind::kText, 512 << 10);
  for (int level : {1, 3, 9, 19}) {
    SCOPED_TRACE("level " + std::to_string(level));
    for (const Bytes* input : {static_cast<const Bytes*>(&code), &text}) {
      Bytes frame(QARN_compressBound(input->size()));
      const size_t n =
          QARN_compress(frame.data(), frame.size(), input->data(), input->size(), level);
      ASSERT_FALSE(QARN_isError(n)) << QARN_getErrorName(n);
      frame.resize(n);
      const std::vector<unsigned> transforms = blockTransforms(frame);
      const size_t filtered = std::count(transforms.begin(), transforms.end(), 1u);
      if (input == &code) {
        EXPECT_GT(filtered, 0u);
      } else {
        EXPECT_EQ(filtered, 0u);
      }
      Bytes back;
      const size_t r = wholeDecompress(frame, input->size(), &back);
      ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
      EXPECT_TRUE(back == *input);
      const StreamResult s = streamDecompress(frame, 4093, 65536);
      ASSERT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
      EXPECT_TRUE(s.output == *input);
      // Streamed in pieces by the compressor too.
      const Bytes streamed = streamCompress(*input, levelParams(level), 100000, 70000);
      ASSERT_FALSE(streamed.empty());
      EXPECT_TRUE(streamDecompress(streamed, 1 << 17, 1 << 17).output == *input);
    }
  }
}

Bytes header(bool last, unsigned type, uint32_t size, unsigned transform) {
  const uint32_t h = (last ? 1u : 0u) | type << 1 | size << 3 | transform << 21;
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}
Bytes frameOf(const Bytes& blocks) {
  Bytes f;
  f.reserve(5 + blocks.size());
  for (uint8_t b : {0x51, 0x52, 0x4E, 0xB5, 10}) f.push_back(b);
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct FrameCase {
  const char* name;
  Bytes frame;
  Bytes content;
  QARN_ErrorCode error;
};

TEST(X86Filter, HandBuiltFramesWithTransformedBlocks) {
  // A filtered raw block "E8 05 00 00 00" at offset 0 stands for E8 00 00 00
  // 00 (a call to the next instruction); the block after it copies its five
  // coded bytes (ll 0, offset code 3 with three zero extra bits, match code 2).
  const Bytes filteredCall = cat({header(false, 0, 5, 1), {0xE8, 5, 0, 0, 0}});
  const Bytes copyBack = {0, 0, 1, 0x15, 0, 3, 2, 1, 0, 0, 0};
  const FrameCase cases[] = {
      {"filtered raw block, then a match into it",
       frameOf(cat({filteredCall, header(true, 2, copyBack.size(), 0), copyBack})),
       {0xE8, 0, 0, 0, 0, 0xE8, 5, 0, 0, 0},
       QARN_error_none},
      {"filtered compressed block",
       frameOf(cat({header(true, 2, 8, 1), {0, 5, 0xE8, 0xFB, 0xFF, 0xFF, 0xFF, 0}})),
       {0xE8, 0xF6, 0xFF, 0xFF, 0xFF},
       QARN_error_none},
      {"transform 2",
       frameOf(cat({header(true, 0, 1, 2), {'a'}})),
       {},
       QARN_error_frameUnsupported},
      {"transform 7",
       frameOf(cat({header(true, 0, 1, 7), {'a'}})),
       {},
       QARN_error_frameUnsupported},
      {"filtered run block",
       frameOf(cat({header(true, 1, 4, 1), {'a'}})),
       {},
       QARN_error_corruption},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    const size_t r = wholeDecompress(c.frame, 64, &out);
    const StreamResult s = streamDecompress(c.frame, 1, 1);
    if (c.error == QARN_error_none) {
      ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
      EXPECT_TRUE(out == c.content);
      ASSERT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
      EXPECT_TRUE(s.output == c.content);
    } else {
      EXPECT_EQ(QARN_getErrorCode(r), c.error) << QARN_getErrorName(r);
      EXPECT_EQ(QARN_getErrorCode(s.error), c.error) << QARN_getErrorName(s.error);
    }
  }
}

// More small filtered blocks within one window than the whole-buffer
// decoder keeps waiting: the frame is decoded again through a stream.
TEST(X86Filter, ManySmallFilteredBlocksDecodeInBothDecoders) {
  const Bytes soup = branchSoup(1500 * 8, 9);
  Bytes blocks, content;
  for (size_t k = 0; k < 1500; ++k) {
    Bytes b(soup.begin() + static_cast<ptrdiff_t>(8 * k),
            soup.begin() + static_cast<ptrdiff_t>(8 * k + 8));
    blocks = cat({blocks, header(k == 1499, 0, 8, 1), b});
    qarn::x86Unfilter(b.data(), b.size(), 8 * k);
    content.insert(content.end(), b.begin(), b.end());
  }
  const Bytes frame = frameOf(blocks);
  Bytes out;
  const size_t r = wholeDecompress(frame, content.size(), &out);
  ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
  EXPECT_TRUE(out == content);
  Bytes small;
  EXPECT_EQ(QARN_getErrorCode(wholeDecompress(frame, content.size() - 1, &small)),
            QARN_error_dstTooSmall);
  const StreamResult s = streamDecompress(frame, 1000, 777);
  ASSERT_EQ(s.error, 0u) << QARN_getErrorName(s.error);
  EXPECT_TRUE(s.output == content);
}

}  // namespace
}  // namespace qarn_test
