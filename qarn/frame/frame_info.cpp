// frame_info.cpp - what a frame says about itself without being decoded:
// its header, its recorded content size, and where it ends (found by
// walking the block headers, each of which gives its content length).
//
// The header is read here by its own rules rather than through
// parseFrameHeader: a lister must be able to show a frame whose window the
// decoder refuses, so a window log above QARN_WINDOWLOG_MAX is no error.
#include <cstdint>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/format.h"
#include "qarn/frame/frame_header.h"
#include "qarn/qarn.h"

using namespace qarn;

extern "C" size_t QARN_getFrameHeader(QARN_frameHeader* header, const void* src, size_t srcSize) {
  if (!header || (!src && srcSize)) return errorResult(QARN_error_parameter);
  const uint8_t* p = static_cast<const uint8_t*>(src);
  if (srcSize < kMagicSize) return kMagicSize;
  const uint32_t magic = load32(p);
  QARN_frameHeader h{};
  if (isSkippableMagic(magic)) {
    if (srcSize < kSkippableHeaderSize) return kSkippableHeaderSize;
    h.frameType = QARN_skippableFrame;
    h.headerSize = kSkippableHeaderSize;
    h.contentSize = 0;
    h.skippableMagic = magic;
    h.skippableSize = load32(p + kMagicSize);
    *header = h;
    return 0;
  }
  if (magic != kFrameMagic) return errorResult(QARN_error_prefixUnknown);
  if (srcSize < kMagicSize + 1) return kMagicSize + 1;
  const uint8_t desc = p[kMagicSize];
  if (desc & kDescReserved) return errorResult(QARN_error_frameUnsupported);
  const bool withSize = (desc & kDescContentSize) != 0;
  const size_t length = kMagicSize + 1 + (withSize ? kContentSizeBytes : 0);
  if (srcSize < length) return length;
  h.frameType = QARN_frame;
  h.headerSize = static_cast<unsigned>(length);
  h.contentSize = withSize ? load64(p + kMagicSize + 1) : QARN_CONTENTSIZE_UNKNOWN;
  h.windowLog = kWindowLogBase + (desc & 31u);
  h.checksumFlag = (desc & kDescChecksum) != 0 ? 1 : 0;
  *header = h;
  return 0;
}

extern "C" unsigned long long QARN_getFrameContentSize(const void* src, size_t srcSize) {
  QARN_frameHeader h;
  const size_t r = QARN_getFrameHeader(&h, src, srcSize);
  return r == 0 ? h.contentSize : QARN_CONTENTSIZE_ERROR;
}

extern "C" size_t QARN_findFrameCompressedSize(const void* src, size_t srcSize) {
  QARN_frameHeader h;
  const size_t r = QARN_getFrameHeader(&h, src, srcSize);
  if (isError(r)) return r;
  if (r > 0) return errorResult(QARN_error_srcIncomplete);
  if (h.frameType == QARN_skippableFrame) {
    const uint64_t length = uint64_t{kSkippableHeaderSize} + h.skippableSize;
    return length <= srcSize ? static_cast<size_t>(length) : errorResult(QARN_error_srcIncomplete);
  }
  const uint8_t* p = static_cast<const uint8_t*>(src);
  size_t pos = h.headerSize;
  for (;;) {
    if (srcSize - pos < kBlockHeaderSize) return errorResult(QARN_error_srcIncomplete);
    BlockHeader block;
    const size_t bad = parseBlockHeader(p + pos, block);
    if (bad) return bad;
    pos += kBlockHeaderSize;
    const size_t content = block.type == kBlockRun ? 1 : block.size;
    if (srcSize - pos < content) return errorResult(QARN_error_srcIncomplete);
    pos += content;
    if (block.last) break;
  }
  if (h.checksumFlag) {
    if (srcSize - pos < kChecksumSize) return errorResult(QARN_error_srcIncomplete);
    pos += kChecksumSize;
  }
  return pos;
}
