// cstream.cpp - the streaming compressor: frames made of blocks of up to
// 128 KiB, each parsed by the stream's match finder and entropy-coded, or
// stored raw / as a run when that is smaller.
//
// Buffers. The frame's recent input lives in one contiguous window buffer:
// the last 2^windowLog bytes before the next block (the history matches may
// reach) and the bytes not yet compressed. The buffer grows as input
// arrives, up to windowSize + max(windowSize, 256 KiB) + 128 KiB; when full,
// it slides: the history is moved to the front and the match finder lowers
// its indices by the same amount. Compressed bytes of at most one block (plus
// the frame header or the checksum) wait in the output buffer until the
// caller gives room; no input is taken while they wait, so a frame never
// needs more output in total than QARN_compressBound, however the room is
// handed over.
//
// Blocks are cut only once more input than a block has arrived (or at the
// end), so the last block always carries the last-block flag and no empty
// block is needed, except for an empty frame.
//
// x86 code: a block that looks like it is filtered in the window buffer
// itself before the match finder sees it (the format's matches copy from
// the bytes as coded), after its checksum bytes were hashed. It stays
// filtered: the finder's tables describe the window as it was parsed. The
// filter never changes a block's first byte, the one byte after a block
// that the finder may have seen as final while parsing the block before.
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/format/sequences.h"
#include "qarn/frame/block_encoder.h"
#include "qarn/frame/content_hash.h"
#include "qarn/frame/format.h"
#include "qarn/frame/incompressible.h"
#include "qarn/frame/x86_filter.h"
#include "qarn/match/match_finder.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

constexpr size_t kWindowSlack = 32;  // readable bytes beyond the window buffer's end
// Output room for the frame header, one block of blockSize bytes and the
// checksum.
constexpr size_t outCapacity(size_t blockSize) {
  return kFrameHeaderMax + kBlockHeaderSize + blockEncodeBound(blockSize) + 64;
}
constexpr size_t kOutCapacity = outCapacity(kBlockSizeMax);

enum class CStage { kUninitialised, kFresh, kRunning, kEnding };

}  // namespace

struct QARN_CCtx_s {
  QARN_parameters params{};
  CStage stage = CStage::kUninitialised;
  unsigned long long pledged = 0;  // content size, when pledgedKnown
  bool pledgedKnown = false;
  unsigned long long initPledged = 0;  // the size given at init, when initPledgedKnown
  bool initPledgedKnown = false;       // buffers are sized for initPledged bytes
  unsigned long long consumed = 0;  // input bytes taken in this frame

  MatchFinder finder;
  BlockEncoder encoder;
  // The per-block arrays hold blocks of up to blockCap bytes: all of
  // QARN_BLOCKSIZE_MAX, or less for a frame of known smaller size. They
  // only grow.
  size_t blockCap = 0;
  Sequence* sequences = nullptr;  // maxSequences(blockCap)
  uint8_t* literals = nullptr;    // blockCap + 64

  uint8_t* window = nullptr;  // malloc'ed, windowCap + kWindowSlack bytes
  size_t windowCap = 0;
  size_t windowTarget = 0;  // the largest windowCap this frame needs
  uint32_t windowSize = 0;
  uint32_t parsed = 0;  // window index of the first byte not yet compressed
  uint32_t filled = 0;  // window index one past the last byte received
  uint32_t reps[3] = {1, 4, 8};
  bool x86Filter = false;  // blocks of x86 code are filtered

  uint8_t* out = nullptr;  // outCapacity(blockCap) bytes
  size_t outPos = 0, outEnd = 0;
  bool lastBlockDone = false;

  XXH3_state_t* hash = nullptr;

  ~QARN_CCtx_s() {
    std::free(window);
    delete[] sequences;
    delete[] literals;
    delete[] out;
    if (hash) XXH3_freeState(hash);
  }
};

