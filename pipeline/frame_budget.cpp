// frame_budget.cpp - what a frame costs while in flight, and the budget.
//
// The stream's history is the decoder's largest: the window plus
// max(window, 256 KiB), grown only as data is decoded, so charging it in full
// is the worst case, never an average. The output queue of a recorded frame
// holds the pieces of a whole frame of the size mulvex writes for that
// window (four windows), at most 256 Buffers: a job whose frame decodes to
// more waits for the writer, and a job of an ordinary frame never does.
#include "pipeline/frame_budget.h"

#include <algorithm>

#include "qarn/qarn.h"

namespace mulvex {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBudgetPerSlot = 64 * kMiB;
// The decoder's tables, its block buffer and what a stream holds besides
// its history.
constexpr uint64_t kStreamTables = 1 * kMiB;
// Window logs the decoder accepts.
constexpr unsigned kWindowLogMin = 10;
constexpr unsigned kWindowLogMax = 27;
// Frames with larger windows decode with a stream of their own, so that no
// pooled stream keeps more history than a frame at the default window
// limit needs.
constexpr unsigned kPooledWindowLogMax = 23;
constexpr size_t kOutputBoundMax = 256;
constexpr size_t kOutputSlack = 16;
// Both queues of a job that runs alone or serially.
constexpr size_t kSerialBound = 64;

constexpr uint32_t kFrameMagic = 0xB54E5251u;
constexpr uint8_t kDescriptorReserved = 0x80;

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The window log a complete frame head declares, or 0 when the bytes are
// not the head of a Qarn frame the decoder would decode.
unsigned declaredWindowLog(const uint8_t* head, size_t size) {
  if (size < kFrameHeadPeek || load32(head) != kFrameMagic) return 0;
  if ((head[4] & kDescriptorReserved) != 0) return 0;
  const unsigned windowLog = kWindowLogMin + (head[4] & 31u);
  return windowLog <= kWindowLogMax ? windowLog : 0;
}

// What a run holds besides its frames in flight (code, the runtime, thread
// stacks, the log), taken from a memory limit before it is shared out.
constexpr uint64_t kProcessOwn = 4 * kMiB;
// A compression stream's block buffers, sequence store and checksum state.
constexpr uint64_t kCompressionBlockState = 2 * kMiB;
// The price tables and match lists of the optimal parsers.
constexpr uint64_t kOptimalParserState = 2 * kMiB;

// `budget`, lowered to what memoryLimit (0: none) leaves for frames. A
// limit below the process's own needs leaves room for one frame at a time.
uint64_t withinLimit(uint64_t budget, uint64_t memoryLimit) {
  if (memoryLimit == 0) return budget;
  const uint64_t forFrames =
      memoryLimit > 2 * kProcessOwn ? memoryLimit - kProcessOwn : memoryLimit / 2;
  return std::max<uint64_t>(1, std::min(budget, forFrames));
}

uint64_t streamBytes(unsigned windowLog) {
  const uint64_t window = windowLog == 0 ? 0 : uint64_t{1} << windowLog;
  return window + std::max<uint64_t>(window, 256 * 1024) + kStreamTables;
}

}  // namespace

uint64_t decompressionBudget(uint32_t threadCount, uint64_t memoryLimit) {
  return withinLimit((uint64_t{threadCount} + 2) * kBudgetPerSlot, memoryLimit);
}

uint64_t compressionFrameCost(const QARN_compressionParameters& parameters, size_t expected) {
  const uint64_t input = uint64_t{expected} + 1;
  const uint64_t output = QARN_compressBound(expected);
  // The window grows to what the frame needs, up to the level's window.
  const uint64_t window = std::min<uint64_t>(uint64_t{1} << parameters.windowLog, input);
  const uint64_t tables =
      (uint64_t{4} << parameters.hashLog) +
      (parameters.strategy == QARN_fast ? 0 : uint64_t{4} << parameters.chainLog);
  const uint64_t parser = parameters.strategy >= QARN_btopt ? kOptimalParserState : 0;
  return input + output + window + tables + parser + kCompressionBlockState;
}

uint64_t compressionBudget(uint32_t threadCount, uint64_t memoryLimit, uint64_t fullFrameCost) {
  return withinLimit((uint64_t{threadCount} + 3) * fullFrameCost, memoryLimit);
}

