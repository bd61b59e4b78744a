// Encoding and recognition of the 12-byte size frame.
#include "pipeline/size_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace mulvex {
namespace {

// Fixes the byte layout of the size record and checks that recognition returns the recorded size
// for such a record and nothing for near misses.
TEST(SizeFrame, EncodesMagicLengthAndSizeLittleEndian) {
  const auto record = SizeFrame::encode(0x01020304);
  // The size 0x01020304 has four different bytes, so a wrong byte order would show: it must be
  // stored as 4, 3, 2, 1.
  const std::array<uint8_t, 12> expected = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(record, expected);
}

TEST(SizeFrame, RecognizesWhatItEncodes) {
  for (uint32_t size : {1u, 255u, 65536u, 0xFFFFFFFFu}) {
    const auto record = SizeFrame::encode(size);
    EXPECT_EQ(SizeFrame::recognize(record.data(), record.size()), size);
  }
}

struct RecognizeCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

TEST(SizeFrame, RejectsEverythingElse) {
  // The short and long rows are valid records with one byte removed or added; the later rows keep
  // 12 bytes and spoil a single field.
  const std::vector<RecognizeCase> cases = {
      {"empty", {}},
      {"short", {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 9, 0, 0}},
      {"long", {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 9, 0, 0, 0, 0}},
      {"other skippable magic", {0x51, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 9, 0, 0, 0}},
      {"payload length 8", {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0, 9, 0, 0, 0}},
      {"recorded size 0", {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"regular frame start", {0x28, 0xB5, 0x2F, 0xFD, 4, 0, 0, 0, 9, 0, 0, 0}},
  };
  for (const RecognizeCase& c : cases) {
    EXPECT_FALSE(SizeFrame::recognize(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace mulvex
