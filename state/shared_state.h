// shared_state.h - the one object of a run that all threads share: the log,
// the first-error slot, the pool of library streams for the run's
// direction, and the run's two thread pools.
//
// Built once by processInputs before the first input and destroyed after the
// last, so library streams are reused across all frames of all inputs. Not
// locked itself: its members are safe for concurrent use and the pool
// pointers do not change between construction and destruction. Jobs and the
// pools' factories hold its address, so it is neither copied nor moved.
#ifndef MULVEX_STATE_SHARED_STATE_H
#define MULVEX_STATE_SHARED_STATE_H

#include <memory>

#include "cli/options.h"
#include "concurrency/thread_pool.h"
#include "qarn/qarn.h"
#include "state/error_slot.h"
#include "state/log_writer.h"
#include "state/progress_counters.h"
#include "state/stream_pool.h"

namespace mulvex {

class SharedState {
 public:
  // The main thread. Log with options.logLevel on standard error, an empty
  // slot, and exactly one pool: dStreams when decompressing (also in test
  // mode), otherwise cStreams with the compression parameters derived once
  // here. Streams are created lazily; each creation logs at level 4.
  explicit SharedState(const Options& options);

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // The main thread, after every job has ended and released its handle.
  // Joins the thread pools (idle by then), then destroys the compression
  // pool, then the decompression pool (each frees its idle streams), then
  // the slot and the log.
  ~SharedState();

  const uint32_t threadCount;  // the run's workers per input (options.threadCount)
  const uint64_t memoryLimit;  // bytes the run may hold (options.memoryLimit); 0: no limit
  LogWriter logWriter;
  ErrorSlot errors;
  ProgressCounters progress;  // what the current input's jobs have done so far
  std::unique_ptr<StreamPool<QARN_CCtx_s>> cStreams;  // null when decompressing
  std::unique_ptr<StreamPool<QARN_DCtx_s>> dStreams;  // null when compressing
  // The run's threads, kept from one input to the next and made by the
  // driver at its first input (null until then): up to threadCount
  // workers started on demand, and the one producer thread. Only the
  // thread that drives the inputs creates them or waits for them to be
  // idle; between inputs no job of either is left.
  std::unique_ptr<ThreadPool> workerPool;
  std::unique_ptr<ThreadPool> producerPool;
};

}  // namespace mulvex

#endif