FrameCost recordedFrameCost(const uint8_t* head, size_t size, uint32_t recordedSize,
                            uint64_t limit) {
  const unsigned windowLog = declaredWindowLog(head, size);
  const uint64_t outSize = QARN_DStreamOutSize();
  FrameCost cost;
  // A span whose first bytes are no frame is refused by the decoder at once;
  // any frame after them would need the smallest window.
  cost.windowLogLimit = windowLog == 0 ? kWindowLogMin : windowLog;
  cost.ownStream = windowLog > kPooledWindowLogMax;
  // A frame's decoding calls end at its input pieces as well as at full
  // Buffers, so a whole frame takes up to about twice its full Buffers.
  const uint64_t frameBuffers = (uint64_t{4} << cost.windowLogLimit) / outSize;
  cost.outputBound =
      static_cast<size_t>(std::min<uint64_t>(2 * frameBuffers + kOutputSlack, kOutputBoundMax));
  const uint64_t fixed = streamBytes(windowLog) + cost.outputBound * outSize;
  cost.charge = fixed + recordedSize;
  if (cost.charge > limit) {
    // Alone: its input waits in a bounded queue instead of being read ahead.
    cost.inputBound = kSerialBound;
    cost.charge = fixed + kSerialBound * QARN_DStreamInSize();
  }
  return cost;
}

FrameCost serialCost() {
  FrameCost cost;
  cost.inputBound = kSerialBound;
  cost.outputBound = kSerialBound;
  cost.windowLogLimit = 0;
  cost.ownStream = true;
  cost.charge = streamBytes(kWindowLogMax) + kSerialBound * QARN_DStreamOutSize() +
                kSerialBound * QARN_DStreamInSize();
  return cost;
}

void FrameBudget::acquire(uint64_t charge) {
  std::unique_lock lock(mutex);
  while (held != 0 && held + charge > limit_) released.wait(lock);
  held += charge;
}

uint64_t laterWindowCharge(unsigned fromLog, unsigned toLog) {
  return toLog > fromLog ? streamBytes(toLog) - streamBytes(fromLog) : 0;
}

bool windowNeedsOwnStream(unsigned windowLog) { return windowLog > kPooledWindowLogMax; }

void FrameBudget::acquireInTurn(uint64_t charge, const std::function<bool()>& inTurn) {
  std::unique_lock lock(mutex);
  while (held + charge > limit_ && !inTurn()) released.wait(lock);
  held += charge;
}

void FrameBudget::release(uint64_t charge) {
  {
    std::lock_guard lock(mutex);
    held -= charge;
  }
  released.notify_all();
}

std::shared_ptr<BufferWorkQueue> chargedOutputQueue(const std::shared_ptr<FrameBudget>& budget,
                                                    const FrameCost& cost) {
  auto* queue = new BufferWorkQueue;
  queue->setBound(cost.outputBound);
  budget->acquire(cost.charge);
  // Should the shared pointer's own record fail to allocate, it runs the
  // deleter at once: the charge goes back and nothing stays held.
  return std::shared_ptr<BufferWorkQueue>(queue,
                                          [budget, charge = cost.charge](BufferWorkQueue* q) {
                                            delete q;
                                            budget->release(charge);
                                          });
}

bool WindowGuard::admits(const uint8_t* data, size_t size) {
  if (limit == 0 || !atFrameStart || size == 0) return true;
  const size_t take = std::min(size, kFrameHeadPeek - headLength);
  std::copy(data, data + take, head + headLength);
  headLength += take;
  if (headLength < kFrameHeadPeek) {
    // The decoder takes all of these into the header it gathers (a frame
    // header has at least 5 bytes), so the next call starts with the rest.
    // A magic number that is no Qarn frame's decides at once.
    if (headLength >= 4 && load32(head) != kFrameMagic) atFrameStart = false;
    return true;
  }
  atFrameStart = false;
  if (load32(head) != kFrameMagic) return true;
  // Reserved bits and windows the decoder refuses are its own errors.
  const unsigned windowLog = kWindowLogMin + (head[4] & 31u);
  if ((head[4] & kDescriptorReserved) != 0 || windowLog > kWindowLogMax || windowLog <= limit) {
    return true;
  }
  refused = windowLog;
  return false;
}

}  // namespace mulvex