namespace {

// Makes the per-block arrays hold blocks of blockSize bytes.
bool allocateFixed(QARN_CCtx* c, size_t blockSize) {
  if (c->blockCap < blockSize) {
    delete[] c->sequences;
    delete[] c->literals;
    delete[] c->out;
    c->sequences = new (std::nothrow) Sequence[maxSequences(blockSize)];
    c->literals = new (std::nothrow) uint8_t[blockSize + 64];
    c->out = new (std::nothrow) uint8_t[outCapacity(blockSize)];
    c->blockCap = c->sequences && c->literals && c->out ? blockSize : 0;
    if (c->blockCap == 0) return false;
  }
  if (!c->hash) c->hash = XXH3_createState();
  return c->hash && c->encoder.init(blockSize);
}

void beginFrame(QARN_CCtx* c) {
  c->stage = CStage::kFresh;
  c->pledged = c->initPledged;
  c->pledgedKnown = c->initPledgedKnown;
  c->consumed = 0;
  c->parsed = c->filled = 0;
  c->reps[0] = kInitialRepeats[0];
  c->reps[1] = kInitialRepeats[1];
  c->reps[2] = kInitialRepeats[2];
  c->outPos = c->outEnd = 0;
  c->lastBlockDone = false;
  c->finder.resetFrame();
  c->encoder.resetFrame();
  XXH3_64bits_reset(c->hash);
}

void writeFrameHeader(QARN_CCtx* c) {
  uint8_t* p = c->out + c->outEnd;
  store32(p, kFrameMagic);
  uint8_t desc = static_cast<uint8_t>(c->params.cParams.windowLog - kWindowLogBase);
  if (c->params.fParams.checksumFlag) desc |= kDescChecksum;
  bool withSize = c->params.fParams.contentSizeFlag && c->pledgedKnown;
  if (withSize) desc |= kDescContentSize;
  p[4] = desc;
  size_t n = 5;
  if (withSize) {
    store64(p + 5, c->pledged);
    n += kContentSizeBytes;
  }
  c->outEnd += n;
  c->stage = CStage::kRunning;
}

// Copies pending compressed bytes into the caller's room.
void flushOut(QARN_CCtx* c, StreamOutput* output) {
  size_t n = std::min(c->outEnd - c->outPos, output->size - output->pos);
  if (n) {
    std::memcpy(static_cast<uint8_t*>(output->dst) + output->pos, c->out + c->outPos, n);
    output->pos += n;
    c->outPos += n;
  }
  if (c->outPos == c->outEnd) c->outPos = c->outEnd = 0;
}

// Makes room for more input in the window buffer: grows it, or slides the
// history to the front. False when memory is short.
bool makeRoom(QARN_CCtx* c) {
  if (c->windowCap < c->windowTarget) {
    size_t cap = std::min(c->windowTarget, std::max<size_t>(2 * c->windowCap, 1u << 18));
    void* grown = std::realloc(c->window, cap + kWindowSlack);
    if (!grown) return false;
    c->window = static_cast<uint8_t*>(grown);
    c->windowCap = cap;
    return true;
  }
  uint32_t keepFrom = c->parsed > c->windowSize ? c->parsed - c->windowSize : 0;
  if (keepFrom == 0) return false;  // cannot happen: the target leaves room
  std::memmove(c->window, c->window + keepFrom, c->filled - keepFrom);
  c->finder.shiftIndices(keepFrom);
  c->parsed -= keepFrom;
  c->filled -= keepFrom;
  return true;
}

bool allSame(const uint8_t* p, size_t n) {
  if (n < 2) return false;
  uint64_t pattern = 0x0101010101010101ull * p[0];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (load64(p + i) != pattern) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != p[0]) return false;
  }
  return true;
}

// Shortest block worth a look for x86 code.
constexpr uint32_t kFilterMin = 1024;

