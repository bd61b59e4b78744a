// container.cpp - the mulvex container from the library: size frame and
// frame pairs, the frames compressed on several threads at once.
//
// Every frame goes through a compression stream exactly as the program's
// compress job sends it (initialised with the run's parameters and no
// pledged size, then all of its input, then the end), so the bytes are the
// program's whatever the thread count. The frame size follows the window
// log as the program chooses it.
//
// Threads. The calling thread and up to nbThreads - 1 helpers take frames
// in order from one atomic counter; each compresses its frame into a buffer
// of its own and then waits for its turn to copy it, behind its size frame,
// to the end of dst. The frame whose turn it is is always held by a thread
// that waits for nobody, so the waits end, and at most one frame per thread
// is in flight: the memory is one stream and one frame bound per thread.
// The first failure stops every thread at its next frame.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/qarn.h"

using namespace qarn;

namespace {

// The program's window limit without --ultra, and the highest level it
// accepts without that option.
constexpr unsigned kProgramWindowLogLimit = 23;
constexpr int kPlainLevelMax = 19;

constexpr uint32_t kSizeFramePayload = 4;

bool windowLogValid(const QARN_parameters& params) {
  return params.cParams.windowLog >= QARN_WINDOWLOG_MIN &&
         params.cParams.windowLog <= QARN_WINDOWLOG_MAX;
}

size_t frameSizeOf(const QARN_parameters& params) {
  return size_t{1} << (params.cParams.windowLog + 2);
}

// Compresses src[0, size) as one frame into out[0, capacity), which holds
// QARN_compressBound(size). Returns the frame's length or an error code.
size_t compressFrame(QARN_CStream* stream, const QARN_parameters& params, const uint8_t* src,
                     size_t size, uint8_t* out, size_t capacity) {
  // Started without a size and then pledged, as the program's jobs do, so
  // that the bytes are the same (an empty frame records its size too).
  size_t r = QARN_initCStream_advanced(stream, nullptr, 0, params, 0);
  if (!isError(r) && params.fParams.contentSizeFlag) r = QARN_CCtx_setPledgedSrcSize(stream, size);
  if (isError(r)) return r;
  StreamInput in{src, size, 0};
  StreamOutput o{out, capacity, 0};
  while (in.pos < in.size) {
    const size_t before = in.pos + o.pos;
    r = QARN_compressStream(stream, &o, &in);
    if (isError(r)) return r;
    if (in.pos + o.pos == before) return errorResult(QARN_error_generic);
  }
  do {
    const size_t before = o.pos;
    r = QARN_endStream(stream, &o);
    if (isError(r)) return r;
    if (r != 0 && o.pos == before) return errorResult(QARN_error_generic);
  } while (r != 0);
  return o.pos;
}

struct Run {
  QARN_parameters params;
  const uint8_t* src;
  size_t srcSize;
  size_t frameSize;
  size_t frameCount;
  uint8_t* dst;
  size_t dstCapacity;

  std::atomic<size_t> nextFrame{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable turn;
  size_t committed = 0;  // frames copied to dst, under mutex
  size_t written = 0;    // bytes of dst used, under mutex
  size_t error = 0;      // the first failure, under mutex

  void fail(size_t result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (error == 0) error = result;
      failed.store(true, std::memory_order_relaxed);
    }
    turn.notify_all();
  }

  // Copies frame `index` (its compressed bytes in frame[0, length)) behind
  // the frames before it. False when the run has failed.
  bool commit(size_t index, const uint8_t* frame, size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    turn.wait(lock, [&] { return committed == index || failed.load(std::memory_order_relaxed); });
    if (failed.load(std::memory_order_relaxed)) return false;
    if (length > UINT32_MAX) {
      if (error == 0) error = errorResult(QARN_error_srcTooLarge);
    } else if (dstCapacity - written < QARN_SIZEFRAME_SIZE + length) {
      if (error == 0) error = errorResult(QARN_error_dstTooSmall);
    }
    if (error != 0) {
      failed.store(true, std::memory_order_relaxed);
      lock.unlock();
      turn.notify_all();
      return false;
    }
    QARN_writeSizeFrame(dst + written, length);
    if (length) std::memcpy(dst + written + QARN_SIZEFRAME_SIZE, frame, length);
    written += QARN_SIZEFRAME_SIZE + length;
    ++committed;
    lock.unlock();
    turn.notify_all();
    return true;
  }

  // One thread's share: frames taken in order until none is left.
  void work() noexcept {
    QARN_CStream* stream = QARN_createCStream();
    const size_t capacity = QARN_compressBound(std::min(frameSize, srcSize));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(capacity));
    if (!stream || !out) {
      fail(errorResult(QARN_error_memory));
    } else {
      while (!failed.load(std::memory_order_relaxed)) {
        const size_t index = nextFrame.fetch_add(1, std::memory_order_relaxed);
        if (index >= frameCount) break;
        const size_t offset = index * frameSize;
        const size_t length = std::min(frameSize, srcSize - offset);
        const size_t r = compressFrame(stream, params, src + offset, length, out, capacity);
        if (isError(r)) {
          fail(r);
          break;
        }
        if (!commit(index, out, r)) break;
      }
    }
    std::free(out);
    QARN_freeCStream(stream);
  }
};

