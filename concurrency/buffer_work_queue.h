// buffer_work_queue.h - the queue that carries one frame's bytes from one
// thread to another, with a running total of the bytes it holds.
//
// Every frame has two: an input queue (filled by the producer, drained by the
// frame's job) and an output queue (filled by the job, drained by the
// writer). The total lets the writer learn a finished frame's compressed size
// before it writes a byte of it: the job pushes everything and then finishes;
// the writer calls awaitFinish(), reads byteCount() and only then pops. That
// reading is exact because every push raises the total before it enqueues.
//
// Always created by std::make_shared<BufferWorkQueue>() (object and counts in
// one allocation) and shared by its holders; never copied or moved.
#ifndef MULVEX_CONCURRENCY_BUFFER_WORK_QUEUE_H
#define MULVEX_CONCURRENCY_BUFFER_WORK_QUEUE_H

#include <atomic>
#include <cstddef>

#include "concurrency/buffer.h"
#include "concurrency/work_queue.h"

namespace mulvex {

class BufferWorkQueue {
 public:
  // Empty, open, unbounded, total 0.
  BufferWorkQueue() = default;

  // Any thread. Adds the size to the total, then pushes as WorkQueue::push
  // (waits while full; dropped once finished, the total then stays raised:
  // nobody reads it after the consumer stopped). Empty Buffers are delivered
  // like any other.
  void push(Buffer buffer) {
    bytes.fetch_add(buffer.size());
    queue.push(std::move(buffer));
  }

  // Any thread. As WorkQueue::pop; on success subtracts the popped size from
  // the total, after the inner pop has released its mutex.
  bool pop(Buffer& slot) {
    if (!queue.pop(slot)) return false;
    bytes.fetch_sub(slot.size());
    return true;
  }

  void finish() { queue.finish(); }
  void awaitFinish() { queue.awaitFinish(); }

  // The bound counts Buffers, not bytes; 0 is unbounded.
  void setBound(size_t bound) { queue.setBound(bound); }

  // Bytes pushed minus bytes popped. Exact only while nobody pushes or pops.
  size_t byteCount() const { return bytes.load(); }

  // Any thread. Marks the frame this queue carries as failed with a static
  // message (the first mark stays), so that its consumer reports the
  // failure once it has taken everything pushed before it: the output then
  // holds every frame before a bad one, whatever the timing. Set it before
  // finish(); after pop() returned false, failure() shows it.
  void fail(const char* message) {
    const char* none = nullptr;
    failureMessage.compare_exchange_strong(none, message);
  }

  // Any thread. The first message given to fail(), or null.
  const char* failure() const { return failureMessage.load(); }

 private:
  WorkQueue<Buffer> queue;       // unbounded unless setBound is called
  std::atomic<size_t> bytes{0};  // never touched under the queue's mutex
  std::atomic<const char*> failureMessage{nullptr};
};

}  // namespace mulvex

#endif
