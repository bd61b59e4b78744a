// decompress.cpp - whole-buffer decoding: every frame of src is decoded
// straight into dst (no history copy), skippable frames are passed over.
// Matches read the frame's earlier output in dst itself; the fast loop uses
// no slack beyond dst's end (BlockOutput::slackEnd = end), so its wild copies
// stop 32 bytes before the end and exact copies finish the job. The
// checksum is hashed block by block, right after each block is decoded,
// while its bytes are still in cache.
//
// A frame with a transformed block cannot be decoded in place: its later
// matches copy from the block as decoded, its output is the block
// untransformed. Such a frame is decoded again from its start through a
// decompression stream, which keeps the two apart.
#include <cstring>
#include <memory>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/block_decoder.h"
#include "qarn/frame/content_hash.h"
#include "qarn/frame/format.h"
#include "qarn/frame/frame_header.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

// Decodes the blocks and checksum of one frame whose header was read.
// *pos is the offset in src; *op the output position; hash a state for the
// checksum (used only when the frame has one). Returns 0 or an error; sets
// *transformed and returns 0 at the first transformed block (the frame is
// then left half decoded).
size_t decodeFrame(BlockDecoder& decoder, XXH3_state_t* hash, const FrameHeader& h,
                   const uint8_t* src, size_t srcSize, size_t* pos, uint8_t* dstEnd, uint8_t** op,
                   bool* transformed) {
  const size_t truncated = errorResult(QARN_error_srcIncomplete);
  const size_t tooSmall = errorResult(QARN_error_dstTooSmall);
  uint8_t* const frameStart = *op;
  decoder.resetFrame();
  if (h.checksum) XXH3_64bits_reset(hash);
  for (;;) {
    if (srcSize - *pos < kBlockHeaderSize) return truncated;
    BlockHeader b;
    const size_t bad = parseBlockHeader(src + *pos, b);
    if (bad) return bad;
    if (b.transform != kTransformNone) {
      *transformed = true;
      return 0;
    }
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

struct FreeDStream {
  void operator()(QARN_DStream* s) const noexcept { QARN_freeDStream(s); }
};

// Decodes the frame at src[*pos, srcSize) through a stream into
// [*op, dstEnd). Returns 0 or an error; advances *pos and *op.
size_t decodeFrameStreamed(std::unique_ptr<QARN_DStream, FreeDStream>& stream, const uint8_t* src,
                           size_t srcSize, size_t* pos, uint8_t* dstEnd, uint8_t** op) {
  if (!stream) {
    stream.reset(QARN_createDStream());
    if (!stream) return errorResult(QARN_error_memory);
  }
  QARN_initDStream(stream.get());
  StreamInput in{src + *pos, srcSize - *pos, 0};
  StreamOutput out{*op, static_cast<size_t>(dstEnd - *op), 0};
  for (;;) {
    const size_t inBefore = in.pos, outBefore = out.pos;
    const size_t r = QARN_decompressStream(stream.get(), &out, &in);
    if (isError(r)) return r;
    if (r == 0) break;
    // 1: output waits for room; more: the frame wants input.
    if (r == 1) return errorResult(QARN_error_dstTooSmall);
    if (in.pos == in.size) return errorResult(QARN_error_srcIncomplete);
    if (in.pos == inBefore && out.pos == outBefore) return errorResult(QARN_error_generic);
  }
  *pos += in.pos;
  *op += out.pos;
  return 0;
}

}  // namespace

extern "C" size_t QARN_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) {
  if ((!dst && dstCapacity) || (!src && srcSize)) return errorResult(QARN_error_parameter);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  // With no room at all, a dummy address keeps the pointer arithmetic of
  // the block decoder well defined; nothing is ever written to it.
  uint8_t dummy = 0;
  uint8_t* const begin = dstCapacity ? static_cast<uint8_t*>(dst) : &dummy;
  uint8_t* const end = begin + dstCapacity;
  uint8_t* op = begin;
  size_t pos = 0;
  BlockDecoder decoder;
  struct FreeHash {
    void operator()(XXH3_state_t* s) const noexcept { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, FreeHash> hash;
  std::unique_ptr<QARN_DStream, FreeDStream> stream;
  bool ready = false;
  while (pos < srcSize) {
    const size_t framePos = pos;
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
    if (!ready) {
      if (!decoder.init()) return errorResult(QARN_error_memory);
      ready = true;
    }
    if (h.checksum && !hash) {
      hash.reset(XXH3_createState());
      if (!hash) return errorResult(QARN_error_memory);
    }
    uint8_t* const frameOut = op;
    bool transformed = false;
    r = decodeFrame(decoder, hash.get(), h, in, srcSize, &pos, end, &op, &transformed);
    if (isError(r)) return r;
    if (transformed) {
      pos = framePos;
      op = frameOut;
      r = decodeFrameStreamed(stream, in, srcSize, &pos, end, &op);
      if (isError(r)) return r;
    }
  }
  return static_cast<size_t>(op - begin);
}
