// dstream.cpp - the streaming decoder: a state machine over frame headers,
// blocks and checksums that takes input in pieces of any size and delivers
// output into room of any size.
//
// Buffers. Decoded bytes go to a history buffer that holds the frame's last
// 2^windowLog bytes (what matches may reach) and the bytes not yet
// delivered. It starts at 256 KiB and doubles as the frame's output grows,
// so a header that declares a huge window costs nothing until the data is
// really there; its final size is windowSize + max(windowSize, 256 KiB) +
// 128 KiB (+ slack). When full, the history slides to the front. A compressed
// block is decoded straight from the caller's input when it lies there
// whole, otherwise it is first gathered in a 128 KiB input buffer. Raw
// blocks are copied into the history as they arrive.
//
// Results follow qarn.h: 1 while decoded output waits for room (and the
// frame is complete or more input is at hand), 0 after a frame (or skippable
// frame) has ended and all its output was delivered, otherwise a hint >= 2
// of the input wanted: also when output waits but the input given ran out
// inside the frame. With a checksum, the last
// block's output is held back until the checksum has been verified.
//
// Transformed blocks: the history keeps every block as decoded (later
// matches copy from those bytes); a block with the x86 filter is unfiltered
// into a separate block buffer, which is what gets hashed and delivered.
#include <algorithm>
#include <cstdlib>
#include <cstring>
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

enum class DStage {
  kHeader,     // gathering a frame or skippable-frame header
  kSkip,       // passing over a skippable payload
  kBlockHead,  // gathering a block header
  kBlockBody,  // gathering or copying a block's content
  kChecksum,   // gathering the checksum
  kFrameEnd,   // frame complete; returns 0 once the output is delivered
};

constexpr size_t kInitialHistory = 2 * kBlockSizeMax;

}  // namespace

struct QARN_DCtx_s {
  DStage stage = DStage::kHeader;
  size_t error = 0;  // sticky error result, cleared by a reset

  uint8_t head[kFrameHeaderMax];  // header bytes gathered so far
  size_t headLen = 0;
  FrameHeader frame;
  uint64_t skipLeft = 0;
  BlockHeader block{};
  uint64_t produced = 0;  // bytes decoded in this frame

  // kBlockSizeMax bytes: a block's content, allocated when a block first
  // has to be gathered (never by the whole-buffer calls).
  uint8_t* inBuf = nullptr;
  size_t inLen = 0;

  uint8_t* history = nullptr;  // malloc'ed, historyCap + kWildSlack bytes
  size_t historyCap = 0;
  size_t historyTarget = 0;
  size_t decodedEnd = 0;  // history index one past the last decoded byte
  size_t flushPos = 0;    // history index of the first byte not delivered
  bool holdOutput = false;

  // The last block's output when it differs from its history bytes: plain
  // holds history[plainStart, decodedEnd) unfiltered. Allocated with the
  // first transformed block.
  uint8_t* plain = nullptr;
  size_t plainStart = 0;
  bool fromPlain = false;

  BlockDecoder decoder;
  XXH3_state_t* hash = nullptr;
  // The whole-buffer calls' own state (QARN_decompressDCtx), made on first use.
  WholeDecoder* whole = nullptr;

  ~QARN_DCtx_s() {
    std::free(history);
    delete[] plain;
    delete[] inBuf;
    if (hash) XXH3_freeState(hash);
    freeWholeDecoder(whole);
  }
};

