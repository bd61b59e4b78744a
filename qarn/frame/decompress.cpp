// decompress.cpp - whole-buffer decoding: every frame of src is decoded
// straight into dst (no history copy), skippable frames are passed over.
// Matches read the frame's earlier output in dst itself; the fast loop uses
// no slack beyond dst's end (BlockOutput::slackEnd = end), so its wild copies
// stop 32 bytes before the end and exact copies finish the job. The
// checksum is hashed block by block, right after each block is decoded,
// while its bytes are still in cache.
#include <cstring>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/block_decoder.h"
#include "qarn/frame/content_hash.h"
#include "qarn/frame/decompress.h"
#include "qarn/frame/format.h"
#include "qarn/frame/frame_header.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

// Decodes the blocks and checksum of one frame whose header was read.
// *pos is the offset in src; *op the output position; hash a state for the
// checksum (used only when the frame has one). Returns 0 or an error.
size_t decodeFrame(BlockDecoder& decoder, XXH3_state_t* hash, const FrameHeader& h,
                   const uint8_t* src, size_t srcSize, size_t* pos, uint8_t* dstEnd, uint8_t** op) {
  const size_t truncated = errorResult(QARN_error_srcIncomplete);
  const size_t tooSmall = errorResult(QARN_error_dstTooSmall);
  uint8_t* const frameStart = *op;
  decoder.resetFrame();
  if (h.checksum) XXH3_64bits_reset(hash);
  for (;;) {
    if (srcSize - *pos < kBlockHeaderSize) return truncated;
    BlockHeader b;
    if (!parseBlockHeader(src + *pos, b)) return errorResult(QARN_error_corruption);
    *pos += kBlockHeaderSize;
    const size_t contentSize = b.type == kBlockRun ? 1 : b.size;
    if (srcSize - *pos < contentSize) return truncated;
    const uint8_t* content = src + *pos;
    uint8_t* const blockStart = *op;
    size_t room = static_cast<size_t>(dstEnd - *op);
    if (b.type == kBlockRaw) {
      if (b.size > room) return tooSmall;
      if (b.size) std::memcpy(*op, content, b.size);
      *op += b.size;
    } else if (b.type == kBlockRun) {
      if (b.size > room) return tooSmall;
      if (b.size) std::memset(*op, content[0], b.size);
      *op += b.size;
    } else {
      BlockOutput out{frameStart, *op, dstEnd, dstEnd, 1u << h.windowLog};
      size_t n = decoder.decode(content, b.size, out);
      if (isError(n)) return n;
      *op += n;
    }
    *pos += contentSize;
    if (h.checksum && *op != blockStart) {
      contentHashUpdate(hash, blockStart, static_cast<size_t>(*op - blockStart));
    }
    if (h.hasContentSize && static_cast<uint64_t>(*op - frameStart) > h.contentSize) {
      return errorResult(QARN_error_contentSizeWrong);
    }
    if (b.last) break;
  }
  const size_t size = static_cast<size_t>(*op - frameStart);
  if (h.hasContentSize && size != h.contentSize) return errorResult(QARN_error_contentSizeWrong);
  if (h.checksum) {
    if (srcSize - *pos < kChecksumSize) return truncated;
    uint32_t expected = static_cast<uint32_t>(XXH3_64bits_digest(hash));
    if (load32(src + *pos) != expected) return errorResult(QARN_error_checksumWrong);
    *pos += kChecksumSize;
  }
  return 0;
}

// Decodes every frame of src into dst with the given decoder and
// checksum state (created on first need when *hash is null; the caller
// frees it). Returns the decompressed size or an error.
size_t decompressAll(BlockDecoder& decoder, XXH3_state_t** hash, void* dst, size_t dstCapacity,
                     const void* src, size_t srcSize) {
  if ((!dst && dstCapacity) || (!src && srcSize)) return errorResult(QARN_error_parameter);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  // With no room at all, a dummy address keeps the pointer arithmetic of
  // the block decoder well defined; nothing is ever written to it.
  uint8_t dummy = 0;
  uint8_t* const begin = dstCapacity ? static_cast<uint8_t*>(dst) : &dummy;
  uint8_t* const end = begin + dstCapacity;
  uint8_t* op = begin;
  size_t pos = 0;
  while (pos < srcSize) {
    FrameHeader h;
    size_t r = parseFrameHeader(in + pos, srcSize - pos, h);
    if (isError(r)) return r;
    if (r > srcSize - pos) return errorResult(QARN_error_srcIncomplete);
    pos += r;
    if (h.skippable) {
      if (h.skipLength > srcSize - pos) return errorResult(QARN_error_srcIncomplete);
      pos += h.skipLength;
      continue;
    }
    // The literal buffer is needed only by compressed blocks, which are
    // never larger than the frame's content.
    const size_t largestBlock = h.hasContentSize && h.contentSize < kBlockSizeMax
                                    ? static_cast<size_t>(h.contentSize)
                                    : kBlockSizeMax;
    if (!decoder.init(largestBlock)) return errorResult(QARN_error_memory);
    if (h.checksum && !*hash) {
      *hash = XXH3_createState();
      if (!*hash) return errorResult(QARN_error_memory);
    }
    r = decodeFrame(decoder, *hash, h, in, srcSize, &pos, end, &op);
    if (isError(r)) return r;
  }
  return static_cast<size_t>(op - begin);
}

}  // namespace

extern "C" size_t QARN_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) {
  BlockDecoder decoder;
  XXH3_state_t* hash = nullptr;
  const size_t r = decompressAll(decoder, &hash, dst, dstCapacity, src, srcSize);
  if (hash) XXH3_freeState(hash);
  return r;
}

namespace qarn {

size_t decompressWithDecoder(BlockDecoder& decoder, XXH3_state_t** hash, void* dst,
                             size_t dstCapacity, const void* src, size_t srcSize) {
  return decompressAll(decoder, hash, dst, dstCapacity, src, srcSize);
}

}  // namespace qarn
