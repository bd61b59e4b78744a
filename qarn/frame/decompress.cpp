// decompress.cpp - whole-buffer decoding: every frame of src is decoded
// straight into dst (no history copy), skippable frames are passed over.
// Matches read the frame's earlier output in dst itself; the fast loop uses
// no slack beyond dst's end (BlockOutput::slackEnd = end), so its wild copies
// stop kWildSlack (64) bytes before the end and exact copies finish the
// job. The checksum is hashed block by block, right after each block is
// decoded, while its bytes are still in cache.
//
// Filtered blocks: later matches copy from a block as decoded, its output
// is the block unfiltered. Such a block stays as decoded in dst until it
// falls out of the window (or the frame ends), and is unfiltered in place
// then; the checksum is hashed up to the oldest block still waiting. A frame
// with more such blocks within one window than the list of waiting blocks
// holds (possible only with small blocks) is decoded again from its start
// through a decompression stream, which keeps the two forms apart.
#include <cstring>
#include <memory>
#include <new>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/block_decoder.h"
#include "qarn/frame/content_hash.h"
#include "qarn/frame/decompress.h"
#include "qarn/frame/format.h"
#include "qarn/frame/frame_header.h"
#include "qarn/frame/x86_filter.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

// Filtered blocks of the frame being decoded that later matches may still
// copy from: they stay as decoded until they fall out of the window, and
// are unfiltered then (or at the frame's end). Offsets are from the frame's
// start, in order.
struct PendingBlock {
  size_t start;
  size_t size;
};
// Enough for a window of 2^27 in blocks of 128 KiB and a little more; a
// frame of smaller filtered blocks that overflows it goes through a stream.
constexpr size_t kPendingMax = 1100;

class PendingBlocks {
 public:
  bool ready() noexcept {
    if (!slots_) slots_.reset(new (std::nothrow) PendingBlock[kPendingMax]);
    return slots_ != nullptr;
  }
  void clear() noexcept { first_ = count_ = 0; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == kPendingMax; }
  const PendingBlock& front() const noexcept { return slots_[first_]; }
  void push(PendingBlock b) noexcept { slots_[(first_ + count_++) % kPendingMax] = b; }
  void pop() noexcept {
    first_ = (first_ + 1) % kPendingMax;
    --count_;
  }

 private:
  std::unique_ptr<PendingBlock[]> slots_;
  size_t first_ = 0, count_ = 0;
};

// Decodes the blocks and checksum of one frame whose header was read.
// *pos is the offset in src; *op the output position; hash a state for the
// checksum (used only when the frame has one). Returns 0 or an error; sets
// *overflow and returns 0 when the frame has more filtered blocks within
// one window than `pending` holds (the frame is then left half decoded).
size_t decodeFrame(BlockDecoder& decoder, XXH3_state_t* hash, PendingBlocks& pending,
                   const FrameHeader& h, const uint8_t* src, size_t srcSize, size_t* pos,
                   uint8_t* dstEnd, uint8_t** op, bool* overflow) {
  const size_t truncated = errorResult(QARN_error_srcIncomplete);
  const size_t tooSmall = errorResult(QARN_error_dstTooSmall);
  const size_t window = size_t{1} << h.windowLog;
  uint8_t* const frameStart = *op;
  uint8_t* hashed = frameStart;  // content before this is final and hashed
  decoder.resetFrame();
  pending.clear();
  if (h.checksum) XXH3_64bits_reset(hash);
  // Unfilters the pending blocks that end before `reach` and hashes what
  // has become final.
  auto settle = [&](size_t reach) {
    while (!pending.empty() && pending.front().start + pending.front().size <= reach) {
      const PendingBlock& b = pending.front();
      x86Unfilter(frameStart + b.start, b.size, b.start);
      pending.pop();
    }
    uint8_t* const final = pending.empty() ? *op : frameStart + pending.front().start;
    if (h.checksum && final != hashed) {
      contentHashUpdate(hash, hashed, static_cast<size_t>(final - hashed));
    }
    hashed = final;
  };
  for (;;) {
    if (srcSize - *pos < kBlockHeaderSize) return truncated;
    BlockHeader b;
    const size_t bad = parseBlockHeader(src + *pos, b);
    if (bad) return bad;
    if (b.transform != kTransformNone && (pending.full() || !pending.ready())) {
      *overflow = true;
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
      BlockOutput out{frameStart, *op, dstEnd, dstEnd, static_cast<uint32_t>(window)};
      size_t n = decoder.decode(content, b.size, out);
      if (isError(n)) return n;
      *op += n;
    }
    *pos += contentSize;
    const size_t decoded = static_cast<size_t>(*op - frameStart);
    if (b.transform != kTransformNone && *op != blockStart) {
      pending.push({static_cast<size_t>(blockStart - frameStart),
                    static_cast<size_t>(*op - blockStart)});
    }
    settle(decoded > window ? decoded - window : 0);
    if (h.hasContentSize && decoded > h.contentSize) {
      return errorResult(QARN_error_contentSizeWrong);
    }
    if (b.last) break;
  }
  settle(static_cast<size_t>(-1));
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

struct FreeHash {
  void operator()(XXH3_state_t* s) const noexcept { XXH3_freeState(s); }
};

}  // namespace

namespace qarn {

struct WholeDecoder {
  BlockDecoder decoder;
  std::unique_ptr<XXH3_state_t, FreeHash> hash;
  std::unique_ptr<QARN_DStream, FreeDStream> stream;
  PendingBlocks pending;
};

WholeDecoder* createWholeDecoder() noexcept { return new (std::nothrow) WholeDecoder; }

void freeWholeDecoder(WholeDecoder* w) noexcept { delete w; }

size_t wholeDecompress(WholeDecoder& w, void* dst, size_t dstCapacity, const void* src,
                       size_t srcSize) noexcept {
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
    // The literal buffer is needed only by compressed blocks, which are
    // never larger than the frame's content.
    const size_t largestBlock = h.hasContentSize && h.contentSize < kBlockSizeMax
                                    ? static_cast<size_t>(h.contentSize)
                                    : kBlockSizeMax;
    if (!w.decoder.init(largestBlock)) return errorResult(QARN_error_memory);
    if (h.checksum && !w.hash) {
      w.hash.reset(XXH3_createState());
      if (!w.hash) return errorResult(QARN_error_memory);
    }
    uint8_t* const frameOut = op;
    bool overflow = false;
    r = decodeFrame(w.decoder, w.hash.get(), w.pending, h, in, srcSize, &pos, end, &op, &overflow);
    if (isError(r)) return r;
    if (overflow) {
      pos = framePos;
      op = frameOut;
      r = decodeFrameStreamed(w.stream, in, srcSize, &pos, end, &op);
      if (isError(r)) return r;
    }
  }
  return static_cast<size_t>(op - begin);
}

}  // namespace qarn

extern "C" size_t QARN_decompress(void* dst, size_t dstCapacity, const void* src, size_t srcSize) {
  WholeDecoder w;
  return wholeDecompress(w, dst, dstCapacity, src, srcSize);
}
