// format.h - the constants of the Qarn frame format (docs/format.md gives
// the full byte layout): magic numbers, the frame descriptor, block headers
// and the tags inside compressed blocks.
#ifndef QARN_FRAME_FORMAT_H
#define QARN_FRAME_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "qarn/qarn.h"

namespace qarn {

// Bytes "QRN\xB5": outside the range of skippable-frame magic numbers.
inline constexpr uint32_t kFrameMagic = 0xB54E5251u;
inline constexpr uint32_t kSkippableMagicFirst = 0x184D2A50u;
inline constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0u;
inline constexpr size_t kSkippableHeaderSize = 8;
inline bool isSkippableMagic(uint32_t magic) {
  return (magic & kSkippableMagicMask) == kSkippableMagicFirst;
}

// Frame descriptor byte: bits 0-4 window log minus kWindowLogBase, bit 5
// checksum present, bit 6 content size present, bit 7 reserved (zero).
inline constexpr unsigned kWindowLogBase = 10;
inline constexpr uint8_t kDescChecksum = 0x20;
inline constexpr uint8_t kDescContentSize = 0x40;
inline constexpr uint8_t kDescReserved = 0x80;
inline constexpr size_t kMagicSize = 4;
inline constexpr size_t kContentSizeBytes = 8;
inline constexpr size_t kFrameHeaderMax = kMagicSize + 1 + kContentSizeBytes;
inline constexpr size_t kChecksumSize = 4;

// Block header: 3 bytes little-endian; bit 0 last block, bits 1-2 type,
// bits 3-20 size (content bytes for raw and compressed blocks, the run
// length for run blocks), bits 21-23 the transform of the block's bytes.
inline constexpr size_t kBlockHeaderSize = 3;
enum BlockType : unsigned {
  kBlockRaw = 0,
  kBlockRun = 1,
  kBlockCompressed = 2,
  kBlockReserved = 3
};
inline constexpr size_t kBlockSizeMax = QARN_BLOCKSIZE_MAX;
inline constexpr unsigned kBlockSizeBits = 18;
inline constexpr unsigned kBlockTransformShift = 3 + kBlockSizeBits;

// Transforms: what the decoder undoes on a block's decoded bytes before
// they are output (matches see them as decoded). Values 2-7 are unknown.
enum BlockTransform : unsigned { kTransformNone = 0, kTransformX86 = 1 };

inline uint32_t blockHeader(bool last, BlockType type, size_t size,
                            BlockTransform transform = kTransformNone) {
  return (last ? 1u : 0u) | (static_cast<uint32_t>(type) << 1) |
         (static_cast<uint32_t>(size) << 3) |
         (static_cast<uint32_t>(transform) << kBlockTransformShift);
}

// Literal section modes (low 2 bits of its first byte).
enum LiteralMode : unsigned { kLitRaw = 0, kLitRun = 1, kLitHuffman = 2, kLitRepeat = 3 };
// Bit 2 of that byte: the section holds delta literals, each the literal
// minus the byte r0 back from its place (r0 the first repeat offset at that
// place; 0 where that lies before the frame). Bit 3 (only with bit 2): the
// reference lies a fixed distance back instead, given by the byte after the
// mode byte (1 to 255). Bits 4-7 are unknown features.
inline constexpr unsigned kLitModeMask = 3;
inline constexpr unsigned kLitDeltaFlag = 4;
inline constexpr unsigned kLitFixedDeltaFlag = 8;
inline constexpr unsigned kLitKnownBits = kLitModeMask | kLitDeltaFlag | kLitFixedDeltaFlag;
// Sequence table modes (2 bits each for literal lengths, offsets, match
// lengths, in that order from the low bits).
enum TableMode : unsigned { kTableHuffman = 0, kTableSingle = 1, kTableRepeat = 2 };

// Upper bound of one frame: header, one block header per started 128 KiB
// (at least one), the content itself, checksum.
inline constexpr size_t frameBound(size_t srcSize) {
  return kFrameHeaderMax + kBlockHeaderSize * (srcSize / kBlockSizeMax + 1) + srcSize +
         kChecksumSize;
}

// LEB128 varints of at most 3 bytes (values below 2^21) in block sections.
inline size_t writeVarint(uint8_t* out, uint32_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}
// Reads a varint from src[*pos, size); false when truncated or too long.
inline bool readVarint(const uint8_t* src, size_t size, size_t* pos, uint32_t* value) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 3; ++i) {
    if (*pos >= size) return false;
    uint8_t b = src[(*pos)++];
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      *value = v;
      return true;
    }
  }
  return false;
}

}  // namespace qarn

#endif
