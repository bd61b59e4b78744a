// container.cpp - the mulvex container from the library: the program's
// parameters and frame size, the room a container needs, the whole-buffer
// container, and size frames.
//
// Every frame goes through a compression stream exactly as the program's
// compress job sends it (initialised with the run's parameters, its size
// pledged, then all of its input, then the end), so the bytes are the
// program's whatever the thread count (frame_batch.cpp).
#include <algorithm>
#include <cstdint>
#include <new>

#include "qarn/common/error.h"
#include "qarn/common/mem.h"
#include "qarn/frame/frame_batch.h"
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
  const size_t frameSize = frameSizeOf(params);
  const size_t frameCount = srcSize / frameSize + 1;
  const unsigned threads =
      static_cast<unsigned>(std::min<size_t>(resolveThreadCount(nbThreads), frameCount));
  BatchWorker* workers = nullptr;
  try {
    workers = new (std::nothrow) BatchWorker[threads];
  } catch (...) {  // an array length beyond what can be allocated
  }
  if (!workers) return errorResult(QARN_error_memory);
  const size_t r =
      compressFrameBatch(params, static_cast<const uint8_t*>(src), srcSize, frameSize, frameCount,
                         static_cast<uint8_t*>(dst), dstCapacity, workers, threads);
  delete[] workers;
  return r;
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
