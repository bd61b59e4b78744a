// frame_budget.h - the memory bound of a run: what each frame in flight may
// cost, compressing and decompressing, the budget the frames in flight
// share (which a memory limit lowers), and the guard that keeps a
// decompression job within what it was charged for.
//
// A frame's cost is its compressed bytes (its input queue), its decoding
// stream (a history of at most its window plus max(window, 256 KiB), plus
// about 1 MiB of tables and buffers) and its bounded output queue. The
// producer starts a frame's job only once that cost fits beside the costs of
// the frames still in flight; a frame in flight gives its cost back when its
// job has ended and the writer has taken all of its output. A single frame
// costlier than the whole budget still runs, alone: the producer waits until
// nothing else is in flight, and its input queue is then bounded too.
#ifndef MULVEX_PIPELINE_FRAME_BUDGET_H
#define MULVEX_PIPELINE_FRAME_BUDGET_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "concurrency/buffer_work_queue.h"
#include "qarn/qarn.h"

namespace mulvex {

// Bytes of the frame's start that recordedFrameCost reads: the magic number
// and the descriptor, which holds the window.
constexpr size_t kFrameHeadPeek = 5;

// The budget of a decompression run with threadCount workers: (threadCount
// + 2) x 64 MiB, room for every frame the pipeline keeps in flight at the
// default window; with a memory limit (bytes, 0 for none) no more than what
// the limit leaves beside the process's own needs. Whatever the limit, a
// frame costlier than the budget still runs, alone.
uint64_t decompressionBudget(uint32_t threadCount, uint64_t memoryLimit = 0);

// What one compression frame holds while it is in flight, from the moment
// its input is read until the writer has written it: its input array
// (expected bytes and one more), its output array (QARN_compressBound of
// them) and a compression stream of the run's parameters (its window,
// grown to the frame, its match tables and its block buffers). Pure.
uint64_t compressionFrameCost(const QARN_compressionParameters& parameters, size_t expected);

// The budget of a compression run: the frames the pipeline keeps in flight
// (threadCount + 3, each costing fullFrameCost: the one the writer holds,
// threadCount + 1 in frameQueues and the one being read) or, with a memory
// limit
// (bytes, 0 for none), what the limit leaves beside the process's own needs
// when that is less. A frame costlier than the budget still runs, alone.
uint64_t compressionBudget(uint32_t threadCount, uint64_t memoryLimit, uint64_t fullFrameCost);

// What one job is charged and how its queues and stream are set up.
struct FrameCost {
  uint64_t charge = 0;          // bytes held against the budget while in flight
  size_t inputBound = 0;        // Buffers in its input queue at most; 0 unbounded
  size_t outputBound = 0;       // Buffers in its output queue at most
  unsigned windowLogLimit = 0;  // largest window log its frames may declare; 0 any
  bool ownStream = false;       // a stream of its own, freed at its end, not a pooled one
};

// The cost of a recorded frame of recordedSize bytes that starts with
// head[0, size) (up to kFrameHeadPeek bytes), under a budget of `limit`.
// Bytes that are no Qarn frame header cost no history: the decoder refuses
// them at once. Pure.
FrameCost recordedFrameCost(const uint8_t* head, size_t size, uint32_t recordedSize,
                            uint64_t limit);

// The cost of the serial fallback's job, whose frames may declare any
// window the decoder accepts: both queues bounded, a stream of its own.
FrameCost serialCost();

// What more a job charged for windows up to fromLog costs when a later
// frame of its span declares toLog (above fromLog): the larger stream. Pure.
uint64_t laterWindowCharge(unsigned fromLog, unsigned toLog);

// Whether a stream that decodes a window of this log is freed at its job's
// end instead of going back to the pool.
bool windowNeedsOwnStream(unsigned windowLog);

// The shared budget. Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(uint64_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  uint64_t limit() const { return limit_; }

  // The producer thread. Waits until `charge` fits beside what is held, or
  // nothing is held, then holds it.
  void acquire(uint64_t charge);

  // Any thread. Gives back a charge taken by acquire or acquireInTurn.
  void release(uint64_t charge);

  // A job's thread, for a later frame of its span. Waits until `charge`
  // fits beside what is held, or until inTurn() is true (called under the
  // budget's lock, again after every release), then holds it. inTurn()
  // says that every frame before the job's own is written: frames behind it
  // cannot give their charges back before it ends, so it then goes ahead
  // beyond the limit rather than wait for them.
  void acquireInTurn(uint64_t charge, const std::function<bool()>& inTurn);

 private:
  const uint64_t limit_;
  std::mutex mutex;
  std::condition_variable released;  // acquire waits here
  uint64_t held = 0;                 // guarded by mutex
};

// A new output queue bounded to cost.outputBound, with cost.charge held on
// `budget` (waiting as FrameBudget::acquire does). The charge goes back when
// the queue is destroyed, that is when the job and the writer have both let
// go of it: a job must not keep its reference after it ends. The producer
// thread. Throws std::bad_alloc with nothing held.
std::shared_ptr<BufferWorkQueue> chargedOutputQueue(const std::shared_ptr<FrameBudget>& budget,
                                                    const FrameCost& cost);

// Watches the frames one job decodes, so that a recorded span holding
// further frames cannot declare a larger window than the one its job was
// charged for. Used on the job's worker thread only.
class WindowGuard {
 public:
  // 0 admits any window.
  explicit WindowGuard(unsigned windowLogLimit) : limit(windowLogLimit) {}

  // Before each decoding call, with the unconsumed input the call gets.
  // False when the frame starting there declares a window log above the
  // limit; it then must not be decoded.
  bool admits(const uint8_t* data, size_t size);

  // After admits() returned false: the window log that frame declares.
  unsigned refusedWindowLog() const { return refused; }

  // Admits windows up to windowLog from now on, the frame just refused
  // included (a later frame of the span that has been charged for).
  void raise(unsigned windowLog) {
    if (windowLog > limit) limit = windowLog;
  }

  // After a decoding call that ended a frame: the next bytes start one.
  void frameEnded() {
    atFrameStart = true;
    headLength = 0;
  }

 private:
  unsigned limit;
  unsigned refused = 0;
  bool atFrameStart = true;
  uint8_t head[kFrameHeadPeek] = {};
  size_t headLength = 0;
};

}  // namespace mulvex

#endif
