// frame_batch.cpp - container frames compressed on several threads at once.
//
// Every frame goes through a compression stream exactly as the program's
// compress job sends it (initialised with the run's parameters, its size
// pledged when the parameters record sizes, then all of its input, then the
// end), so the bytes are the program's whatever the thread count. The frame size follows the window
// log as the program chooses it.
//
// Threads. The calling thread and up to nbThreads - 1 helpers take frames
// in order from one atomic counter; each compresses its frame into a buffer
// of its own and then waits for its turn to copy it, behind its size frame,
// to the end of dst. The frame whose turn it is is always held by a thread
// that waits for nobody, so the waits end, and at most one frame per thread
// is in flight: the memory is one stream and one frame bound per thread.
// The first failure stops every thread at its next frame.
#include "qarn/frame/frame_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qarn/common/error.h"

namespace qarn {
namespace {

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

// One batch: frames of src[0, srcSize), frame i holding
// min(frameSize, srcSize - i * frameSize) bytes, written as pairs to dst.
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
  void work(BatchWorker& worker) noexcept {
    if (!worker.ready(std::min(frameSize, srcSize))) {
      fail(errorResult(QARN_error_memory));
      return;
    }
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t index = nextFrame.fetch_add(1, std::memory_order_relaxed);
      if (index >= frameCount) break;
      const size_t offset = index * frameSize;
      const size_t length = std::min(frameSize, srcSize - offset);
      const size_t r =
          compressFrame(worker.stream, params, src + offset, length, worker.out, worker.capacity);
      if (isError(r)) {
        fail(r);
        break;
      }
      if (!commit(index, worker.out, r)) break;
    }
  }
};

}  // namespace

BatchWorker::~BatchWorker() {
  QARN_freeCStream(stream);
  std::free(out);
}

bool BatchWorker::ready(size_t frameBytes) {
  if (!stream) stream = QARN_createCStream();
  const size_t need = QARN_compressBound(frameBytes);
  if (capacity < need) {
    std::free(out);
    out = static_cast<uint8_t*>(std::malloc(need));
    capacity = out ? need : 0;
  }
  return stream && out;
}

size_t compressFrameBatch(const QARN_parameters& params, const uint8_t* src, size_t srcSize,
                          size_t frameSize, size_t frameCount, uint8_t* dst, size_t dstCapacity,
                          BatchWorker* workers, unsigned threads) {
  static const uint8_t kNothing[1] = {0};
  Run run;
  run.params = params;
  run.src = srcSize ? src : kNothing;
  run.srcSize = srcSize;
  run.frameSize = frameSize;
  run.frameCount = frameCount;
  run.dst = dst;
  run.dstCapacity = dstCapacity;
  threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), frameCount));
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) {
      BatchWorker* worker = &workers[t];
      helpers.emplace_back([&run, worker] { run.work(*worker); });
    }
  } catch (...) {
    // Fewer helpers than asked for (no memory, no thread): those that
    // started and the calling thread do all frames.
  }
  run.work(workers[0]);
  for (std::thread& helper : helpers) helper.join();
  return run.error != 0 ? run.error : run.written;
}

unsigned resolveThreadCount(unsigned nbThreads) {
  const unsigned threads = nbThreads != 0 ? nbThreads : std::thread::hardware_concurrency();
  return threads == 0 ? 1 : threads;
}

}  // namespace qarn