unsigned resolveThreads(unsigned nbThreads, size_t frameCount) {
  unsigned threads = nbThreads != 0 ? nbThreads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  return static_cast<unsigned>(std::min<size_t>(threads, frameCount));
}

}  // namespace

extern "C" QARN_parameters QARN_getContainerParams(int level) {
  const int clamped = std::min(std::max(level, QARN_minCLevel()), QARN_maxCLevel());
  QARN_parameters params = QARN_getParams(clamped, 0, 0);
  params.fParams.contentSizeFlag = 1;  // every frame records its size
  params.fParams.checksumFlag = 1;
  if (clamped <= kPlainLevelMax && params.cParams.windowLog > kProgramWindowLogLimit) {
    params.cParams.windowLog = kProgramWindowLogLimit;
    params.cParams = QARN_adjustCParams(params.cParams, 0, 0);
  }
  return params;
}

extern "C" size_t QARN_containerFrameSize(QARN_parameters params) {
  if (!windowLogValid(params)) return errorResult(QARN_error_parameter);
  return frameSizeOf(params);
}

extern "C" size_t QARN_containerBound(size_t srcSize, QARN_parameters params) {
  if (!windowLogValid(params)) return errorResult(QARN_error_parameter);
  // The limit of QARN_compressBound, for the whole input as for a frame.
  if (isError(QARN_compressBound(srcSize))) return errorResult(QARN_error_srcTooLarge);
  const size_t frameSize = frameSizeOf(params);
  const size_t full = srcSize / frameSize;
  const size_t fullBound = QARN_compressBound(frameSize);
  const size_t restBound = QARN_compressBound(srcSize % frameSize);
  if (isError(fullBound) || isError(restBound)) return errorResult(QARN_error_srcTooLarge);
  const size_t pair = QARN_SIZEFRAME_SIZE + fullBound;
  const size_t last = QARN_SIZEFRAME_SIZE + restBound;
  if (full > (errorResult(QARN_error_maxCode) - last) / pair) {
    return errorResult(QARN_error_srcTooLarge);
  }
  return full * pair + last;
}

extern "C" size_t QARN_compressContainer_advanced(void* dst, size_t dstCapacity, const void* src,
                                                  size_t srcSize, QARN_parameters params,
                                                  unsigned nbThreads) {
  if ((!dst && dstCapacity) || (!src && srcSize)) return errorResult(QARN_error_parameter);
  if (!windowLogValid(params)) return errorResult(QARN_error_parameter);
  static const uint8_t kNothing[1] = {0};
  Run run;
  run.params = params;
  run.src = srcSize ? static_cast<const uint8_t*>(src) : kNothing;
  run.srcSize = srcSize;
  run.frameSize = frameSizeOf(params);
  run.frameCount = srcSize / run.frameSize + 1;
  run.dst = static_cast<uint8_t*>(dst);
  run.dstCapacity = dstCapacity;

  const unsigned threads = resolveThreads(nbThreads, run.frameCount);
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([&run] { run.work(); });
  } catch (...) {
    // Fewer helpers than asked for (no memory, no thread): those that
    // started and the calling thread do all frames.
  }
  run.work();
  for (std::thread& helper : helpers) helper.join();
  return run.error != 0 ? run.error : run.written;
}

extern "C" size_t QARN_compressContainer(void* dst, size_t dstCapacity, const void* src,
                                         size_t srcSize, int level, unsigned nbThreads) {
  return QARN_compressContainer_advanced(dst, dstCapacity, src, srcSize,
                                         QARN_getContainerParams(level), nbThreads);
}

extern "C" size_t QARN_readSizeFrame(const void* src, size_t srcSize) {
  if (!src || srcSize < QARN_SIZEFRAME_SIZE) return errorResult(QARN_error_prefixUnknown);
  const uint8_t* p = static_cast<const uint8_t*>(src);
  if (load32(p) != QARN_SIZEFRAME_MAGIC || load32(p + 4) != kSizeFramePayload) {
    return errorResult(QARN_error_prefixUnknown);
  }
  return load32(p + 8);
}

extern "C" size_t QARN_writeSizeFrame(void* dst, size_t frameSize) {
  if (!dst || frameSize > UINT32_MAX) return errorResult(QARN_error_parameter);
  uint8_t* p = static_cast<uint8_t*>(dst);
  store32(p, QARN_SIZEFRAME_MAGIC);
  store32(p + 4, kSizeFramePayload);
  store32(p + 8, static_cast<uint32_t>(frameSize));
  return QARN_SIZEFRAME_SIZE;
}