// Codes base[start, start + size) as one block into the output buffer:
// stored raw without a search when `flat`, else filtered when it is x86
// code and writable (base, or null when it must not change), parsed and
// entropy-coded, or stored as a run or raw when that is smaller.
// frameOffset is the block's position in the frame's content.
void codeBlock(QARN_CCtx* c, const uint8_t* base, uint32_t start, uint32_t size, bool last,
               bool flat, uint8_t* writable, uint64_t frameOffset) {
  const uint8_t* src = base + start;
  uint8_t* header = c->out + c->outEnd;
  uint8_t* content = header + kBlockHeaderSize;
  BlockType type = kBlockRaw;
  BlockTransform transform = kTransformNone;
  size_t contentSize = size;
  if (!flat && writable && c->x86Filter && size >= kFilterMin && looksLikeX86(src, size) &&
      x86Filter(writable + start, size, frameOffset) > 0) {
    transform = kTransformX86;
  }
  if (flat) {
    c->finder.skipBlock(start + size);
  } else if (size > 0) {
    // The finder sees every other block, also those stored raw, so its
    // history stays complete; the repeat offsets advance only with coded
    // blocks, as in the decoder.
    uint32_t savedReps[3] = {c->reps[0], c->reps[1], c->reps[2]};
    SequenceStore store;
    store.sequences = c->sequences;
    store.sequenceCapacity = maxSequences(c->blockCap);
    store.literals = c->literals;
    store.literalCapacity = c->blockCap;
    uint32_t history = start > c->windowSize ? start - c->windowSize : 0;
    c->finder.parseBlock(base, history, start, start + size, c->reps, store);
    size_t coded = 0;
    if (allSame(src, size)) {
      type = kBlockRun;
      contentSize = 1;
    } else {
      const BlockContext ctx{src, start, {savedReps[0], savedReps[1], savedReps[2]}};
      coded = c->encoder.encode(store, size, content, &ctx);
      if (coded > 0) {
        type = kBlockCompressed;
        contentSize = coded;
      }
    }
    if (type != kBlockCompressed) std::memcpy(c->reps, savedReps, sizeof savedReps);
  }
  if (type == kBlockRaw) {
    if (size) std::memcpy(content, src, size);
  } else if (type == kBlockRun) {
    content[0] = src[0];
  }
  store24(header,
          blockHeader(last, type, type == kBlockCompressed ? contentSize : size, transform));
  c->outEnd += kBlockHeaderSize + contentSize;
}

// The most stretches of a block the priced parsers get alone when the
// rest of it is flat.
constexpr int kPricedSplitMax = 2;