namespace {

void resetStream(QARN_DCtx* d) {
  d->stage = DStage::kHeader;
  d->error = 0;
  d->headLen = 0;
  d->inLen = 0;
  d->decodedEnd = d->flushPos = 0;
  d->holdOutput = false;
  d->fromPlain = false;
}

size_t fail(QARN_DCtx* d, size_t error) {
  d->error = error;
  return error;
}

// Moves input into d->head until it holds `need` bytes. True when it does.
bool gather(QARN_DCtx* d, StreamInput* input, size_t need) {
  size_t n = std::min(need - d->headLen, input->size - input->pos);
  if (n) std::memcpy(d->head + d->headLen, static_cast<const uint8_t*>(input->src) + input->pos, n);
  input->pos += n;
  d->headLen += n;
  return d->headLen == need;
}

size_t wantInput(size_t n) { return n < 2 ? 2 : n; }

// Ensures room for one more block of output in the history buffer.
bool historyRoom(QARN_DCtx* d) {
  if (d->historyCap - d->decodedEnd >= kBlockSizeMax) return true;
  if (d->historyCap < d->historyTarget) {
    size_t cap =
        std::min(d->historyTarget,
                 std::max({2 * d->historyCap, kInitialHistory, d->decodedEnd + kBlockSizeMax}));
    void* grown = std::realloc(d->history, cap + kWildSlack);
    if (!grown) return false;
    d->history = static_cast<uint8_t*>(grown);
    d->historyCap = cap;
    return true;
  }
  size_t windowSize = size_t{1} << d->frame.windowLog;
  size_t keep = std::min(d->decodedEnd, windowSize);
  std::memmove(d->history, d->history + d->decodedEnd - keep, keep);
  d->decodedEnd = d->flushPos = keep;
  return true;
}

void startFrame(QARN_DCtx* d) {
  size_t windowSize = size_t{1} << d->frame.windowLog;
  d->historyTarget = windowSize + std::max(windowSize, 2 * kBlockSizeMax) + kBlockSizeMax;
  d->decodedEnd = d->flushPos = 0;
  d->produced = 0;
  d->fromPlain = false;
  d->decoder.resetFrame();
  if (d->frame.checksum) XXH3_64bits_reset(d->hash);
  d->stage = DStage::kBlockHead;
  d->headLen = 0;
}

// Accounts for n bytes just decoded at the end of the history, undoing the
// block's transform for its output.
size_t blockDecoded(QARN_DCtx* d, size_t n) {
  const uint8_t* output = d->history + d->decodedEnd;
  if (d->block.transform == kTransformX86 && n) {
    if (!d->plain) {
      d->plain = new (std::nothrow) uint8_t[kBlockSizeMax];
      if (!d->plain) return errorResult(QARN_error_memory);
    }
    std::memcpy(d->plain, output, n);
    x86Unfilter(d->plain, n, d->produced);
    d->plainStart = d->decodedEnd;
    d->fromPlain = true;
    output = d->plain;
  }
  if (d->frame.checksum && n) contentHashUpdate(d->hash, output, n);
  d->decodedEnd += n;
  d->produced += n;
  if (d->frame.hasContentSize && d->produced > d->frame.contentSize) {
    return errorResult(QARN_error_contentSizeWrong);
  }
  d->headLen = 0;
  if (!d->block.last) {
    d->stage = DStage::kBlockHead;
    return 0;
  }
  if (d->frame.hasContentSize && d->produced != d->frame.contentSize) {
    return errorResult(QARN_error_contentSizeWrong);
  }
  if (d->frame.checksum) {
    d->holdOutput = true;
    d->stage = DStage::kChecksum;
  } else {
    d->stage = DStage::kFrameEnd;
  }
  return 0;
}

size_t decodeCompressed(QARN_DCtx* d, const uint8_t* src, size_t size) {
  BlockOutput out;
  out.historyStart = d->history;
  out.start = d->history + d->decodedEnd;
  out.end = d->history + d->historyCap;
  out.slackEnd = out.end + kWildSlack;
  out.windowSize = 1u << d->frame.windowLog;
  size_t n = d->decoder.decode(src, size, out);
  if (isError(n)) {
    // The history always has room for a whole block: overflowing it is damage.
    return QARN_getErrorCode(n) == QARN_error_dstTooSmall ? errorResult(QARN_error_corruption) : n;
  }
  return blockDecoded(d, n);
}

// One step of the state machine. Returns 0 to go on, a result to return,
// or an error.
size_t step(QARN_DCtx* d, StreamInput* input, bool* stop) {
  const uint8_t* in = static_cast<const uint8_t*>(input->src) + input->pos;
  size_t avail = input->size - input->pos;
  *stop = false;
  switch (d->stage) {
    case DStage::kHeader: {
      for (;;) {
        size_t r = parseFrameHeader(d->head, d->headLen, d->frame);
        if (isError(r)) return r;
        if (r <= d->headLen) break;
        if (!gather(d, input, r)) {
          *stop = true;
          return wantInput(r - d->headLen);
        }
      }
      if (d->frame.skippable) {
        d->skipLeft = d->frame.skipLength;
        d->stage = DStage::kSkip;
      } else {
        startFrame(d);
      }
      return 0;
    }
    case DStage::kSkip: {
      size_t n = static_cast<size_t>(std::min<uint64_t>(d->skipLeft, avail));
      input->pos += n;
      d->skipLeft -= n;
      *stop = true;
      if (d->skipLeft)
        return wantInput(static_cast<size_t>(std::min<uint64_t>(d->skipLeft, 1u << 20)));
      d->stage = DStage::kHeader;
      d->headLen = 0;
      return 0;  // the skippable frame has ended
    }
    case DStage::kBlockHead: {
      if (!gather(d, input, kBlockHeaderSize)) {
        *stop = true;
        return wantInput(kBlockHeaderSize - d->headLen);
      }
      const size_t bad = parseBlockHeader(d->head, d->block);
      if (bad) return bad;
      // The previous block was delivered whole before this step.
      d->fromPlain = false;
      if (!historyRoom(d)) return errorResult(QARN_error_memory);
      d->inLen = 0;
      d->stage = DStage::kBlockBody;
      if (d->block.type == kBlockRaw && d->block.size == 0) return blockDecoded(d, 0);
      return 0;
    }
    case DStage::kBlockBody: {
      const BlockHeader& b = d->block;
      if (b.type == kBlockRaw) {
        // Copied as it arrives; delivered once the block is whole.
        size_t n = std::min<size_t>(b.size - d->inLen, avail);
        if (n) std::memcpy(d->history + d->decodedEnd + d->inLen, in, n);
        input->pos += n;
        d->inLen += n;
        if (d->inLen < b.size) {
          *stop = true;
          return wantInput(b.size - d->inLen);
        }
        return blockDecoded(d, b.size);
      }
      if (b.type == kBlockRun) {
        if (avail == 0) {
          *stop = true;
          return wantInput(1);
        }
        std::memset(d->history + d->decodedEnd, in[0], b.size);
        input->pos += 1;
        return blockDecoded(d, b.size);
      }
      if (d->inLen == 0 && avail >= b.size) {
        input->pos += b.size;
        return decodeCompressed(d, in, b.size);
      }
      if (!d->inBuf) {
        d->inBuf = new (std::nothrow) uint8_t[kBlockSizeMax];
        if (!d->inBuf) return errorResult(QARN_error_memory);
      }
      size_t n = std::min<size_t>(b.size - d->inLen, avail);
      if (n) std::memcpy(d->inBuf + d->inLen, in, n);
      input->pos += n;
      d->inLen += n;
      if (d->inLen < b.size) {
        *stop = true;
        return wantInput(b.size - d->inLen);
      }
      return decodeCompressed(d, d->inBuf, b.size);
    }
    case DStage::kChecksum: {
      if (!gather(d, input, kChecksumSize)) {
        *stop = true;
        return wantInput(kChecksumSize - d->headLen);
      }
      uint32_t expected = static_cast<uint32_t>(XXH3_64bits_digest(d->hash));
      if (load32(d->head) != expected) return errorResult(QARN_error_checksumWrong);
      d->holdOutput = false;
      d->stage = DStage::kFrameEnd;
      return 0;
    }
    case DStage::kFrameEnd:
      d->stage = DStage::kHeader;
      d->headLen = 0;
      *stop = true;
      return 0;
  }
  return errorResult(QARN_error_generic);
}

}  // namespace

