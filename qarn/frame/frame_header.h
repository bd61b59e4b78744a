// frame_header.h - reading the start of a frame: the magic number, then
// either a skippable frame's payload length or a Qarn frame's descriptor and
// optional content size. Shared by the streaming and whole-buffer decoders.
#ifndef QARN_FRAME_FRAME_HEADER_H
#define QARN_FRAME_FRAME_HEADER_H

#include <cstddef>
#include <cstdint>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/format.h"

namespace qarn {

struct FrameHeader {
  bool skippable = false;
  uint32_t skipLength = 0;  // skippable frames: payload bytes
  unsigned windowLog = 0;
  bool checksum = false;
  bool hasContentSize = false;
  uint64_t contentSize = 0;
};

// Parses the header at src[0, size). Returns its length when complete, the
// number of bytes the header needs (> size) when src is too short to tell,
// or an error result: not a frame, reserved bits set, window over the
// decoder's limit.
inline size_t parseFrameHeader(const uint8_t* src, size_t size, FrameHeader& h) {
  if (size < kMagicSize) return kMagicSize;
  uint32_t magic = load32(src);
  if (isSkippableMagic(magic)) {
    if (size < kSkippableHeaderSize) return kSkippableHeaderSize;
    h = FrameHeader{};
    h.skippable = true;
    h.skipLength = load32(src + 4);
    return kSkippableHeaderSize;
  }
  if (magic != kFrameMagic) return errorResult(QARN_error_prefixUnknown);
  if (size < kMagicSize + 1) return kMagicSize + 1;
  uint8_t desc = src[4];
  if (desc & kDescReserved) return errorResult(QARN_error_frameUnsupported);
  h = FrameHeader{};
  h.windowLog = kWindowLogBase + (desc & 31u);
  if (h.windowLog > QARN_WINDOWLOG_MAX) return errorResult(QARN_error_windowTooLarge);
  h.checksum = (desc & kDescChecksum) != 0;
  h.hasContentSize = (desc & kDescContentSize) != 0;
  size_t length = kMagicSize + 1 + (h.hasContentSize ? kContentSizeBytes : 0);
  if (size < length) return length;
  if (h.hasContentSize) h.contentSize = load64(src + 5);
  return length;
}

struct BlockHeader {
  bool last;
  BlockType type;
  uint32_t size;  // content bytes (raw, compressed) or run length
  BlockTransform transform;
};

// Decodes a 3-byte block header. Returns 0, or an error result:
// QARN_error_frameUnsupported for a transform this version does not know,
// QARN_error_corruption for a reserved type, a size over the block limit,
// an empty compressed block or a transformed run block.
inline size_t parseBlockHeader(const uint8_t* src, BlockHeader& b) {
  uint32_t v = load24(src);
  b.last = (v & 1) != 0;
  b.type = static_cast<BlockType>((v >> 1) & 3);
  b.size = (v >> 3) & ((1u << kBlockSizeBits) - 1);
  const unsigned transform = v >> kBlockTransformShift;
  if (transform > kTransformX86) return errorResult(QARN_error_frameUnsupported);
  b.transform = static_cast<BlockTransform>(transform);
  const bool valid = b.type != kBlockReserved && b.size <= kBlockSizeMax &&
                     !(b.type == kBlockCompressed && b.size == 0) &&
                     !(b.type == kBlockRun && b.transform != kTransformNone);
  return valid ? 0 : errorResult(QARN_error_corruption);
}

}  // namespace qarn

#endif