// Compresses base[start, start + size) into the output buffer, followed by
// the checksum when it is the last block of the frame. base is the buffer
// the finder's indices refer to: the window buffer, or the caller's whole
// input (compressWhole). Already compressed data is stored without a
// search (incompressible.h); a block only partly made of it goes out as
// several blocks, one per run of stretches of one kind, so that neither
// the parse nor the literal code of the rest sees the stored bytes. The
// output buffer holds them all: each coded block is smaller than its
// input, and the room left always exceeds the bound of the next one. When
// their headers would cost more than the coded ones saved, the block is
// stored raw as one after all, which keeps every frame within
// QARN_compressBound. writable and frameOffset: see codeBlock; a block
// whose compressible part looks like x86 code is not split (the filter
// works on whole blocks, and the split ones must stay as they are).
void compressBlockAt(QARN_CCtx* c, const uint8_t* base, uint32_t start, uint32_t size, bool last,
                     uint8_t* writable, uint64_t frameOffset) {
  const uint8_t* src = base + start;
  if (c->params.fParams.checksumFlag && size) contentHashUpdate(c->hash, src, size);
  uint32_t flat = size > 0 ? flatStretches(src, size) : 0;
  // A parser that learns its prices from what it parses compresses what
  // follows worse when a large part of a block is taken from it (measured
  // on a compiled binary: 0.1 % at levels 10-13); there only a small
  // compressible part, like the header of a JPEG, is split off.
  const uint32_t all = allStretches(size);
  if (flat != all && c->finder.learnsPrices() &&
      __builtin_popcount(all & ~flat) > kPricedSplitMax) {
    flat = 0;
  }
  if (flat != all && flat != 0 && writable && c->x86Filter) {
    for (uint32_t at = 0; at < size && flat != 0; at += kFlatStretch) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kFlatStretch, size - at));
      if ((flat >> (at / kFlatStretch) & 1) == 0 && looksLikeX86(src + at, n)) flat = 0;
    }
  }
  if (flat == 0 || flat == all) {
    codeBlock(c, base, start, size, last, flat != 0, writable, frameOffset);
  } else {
    const size_t outStart = c->outEnd;
    const uint32_t savedReps[3] = {c->reps[0], c->reps[1], c->reps[2]};
    const BlockEncoder::Tables savedTables = c->encoder.tables();
    uint32_t at = 0;
    unsigned k = 0;
    while (at < size) {
      const bool kind = (flat >> k & 1) != 0;
      unsigned next = k + 1;
      while (next * kFlatStretch < size && ((flat >> next & 1) != 0) == kind) ++next;
      const uint32_t end = static_cast<uint32_t>(std::min<size_t>(size, next * kFlatStretch));
      codeBlock(c, base, start + at, end - at, last && end == size, kind, nullptr, 0);
      at = end;
      k = next;
    }
    if (c->outEnd - outStart > size + kBlockHeaderSize) {
      c->outEnd = outStart;
      std::memcpy(c->reps, savedReps, sizeof savedReps);
      c->encoder.restoreTables(savedTables);
      uint8_t* header = c->out + c->outEnd;
      std::memcpy(header + kBlockHeaderSize, src, size);
      store24(header, blockHeader(last, kBlockRaw, size));
      c->outEnd += kBlockHeaderSize + size;
    }
  }
  if (last) {
    c->lastBlockDone = true;
    if (c->params.fParams.checksumFlag) {
      store32(c->out + c->outEnd, static_cast<uint32_t>(XXH3_64bits_digest(c->hash)));
      c->outEnd += kChecksumSize;
    }
  }
}

// The next block of the window buffer.
void compressBlock(QARN_CCtx* c, uint32_t size, bool last) {
  compressBlockAt(c, c->window, c->parsed, size, last, c->window,
                  c->consumed - c->filled + c->parsed);
  c->parsed += size;
}

size_t initStream(QARN_CCtx* c, const void* dict, size_t dictSize, QARN_parameters params,
                  unsigned long long pledged, bool pledgedKnown) {
  if (dict || dictSize) return errorResult(QARN_error_dictionary);
  QARN_compressionParameters& cp = params.cParams;
  if (cp.windowLog < QARN_WINDOWLOG_MIN || cp.windowLog > QARN_WINDOWLOG_MAX ||
      cp.strategy < QARN_fast || cp.strategy > QARN_btultra) {
    return errorResult(QARN_error_parameter);
  }
  unsigned windowLog = cp.windowLog;
  cp = QARN_adjustCParams(cp, 0, 0);
  cp.windowLog = windowLog;
  params.fParams.checksumFlag = params.fParams.checksumFlag ? 1 : 0;
  params.fParams.contentSizeFlag = params.fParams.contentSizeFlag ? 1 : 0;
  c->stage = CStage::kUninitialised;
  // No block of a frame is larger than its window buffer (below).
  const size_t blockSize =
      pledgedKnown ? std::min<unsigned long long>(kBlockSizeMax, pledged + 64) : kBlockSizeMax;
  if (!allocateFixed(c, blockSize)) return errorResult(QARN_error_memory);
  if (!c->finder.configure(cp)) return errorResult(QARN_error_memory);
  c->params = params;
  c->initPledged = pledged;
  c->initPledgedKnown = pledgedKnown;
  c->windowSize = 1u << windowLog;
  // At every level: on code the filter gains 5-17 % of ratio for a few per
  // cent of speed, and other data never turns it on.
  c->x86Filter = true;
  c->windowTarget =
      size_t{c->windowSize} + std::max<size_t>(c->windowSize, 2 * kBlockSizeMax) + kBlockSizeMax;
  if (pledgedKnown) c->windowTarget = std::min<size_t>(c->windowTarget, pledged + 64);
  beginFrame(c);
  return 0;
}

