// Tiny frames built byte by byte, one per rule of docs/format.md that a
// reader could take two ways: what is valid decodes to exactly its content,
// what is not fails with the stated error, through both decoders.
#include <gtest/gtest.h>

#include <string>

#include "codec_helpers.h"

namespace qarn_test {
namespace {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame with the given descriptor (and content size, when bit 6 is set).
Bytes frame(uint8_t descriptor, const Bytes& blocks, uint64_t contentSize = 0) {
  Bytes out = {0x51, 0x52, 0x4E, 0xB5, descriptor};
  if (descriptor & 0x40) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(contentSize >> (8 * i)));
  }
  return cat({out, blocks});
}
Bytes frame(const Bytes& blocks) { return frame(10, blocks); }  // window 2^20, no checksum

enum : unsigned { kRaw = 0, kRun = 1, kCompressed = 2, kReserved = 3 };

// A block header (size S, or the run length) and its content. `high` sets
// bits 21-23 of the header.
Bytes block(bool last, unsigned type, uint32_t size, const Bytes& content, unsigned high = 0) {
  const uint32_t h = (last ? 1u : 0u) | type << 1 | size << 3 | high << 21;
  return cat({{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)},
              content});
}
Bytes compressed(bool last, const Bytes& content) {
  return block(last, kCompressed, static_cast<uint32_t>(content.size()), content);
}

// A Huffman description of `count` symbols with the given lengths (others
// 0); `spare` goes into the unused nibble of an odd count.
Bytes description(unsigned count, std::initializer_list<std::pair<unsigned, unsigned>> lengths,
                  unsigned spare = 0) {
  Bytes d(1 + (count + 1) / 2, 0);
  d[0] = static_cast<uint8_t>(count - 1);
  for (auto [symbol, length] : lengths) {
    d[1 + symbol / 2] |= static_cast<uint8_t>(length << (symbol & 1 ? 4 : 0));
  }
  if (count & 1) d[d.size() - 1] |= static_cast<uint8_t>(spare << 4);
  return d;
}

// Literals 'a' and 'b' with codes 0 and 1 (one bit each).
Bytes abTable(unsigned spare = 0) { return description(99, {{97, 1}, {98, 1}}, spare); }

// A sequence section of one sequence coded with three single-symbol tables
// (literal-length code ll, offset code of, match-length code ml) whose only
// bits are the offset's extra bits, given as the first stream's bytes.
Bytes oneSequence(uint8_t ll, uint8_t of, uint8_t ml, const Bytes& stream) {
  return cat({{1, 0x15, ll, of, ml, static_cast<uint8_t>(stream.size()), 0, 0}, stream});
}
// The same with all three tables repeated from an earlier block.
Bytes repeatedSequence(const Bytes& stream) {
  return cat({{1, 0x2A, static_cast<uint8_t>(stream.size()), 0, 0}, stream});
}
// Stored literals.
Bytes stored(const std::string& s) {
  return cat({{0, static_cast<uint8_t>(s.size())}, bytesOf(s)});
}

// "abcd" then a match of 8 from 4 back (offset value 7: code 2, extra 3).
Bytes abcdBlock(bool last) { return compressed(last, cat({stored("abcd"), oneSequence(4, 2, 5, {3})})); }

struct Case {
  const char* name;
  Bytes frame;
  std::string content;  // when valid
  QARN_ErrorCode error;  // QARN_error_none when valid
};

void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Bytes out;
  const size_t r = wholeDecompress(c.frame, c.content.size() + 64, &out);
  const StreamResult s1 = streamDecompress(c.frame, 1, 1);
  const StreamResult sAll = streamDecompress(c.frame, c.frame.size(), 1 << 17);
  if (c.error == QARN_error_none) {
    ASSERT_FALSE(QARN_isError(r)) << QARN_getErrorName(r);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.content);
    for (const StreamResult* s : {&s1, &sAll}) {
      EXPECT_EQ(s->error, 0u) << QARN_getErrorName(s->error);
      EXPECT_EQ(s->lastResult, 0u);
      EXPECT_EQ(std::string(s->output.begin(), s->output.end()), c.content);
    }
  } else {
    EXPECT_EQ(QARN_getErrorCode(r), c.error) << QARN_getErrorName(r);
    for (const StreamResult* s : {&s1, &sAll}) {
      EXPECT_EQ(QARN_getErrorCode(s->error), c.error) << QARN_getErrorName(s->error);
    }
  }
}

const QARN_ErrorCode kValid = QARN_error_none;
const QARN_ErrorCode kDamaged = QARN_error_corruption;

