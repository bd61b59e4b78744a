// shared_state.cpp - the run's shared state and the four callables that
// create and free the library streams of its pools.
#include "state/shared_state.h"

#include <cstdio>

namespace mulvex {

namespace {

// Called with the pool's mutex held: the log message takes the log's mutex
// after it, which is the one lock order of the system.
QARN_CCtx_s* createCompressionStream(LogWriter& log, const QARN_parameters& parameters) {
  log.write(4, "%s\n", "Creating new QARN_CStream");
  QARN_CStream* stream = QARN_createCStream();
  if (stream == nullptr) return nullptr;
  size_t result = QARN_initCStream_advanced(stream, nullptr, 0, parameters, 0);
  if (QARN_isError(result)) {
    QARN_freeCStream(stream);
    return nullptr;
  }
  return stream;
}

QARN_DCtx_s* createDecompressionStream(LogWriter& log) {
  log.write(4, "%s\n", "Creating new QARN_DStream");
  QARN_DStream* stream = QARN_createDStream();
  if (stream == nullptr) return nullptr;
  size_t result = QARN_initDStream(stream);
  if (QARN_isError(result)) {
    QARN_freeDStream(stream);
    return nullptr;
  }
  return stream;
}

}  // namespace

SharedState::SharedState(const Options& options)
    : threadCount(options.threadCount),
      memoryLimit(options.memoryLimit),
      logWriter(options.logLevel, stderr) {
  if (options.decompressMode) {
    dStreams = std::make_unique<StreamPool<QARN_DCtx_s>>(
        [this] { return createDecompressionStream(logWriter); },
        [](QARN_DCtx_s* stream) { QARN_freeDStream(stream); });
  } else {
    // Derived once; the factory keeps its own copy for the whole run.
    QARN_parameters parameters = options.compressionParameters();
    cStreams = std::make_unique<StreamPool<QARN_CCtx_s>>(
        [this, parameters] { return createCompressionStream(logWriter, parameters); },
        [](QARN_CCtx_s* stream) { QARN_freeCStream(stream); });
  }
}

// Members would go in reverse order (decompression pool first); the threads
// and streams are ended in the documented order instead, before the log
// they might use.
SharedState::~SharedState() {
  producerPool.reset();
  workerPool.reset();
  cStreams.reset();
  dStreams.reset();
}

}  // namespace mulvex