// Takes input into the window and compresses every full block that has a
// byte after it. Stops when the input is used up or output is waiting.
size_t consumeInput(QARN_CCtx* c, StreamOutput* output, StreamInput* input) {
  for (;;) {
    flushOut(c, output);
    if (c->outEnd) return 0;
    uint32_t pending = c->filled - c->parsed;
    if (pending > kBlockSizeMax) {
      compressBlock(c, kBlockSizeMax, false);
      continue;
    }
    if (input->pos >= input->size) return 0;
    if (c->filled == c->windowCap && !makeRoom(c)) {
      // A buffer sized for the pledged content is full only when more came.
      return errorResult(c->initPledgedKnown ? QARN_error_contentSizeWrong : QARN_error_memory);
    }
    // Never more than a block (and a byte) waits: the per-block arrays
    // hold blockCap bytes, which is less than a full block only for a
    // frame of known size, where more input is an error anyway.
    const size_t room = pending <= c->blockCap ? c->blockCap + 1 - pending : 0;
    size_t n = std::min({input->size - input->pos, c->windowCap - c->filled, room});
    std::memcpy(c->window + c->filled, static_cast<const uint8_t*>(input->src) + input->pos, n);
    input->pos += n;
    c->filled += static_cast<uint32_t>(n);
    c->consumed += n;
    if (c->pledgedKnown && c->consumed > c->pledged) {
      return errorResult(QARN_error_contentSizeWrong);
    }
  }
}

bool validRecords(const StreamOutput* output, const StreamInput* input) {
  if (!output || output->pos > output->size || (!output->dst && output->size)) return false;
  if (input && (input->pos > input->size || (!input->src && input->size))) return false;
  return true;
}

}  // namespace

extern "C" QARN_CStream* QARN_createCStream(void) { return new (std::nothrow) QARN_CCtx_s(); }

extern "C" size_t QARN_freeCStream(QARN_CStream* zcs) {
  delete zcs;
  return 0;
}

extern "C" size_t QARN_initCStream_advanced(QARN_CStream* zcs, const void* dict, size_t dictSize,
                                            QARN_parameters params,
                                            unsigned long long pledgedSrcSize) {
  if (!zcs) return errorResult(QARN_error_parameter);
  return initStream(zcs, dict, dictSize, params, pledgedSrcSize, pledgedSrcSize != 0);
}

extern "C" size_t QARN_initCStream(QARN_CStream* zcs, int level) {
  return QARN_initCStream_advanced(zcs, nullptr, 0, QARN_getParams(level, 0, 0), 0);
}

extern "C" size_t QARN_CCtx_reset(QARN_CCtx* cctx, QARN_ResetDirective reset) {
  if (!cctx || reset != QARN_reset_session_only) return errorResult(QARN_error_parameter);
  if (cctx->stage == CStage::kUninitialised) return errorResult(QARN_error_stageWrong);
  beginFrame(cctx);
  return 0;
}

extern "C" size_t QARN_CCtx_setPledgedSrcSize(QARN_CCtx* cctx,
                                               unsigned long long pledgedSrcSize) {
  if (!cctx) return errorResult(QARN_error_parameter);
  if (cctx->stage != CStage::kFresh) return errorResult(QARN_error_stageWrong);
  if (cctx->initPledgedKnown && pledgedSrcSize > cctx->initPledged) {
    return errorResult(QARN_error_parameter);
  }
  cctx->pledged = pledgedSrcSize;
  cctx->pledgedKnown = true;
  return 0;
}