TEST(QarnFormatRules, EmptyBlocksOfEveryTypeAreValidAnywhere) {
  const Case cases[] = {
      {"one empty raw block", frame(block(true, kRaw, 0, {})), "", kValid},
      {"one empty run block", frame(block(true, kRun, 0, {'x'})), "", kValid},
      {"a compressed block that yields nothing", frame(compressed(true, {0, 0, 0})), "", kValid},
      {"empty blocks before and after content",
       frame(cat({block(false, kRaw, 0, {}), block(false, kRun, 0, {'x'}),
                  compressed(false, {0, 0, 0}), block(false, kRaw, 2, bytesOf("hi")),
                  compressed(true, {1, 0, 'z', 0})})),
       "hi", kValid},
      {"a compressed block of size 0", frame(block(true, kCompressed, 0, {})), "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(QarnFormatRules, VarintsMayBeLongerThanNeededButNotOverThreeBytes) {
  const Case cases[] = {
      {"count in one byte", frame(compressed(true, {0, 3, 'a', 'b', 'c', 0})), "abc", kValid},
      {"count in three bytes", frame(compressed(true, {0, 0x83, 0x80, 0, 'a', 'b', 'c', 0})), "abc",
       kValid},
      {"sequence count in two bytes", frame(compressed(true, {0, 3, 'a', 'b', 'c', 0x80, 0})),
       "abc", kValid},
      {"four bytes", frame(compressed(true, {0, 0x83, 0x80, 0x80, 0, 'a', 'b', 'c', 0})), "",
       kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(QarnFormatRules, HuffmanDescriptionsHaveOneValidFormOnly) {
  // "ababa": bits 0 1 0 1 0, then three padding bits.
  auto literals = [](const Bytes& table, uint8_t coded) {
    return frame(compressed(true, cat({{2, 5}, table, {1, coded}, {0}})));
  };
  const Case cases[] = {
      {"two one-bit codes", literals(abTable(), 0x0A), "ababa", kValid},
      {"non-zero padding bits in the literal stream", literals(abTable(), 0x8A), "", kDamaged},
      {"non-zero spare nibble", literals(abTable(1), 0x0A), "", kDamaged},
      {"last described symbol absent", literals(description(100, {{97, 1}, {98, 1}}), 0x0A), "",
       kDamaged},
      {"incomplete code", literals(description(99, {{97, 1}, {98, 2}}), 0x0A), "", kDamaged},
      {"one symbol only", literals(description(98, {{97, 1}}), 0x00), "", kDamaged},
      {"over-full code", literals(description(99, {{96, 1}, {97, 1}, {98, 1}}), 0x0A), "",
       kDamaged},
      {"all 256 symbols",
       literals(description(256, {{97, 1}, {255, 1}}), 0x00), "aaaaa", kValid},
      {"literal lengths: 30 symbols",
       frame(compressed(true, cat({stored("ab"), {1, 0x14}, description(30, {{2, 1}, {29, 1}}),
                                   {0, 0, 1, 0, 0, 0}}))),
       "ab" "bbb", kValid},
      {"literal lengths: 31 symbols",
       frame(compressed(true, cat({stored("ab"), {1, 0x14}, description(31, {{2, 1}, {30, 1}}),
                                   {0, 0, 1, 0, 0, 0}}))),
       "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(QarnFormatRules, SequenceStreamsAndCounts) {
  const Case cases[] = {
      {"one sequence", frame(abcdBlock(true)), "abcdabcdabcd", kValid},
      {"non-zero padding bits in a sequence stream",
       frame(compressed(true, cat({stored("abcd"), oneSequence(4, 2, 5, {0x07})}))), "", kDamaged},
      {"a whole spare byte in a sequence stream",
       frame(compressed(true, cat({stored("abcd"), oneSequence(4, 2, 5, {0x03, 0x00})}))), "",
       kDamaged},
      // Literals "ab", then 3 bytes from 2 back: the current sequence's
      // literals count as decoded.
      {"distance reaching the current literals",
       frame(compressed(true, cat({stored("ab"), oneSequence(2, 2, 0, {1})}))), "ababa", kValid},
      {"distance one further",
       frame(compressed(true, cat({stored("ab"), oneSequence(2, 2, 0, {2})}))), "", kDamaged},
      {"43,691 sequences", frame(compressed(true, {0, 0, 0xAB, 0xD5, 0x02, 0x15, 0, 0, 0, 0, 0, 0})),
       "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

// Codes of the longest length (11 bits) for the codes with the most extra
// bits: literal-length 29 (17 bits), match-length 44 (17), offset 31 (31),
// 98 bits for one sequence, more than a reader's register holds. Such
// lengths pass any block, so the block is damaged, and must be found so
// without reading or shifting beyond what the stream holds.
TEST(QarnFormatRules, SequencesWithTheLongestCodesAndExtraBits) {
  // Symbols 0..9 of lengths 1..10 and the last two of length 11: the last
  // symbol's code is eleven 1 bits.
  auto longest = [](unsigned count) {
    Bytes d = description(count, {{count - 2, 11}, {count - 1, 11}});
    for (unsigned s = 0; s < 10; ++s) {
      d[1 + s / 2] |= static_cast<uint8_t>((s + 1) << (s & 1 ? 4 : 0));
    }
    return d;
  };
  auto block = [&](const Bytes& stream) {
    return frame(compressed(true, cat({stored(""), {1, 0x00}, longest(30), longest(32), longest(45),
                                       {static_cast<uint8_t>(stream.size()), 0, 0}, stream})));
  };
  // 128 such sequences, all bits 1: two streams of 64 times 98 bits (784
  // bytes each), long enough for the decoder's unchecked refills.
  const Bytes many = frame(compressed(
      true, cat({stored(""), {0x80, 0x01, 0x00}, longest(30), longest(32), longest(45),
                 {0x10, 0x03, 0x00}, Bytes(2 * 784, 0xFF)})));
  // 33 bits of codes, then the extra bits: all ones, or all zeros (the
  // smallest such lengths), padded to 13 bytes.
  Bytes ones(13, 0xFF);
  ones[12] = 0x03;
  Bytes zeros(13, 0x00);
  zeros[0] = 0xFF;
  zeros[1] = 0xFF;
  zeros[2] = 0xFF;
  zeros[3] = 0xFF;
  zeros[4] = 0x01;
  const Case cases[] = {
      {"extra bits all ones", block(ones), "", kDamaged},
      {"extra bits all zeros", block(zeros), "", kDamaged},
      {"the stream a byte short", block(Bytes(ones.begin(), ones.end() - 1)), "", kDamaged},
      {"128 sequences of all ones", many, "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

// Delta literals (bit 2 of the literal mode): each output byte is the
// section's byte plus the byte r0 back, r0 as it stands before the
// sequence the literal belongs to; nothing (0) before the frame's start.
TEST(QarnFormatRules, DeltaLiteralsAddTheByteAtTheFirstRepeatOffset) {
  const Case cases[] = {
      {"stored, from the frame's first byte", frame(compressed(true, {4, 4, 0x61, 1, 1, 1, 0})),
       "abcd", kValid},
      {"stored, around a match that sets r0 to 4",
       frame(compressed(true, cat({{4, 6, 0x61, 1, 1, 1, 0, 1}, oneSequence(4, 2, 5, {3})}))),
       "abcdabcdabcd" "ac", kValid},
      {"run, after a raw block",
       frame(cat({block(false, kRaw, 1, {'x'}), compressed(true, {5, 4, 1, 0})})), "xyz{|",
       kValid},
      {"r0 carried from the previous block",
       frame(cat({abcdBlock(false), compressed(true, {4, 4, 0, 0, 0, 0, 0})})),
       "abcdabcdabcd" "abcd", kValid},
      // r0 is 4 for the two literals, 2 (the sequence's own offset) after.
      {"a sequence's offset applies after its literals",
       frame(cat({abcdBlock(false),
                  compressed(true, cat({{4, 3, 1, 1, 0}, oneSequence(2, 2, 0, {1})}))})),
       "abcdabcdabcd" "bcbcb" "c", kValid},
      {"Huffman, new table", frame(compressed(true, cat({{6, 5}, abTable(), {1, 0x0A}, {0}}))),
       "\x61\xC3\x24\x86\xE7", kValid},
      {"Huffman, table of a plain section",
       frame(cat({compressed(false, cat({{2, 5}, abTable(), {1, 0x0A}, {0}})),
                  compressed(true, {7, 5, 1, 0x0A, 0})})),
       "ababa" "\xC2\x24\x85\xE7\x48", kValid},
      {"Huffman, previous table before any", frame(compressed(true, {7, 5, 1, 0x0A, 0})), "",
       kDamaged},
      {"more literals taken than stored",
       frame(compressed(true, cat({{4, 3, 0x61, 1, 1}, oneSequence(4, 2, 5, {3})}))), "",
       kDamaged},
      {"run without its byte", frame(compressed(true, {5, 4})), "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

// Delta literals against a fixed distance (bits 2 and 3 of the literal
// mode, the distance in the next byte): each output byte is the section's
// byte plus the byte that distance back, 0 before the frame's start,
// whatever the repeat offsets.
TEST(QarnFormatRules, FixedDeltaLiteralsAddTheByteAFixedDistanceBack) {
  const Case cases[] = {
      {"distance 2, stored, from the frame's first byte",
       frame(compressed(true, {0x0C, 2, 6, 0x61, 0x62, 1, 1, 1, 1, 0})), "abbccd", kValid},
      // Runs of 16 bytes and more take the decoder's wide steps.
      {"distance 1, a run of 17", frame(compressed(true, {0x0D, 1, 17, 1, 0})),
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11",
       kValid},
      {"distance 4, a run of 20 after a raw block",
       frame(cat({block(false, kRaw, 4, bytesOf("abcd")), compressed(true, {0x0D, 4, 20, 1, 0})})),
       "abcd" "bcde" "cdef" "defg" "efgh" "fghi", kValid},
      {"distance 3, across a raw block of 2",
       frame(cat({block(false, kRaw, 2, bytesOf("xy")),
                  compressed(true, {0x0C, 3, 3, 1, 2, 3, 0})})),
       "xy" "\x01z|", kValid},
      // The literals after the match take the match's bytes, not r0's.
      {"distance 4 around a match of 8 from 4 back",
       frame(compressed(true, cat({{0x0C, 4, 6, 0x61, 0x62, 0x63, 0x64, 1, 1},
                                   oneSequence(4, 2, 5, {3})}))),
       "abcdabcdabcd" "bc", kValid},
      {"distance 200 reaching into the previous block",
       frame(cat({block(false, kRun, 200, {'q'}), compressed(true, {0x0C, 200, 2, 1, 2, 0})})),
       std::string(200, 'q') + "rs", kValid},
      {"Huffman, new table",
       frame(compressed(true, cat({{0x0E, 1, 5}, abTable(), {1, 0x0A}, {0}}))),
       "\x61\xC3\x24\x86\xE7", kValid},
      {"bit 3 without bit 2", frame(compressed(true, {0x08, 2, 1, 0x61, 0})), "", kDamaged},
      {"distance 0", frame(compressed(true, {0x0C, 0, 1, 0x61, 0})), "", kDamaged},
      {"distance byte missing", frame(compressed(true, {0x0C})), "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(QarnFormatRules, TablesOutliveBlocksThatDoNotReplaceThem) {
  const Bytes wxyz = compressed(true, cat({stored("wxyz"), repeatedSequence({3})}));
  const Case cases[] = {
      {"single-symbol tables repeated", frame(cat({abcdBlock(false), wxyz})),
       "abcdabcdabcd" "wxyzwxyzwxyz", kValid},
      {"across a raw, a run and a block without sequences",
       frame(cat({abcdBlock(false), block(false, kRaw, 1, {'R'}), block(false, kRun, 2, {'S'}),
                  compressed(false, {0, 1, 'T', 0}), wxyz})),
       "abcdabcdabcd" "RSST" "wxyzwxyzwxyz", kValid},
      {"repeat before any table", frame(wxyz), "", kDamaged},
      {"literal table repeated after stored literals",
       frame(cat({compressed(false, cat({{2, 5}, abTable(), {1, 0x0A}, {0}})),
                  compressed(false, cat({stored("x"), {0}})),
                  compressed(true, {3, 5, 1, 0x15, 0})})),
       "ababa" "x" "babab", kValid},
      {"literal table repeated before any", frame(compressed(true, {3, 5, 1, 0x15, 0})), "",
       kDamaged},
      {"the tables do not outlive the frame",
       cat({frame(abcdBlock(true)), frame(wxyz)}), "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

TEST(QarnFormatRules, HeaderFieldsAndLimits) {
  const Bytes abc = block(true, kRaw, 3, bytesOf("abc"));
  const Case cases[] = {
      {"window 2^27, the largest this decoder takes", frame(17, abc), "abc", kValid},
      {"window 2^28", frame(18, abc), "", QARN_error_windowTooLarge},
      {"window 2^41, the largest of the format", frame(31, abc), "", QARN_error_windowTooLarge},
      {"reserved descriptor bit", frame(0x80 | 10, abc), "", QARN_error_frameUnsupported},
      {"content size right", frame(0x40 | 10, abc, 3), "abc", kValid},
      {"content size wrong", frame(0x40 | 10, abc, 4), "", QARN_error_contentSizeWrong},
      {"block type 3", frame(block(true, kReserved, 3, bytesOf("abc"))), "", kDamaged},
      {"block size over 128 KiB", frame(block(true, kRun, 131073, {'a'})), "", kDamaged},
      {"literal mode with bit 4", frame(compressed(true, {0x10, 0, 0})), "",
       QARN_error_frameUnsupported},
      {"literal mode with bit 7", frame(compressed(true, {0x84, 0, 0})), "",
       QARN_error_frameUnsupported},
      {"sequence modes with bit 6",
       frame(compressed(true, cat({stored("abcd"), {1, 0x55, 4, 2, 5, 1, 0, 0, 3}}))), "",
       kDamaged},
      {"single symbol beyond its alphabet",
       frame(compressed(true, cat({stored("abcd"), oneSequence(30, 2, 5, {3})}))), "", kDamaged},
  };
  for (const Case& c : cases) expectCase(c);
}

}  // namespace
}  // namespace qarn_test
