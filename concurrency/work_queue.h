// work_queue.h - the blocking first-in, first-out queue through which threads
// hand items to one another.
//
// Producers push, consumers pop; a pop waits while the queue is empty and
// open, a push waits while the queue is open and full (only when a bound is
// set). finish() is the end mark: consumers drain what is left and then learn
// that nothing more will come, blocked pushers give up, and awaitFinish()
// returns. Items are moved in and out, never copied.
//
// Every field is guarded by `mutex`; every wait is in a loop that tests its
// condition again, so spurious wake-ups are harmless; every wake-up is sent
// after the mutex has been released, so a woken thread does not at once block
// on the mutex its waker still holds.
#ifndef MULVEX_CONCURRENCY_WORK_QUEUE_H
#define MULVEX_CONCURRENCY_WORK_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace mulvex {

template <class T>
class WorkQueue {
 public:
  // An open, empty queue. A bound of 0 means the queue is never full.
  explicit WorkQueue(size_t bound = 0) : bound(bound) {}

  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Any thread. Appends the item at the back, waiting while the queue is open
  // and full. On a finished queue the item is not taken: it stays in the
  // parameter and dies with it. The caller does not learn which happened.
  void push(T item) {
    {
      std::unique_lock lock(mutex);
      while (!finished && isFull()) spaceAvailable.wait(lock);
      if (finished) return;
      items.push_back(std::move(item));
    }
    itemAvailable.notify_one();
  }

  // Any thread. Moves the front item into `slot` and returns true, waiting
  // while the queue is empty and open. Returns false, with `slot` untouched,
  // once the queue is finished and empty. The slot's previous content is
  // released with the mutex held, so its destructor must not use this queue.
  bool pop(T& slot) {
    {
      std::unique_lock lock(mutex);
      while (items.empty()) {
        if (finished) return false;
        itemAvailable.wait(lock);
      }
      slot = std::move(items.front());
      items.pop_front();
    }
    spaceAvailable.notify_one();
    return true;
  }

  // Any thread, usually the producing side after its last push. Marks the
  // queue finished for good and releases every waiter of every kind. A second
  // call changes nothing but wakes the waiters again.
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    itemAvailable.notify_all();
    spaceAvailable.notify_all();
    finishedSignal.notify_all();
  }

  // Any thread. Returns once the queue is finished, whether or not items are
  // still queued: it does not wait for the queue to drain.
  void awaitFinish() {
    std::unique_lock lock(mutex);
    while (!finished) finishedSignal.wait(lock);
  }

  // Any thread. Changes the bound (0: unbounded) and lets every blocked pusher
  // test fullness again. A bound below the current count removes nothing.
  void setBound(size_t newBound) {
    {
      std::lock_guard lock(mutex);
      bound = newBound;
    }
    spaceAvailable.notify_all();
  }

 private:
  // Needs `mutex` held.
  bool isFull() const { return bound != 0 && items.size() >= bound; }

  std::mutex mutex;                        // guards every field below
  std::condition_variable itemAvailable;   // pop waits here
  std::condition_variable spaceAvailable;  // push waits here
  std::condition_variable finishedSignal;  // awaitFinish waits here
  std::deque<T> items;                     // enter at the back, leave at the front
  bool finished = false;                   // set by finish(), never cleared
  size_t bound;                            // 0: never full
};

}  // namespace mulvex

#endif