extern "C" size_t QARN_compressStream(QARN_CStream* zcs, StreamOutput* output, StreamInput* input) {
  if (!zcs || !validRecords(output, input) || !input) return errorResult(QARN_error_parameter);
  if (zcs->stage == CStage::kUninitialised || zcs->stage == CStage::kEnding) {
    return errorResult(QARN_error_stageWrong);
  }
  if (zcs->stage == CStage::kFresh) writeFrameHeader(zcs);
  size_t r = consumeInput(zcs, output, input);
  if (isError(r)) return r;
  size_t pending = zcs->filled - zcs->parsed;
  return pending < kBlockSizeMax ? kBlockSizeMax - pending : kBlockSizeMax;
}

extern "C" size_t QARN_endStream(QARN_CStream* zcs, StreamOutput* output) {
  if (!zcs || !validRecords(output, nullptr)) return errorResult(QARN_error_parameter);
  if (zcs->stage == CStage::kUninitialised) return errorResult(QARN_error_stageWrong);
  if (zcs->stage == CStage::kFresh) writeFrameHeader(zcs);
  if (zcs->stage == CStage::kRunning && zcs->pledgedKnown && zcs->consumed != zcs->pledged) {
    return errorResult(QARN_error_contentSizeWrong);
  }
  zcs->stage = CStage::kEnding;
  for (;;) {
    flushOut(zcs, output);
    if (zcs->outEnd) {
      return zcs->outEnd - zcs->outPos + (zcs->lastBlockDone ? 0 : kBlockHeaderSize);
    }
    uint32_t pending = zcs->filled - zcs->parsed;
    if (pending > kBlockSizeMax) {
      compressBlock(zcs, kBlockSizeMax, false);
    } else if (!zcs->lastBlockDone) {
      compressBlock(zcs, pending, true);
    } else {
      beginFrame(zcs);
      return 0;
    }
  }
}

extern "C" size_t QARN_CStreamInSize(void) { return kBlockSizeMax; }
extern "C" size_t QARN_CStreamOutSize(void) { return kOutCapacity; }

extern "C" size_t QARN_compressBound(size_t srcSize) {
  if (srcSize > (static_cast<size_t>(-1) >> 2)) return errorResult(QARN_error_srcTooLarge);
  return frameBound(srcSize);
}

namespace {

// True if a block of src would be filtered: src must then go through the
// window buffer, where it may be changed.
bool anyX86(const uint8_t* src, size_t size) {
  for (size_t pos = 0; pos < size; pos += kBlockSizeMax) {
    const size_t n = std::min<size_t>(kBlockSizeMax, size - pos);
    if (n >= kFilterMin && looksLikeX86(src + pos, n)) return true;
  }
  return false;
}

// Inputs up to this size are parsed in place by compressWhole (the finders'
// indices stay far below their limit).
constexpr size_t kWholeInPlaceMax = size_t{1} << 31;

// Compresses a whole input known in advance (the stream is initialised for
// it, nothing taken yet). Every block but the last is parsed straight from
// src, so the input is never copied into the window buffer and the buffer
// never slides. The last block goes through the window buffer with the
// history its matches may reach: the finders may read a little beyond a
// block, which the buffer's slack allows and the end of src does not.
size_t compressWhole(QARN_CCtx* c, const uint8_t* src, size_t srcSize, StreamOutput* out) {
  writeFrameHeader(c);
  uint32_t pos = 0;
  while (srcSize - pos > kBlockSizeMax) {
    compressBlockAt(c, src, pos, kBlockSizeMax, false, nullptr, pos);
    pos += kBlockSizeMax;
    flushOut(c, out);
    if (c->outEnd) return errorResult(QARN_error_dstTooSmall);
  }
  const uint32_t keepFrom = pos > c->windowSize ? pos - c->windowSize : 0;
  const size_t keep = srcSize - keepFrom;
  if (c->windowCap < keep) {
    void* grown = std::realloc(c->window, keep + kWindowSlack);
    if (!grown) return errorResult(QARN_error_memory);
    c->window = static_cast<uint8_t*>(grown);
    c->windowCap = keep;
  }
  std::memcpy(c->window, src + keepFrom, keep);
  c->finder.shiftIndices(keepFrom);
  c->parsed = pos - keepFrom;
  c->filled = static_cast<uint32_t>(keep);
  c->consumed = srcSize;
  size_t r = QARN_endStream(c, out);
  if (isError(r)) return r;
  return r == 0 ? out->pos : errorResult(QARN_error_dstTooSmall);
}

}  // namespace