extern "C" QARN_DStream* QARN_createDStream(void) {
  QARN_DCtx* d = new (std::nothrow) QARN_DCtx_s();
  if (!d) return nullptr;
  d->hash = XXH3_createState();
  if (!d->hash || !d->decoder.init()) {
    delete d;
    return nullptr;
  }
  return d;
}

extern "C" size_t QARN_freeDStream(QARN_DStream* zds) {
  delete zds;
  return 0;
}

extern "C" size_t QARN_initDStream(QARN_DStream* zds) {
  if (!zds) return errorResult(QARN_error_parameter);
  resetStream(zds);
  return kFrameHeaderMax;
}

extern "C" size_t QARN_DCtx_reset(QARN_DCtx* dctx, QARN_ResetDirective reset) {
  if (!dctx || reset != QARN_reset_session_only) return errorResult(QARN_error_parameter);
  resetStream(dctx);
  return 0;
}

extern "C" size_t QARN_decompressStream(QARN_DStream* zds, StreamOutput* output,
                                        StreamInput* input) {
  if (!zds || !output || !input || output->pos > output->size || input->pos > input->size ||
      (!output->dst && output->size) || (!input->src && input->size)) {
    return errorResult(QARN_error_parameter);
  }
  if (zds->error) return zds->error;
  for (;;) {
    // Deliver decoded bytes first: a new block is decoded only after the
    // previous one has been delivered completely.
    size_t pending = zds->decodedEnd - zds->flushPos;
    if (pending && !zds->holdOutput) {
      size_t n = std::min(pending, output->size - output->pos);
      if (n) {
        const uint8_t* from = zds->fromPlain ? zds->plain + (zds->flushPos - zds->plainStart)
                                             : zds->history + zds->flushPos;
        std::memcpy(static_cast<uint8_t*>(output->dst) + output->pos, from, n);
        output->pos += n;
        zds->flushPos += n;
      }
      if (n < pending) {
        // Output waits for room. If the input is used up and the frame is
        // not complete, say that first: a caller that has no more input
        // must learn that the frame was cut, not just that output waits.
        // The waiting output is delivered by the next call all the same.
        if (input->pos == input->size && zds->stage != DStage::kFrameEnd) {
          return wantInput(zds->stage == DStage::kBlockHead ? kBlockHeaderSize : 2);
        }
        return 1;
      }
    }
    bool stop = false;
    size_t r = step(zds, input, &stop);
    if (isError(r)) return fail(zds, r);
    if (stop) return r;
  }
}

extern "C" size_t QARN_DStreamInSize(void) { return kBlockSizeMax + kBlockHeaderSize; }
extern "C" size_t QARN_DStreamOutSize(void) { return kBlockSizeMax; }

extern "C" QARN_DCtx* QARN_createDCtx(void) { return QARN_createDStream(); }

extern "C" size_t QARN_freeDCtx(QARN_DCtx* dctx) { return QARN_freeDStream(dctx); }

extern "C" size_t QARN_decompressDCtx(QARN_DCtx* dctx, void* dst, size_t dstCapacity,
                                      const void* src, size_t srcSize) {
  if (!dctx) return errorResult(QARN_error_parameter);
  // Whatever frame the stream was in is dropped.
  resetStream(dctx);
  if (!dctx->whole) {
    dctx->whole = createWholeDecoder();
    if (!dctx->whole) return errorResult(QARN_error_memory);
  }
  return wholeDecompress(*dctx->whole, dst, dstCapacity, src, srcSize);
}