namespace {

// One whole frame of src at these parameters, through the stream c (which
// is initialised for it here, whatever it held before).
size_t compressOnce(QARN_CCtx* c, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                    const QARN_parameters& params) {
  if ((!dst && dstCapacity) || (!src && srcSize)) return errorResult(QARN_error_parameter);
  size_t r = initStream(c, nullptr, 0, params, srcSize, true);
  if (isError(r)) return r;
  StreamOutput out{dst, dstCapacity, 0};
  if (srcSize > kBlockSizeMax && srcSize <= kWholeInPlaceMax &&
      !(c->x86Filter && anyX86(static_cast<const uint8_t*>(src), srcSize))) {
    r = compressWhole(c, static_cast<const uint8_t*>(src), srcSize, &out);
  } else {
    StreamInput in{src, srcSize, 0};
    r = QARN_compressStream(c, &out, &in);
    if (!isError(r) && in.pos < in.size) r = errorResult(QARN_error_dstTooSmall);
    if (!isError(r)) {
      r = QARN_endStream(c, &out);
      if (!isError(r)) r = r == 0 ? out.pos : errorResult(QARN_error_dstTooSmall);
    }
  }
  // The stream holds this call's size and parameters: streaming calls
  // need a new QARN_initCStream_advanced first.
  c->stage = CStage::kUninitialised;
  return r;
}

QARN_parameters levelParams(int level, size_t srcSize) {
  QARN_parameters params = QARN_getParams(level, srcSize, 0);
  params.fParams.checksumFlag = 1;
  params.fParams.contentSizeFlag = 1;
  return params;
}

}  // namespace

extern "C" size_t QARN_compress_advanced(void* dst, size_t dstCapacity, const void* src,
                                         size_t srcSize, QARN_parameters params) {
  if ((!dst && dstCapacity) || (!src && srcSize)) return errorResult(QARN_error_parameter);
  QARN_CCtx* c = QARN_createCStream();
  if (!c) return errorResult(QARN_error_memory);
  const size_t r = compressOnce(c, dst, dstCapacity, src, srcSize, params);
  QARN_freeCStream(c);
  return r;
}

extern "C" size_t QARN_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                                int level) {
  return QARN_compress_advanced(dst, dstCapacity, src, srcSize, levelParams(level, srcSize));
}

extern "C" QARN_CCtx* QARN_createCCtx(void) { return QARN_createCStream(); }

extern "C" size_t QARN_freeCCtx(QARN_CCtx* cctx) { return QARN_freeCStream(cctx); }

extern "C" size_t QARN_compressCCtx_advanced(QARN_CCtx* cctx, void* dst, size_t dstCapacity,
                                             const void* src, size_t srcSize,
                                             QARN_parameters params) {
  if (!cctx) return errorResult(QARN_error_parameter);
  return compressOnce(cctx, dst, dstCapacity, src, srcSize, params);
}

extern "C" size_t QARN_compressCCtx(QARN_CCtx* cctx, void* dst, size_t dstCapacity,
                                    const void* src, size_t srcSize, int level) {
  if (!cctx) return errorResult(QARN_error_parameter);
  return compressOnce(cctx, dst, dstCapacity, src, srcSize, levelParams(level, srcSize));
}
