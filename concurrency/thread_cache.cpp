// thread_cache.cpp - parked threads and the leases that hand them tasks.
//
// Each thread has a slot with its own mutex. A task is numbered (its
// ticket) when it is handed over; the thread, once the task has returned
// and its callable is destroyed, first parks itself in `idle` and then
// records the ticket as finished. Parking first lets the next run() reuse
// the thread at once (a driver that starts the next input right after the
// last lease returned finds it parked); the ticket keeps a lease from
// mistaking the end of an earlier task for the end of its own.
//
// Lock order: the cache's mutex and a slot's mutex are never held together,
// except that run() creates a thread under the cache's mutex, which the new
// thread does not need before its first task has returned.
#include "concurrency/thread_cache.h"

#include <cstdint>

#include "concurrency/thread_start.h"

namespace mulvex {

struct ThreadCache::Slot {
  ThreadCache* cache = nullptr;
  pthread_t thread{};
  std::mutex mutex;                  // guards every field below
  std::condition_variable wake;      // a task was given, or stop
  std::condition_variable ended;     // a task has finished
  std::function<void()> task;        // the task to run next, if hasTask
  bool hasTask = false;
  bool stop = false;
  uint64_t issued = 0;    // ticket of the last task handed over
  uint64_t finished = 0;  // ticket of the last task that has ended
};

void ThreadCache::Lease::wait() {
  if (slot == nullptr) return;
  {
    std::unique_lock lock(slot->mutex);
    while (slot->finished < ticket) slot->ended.wait(lock);
  }
  slot = nullptr;
}

ThreadCache::ThreadCache() = default;

ThreadCache::~ThreadCache() {
  for (const std::unique_ptr<Slot>& slot : slots) {
    {
      std::lock_guard lock(slot->mutex);
      slot->stop = true;
    }
    slot->wake.notify_one();
  }
  for (const std::unique_ptr<Slot>& slot : slots) pthread_join(slot->thread, nullptr);
}

ThreadCache::Lease ThreadCache::run(std::function<void()> task) {
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
      slot = idle.back();
      idle.pop_back();
    } else {
      // Room first, so that nothing can fail once the thread runs: giving
      // a slot back to idle never allocates either.
      slots.reserve(slots.size() + 1);
      idle.reserve(slots.size() + 1);
      auto created = std::make_unique<Slot>();
      created->cache = this;
      created->task = std::move(task);
      created->hasTask = true;
      created->issued = 1;
      created->thread = startThread(
          [](void* argument) -> void* {
            Slot* own = static_cast<Slot*>(argument);
            own->cache->serve(*own);
            return nullptr;
          },
          created.get());
      slots.push_back(std::move(created));
      return Lease(slots.back().get(), 1);
    }
  }
  uint64_t ticket = 0;
  {
    std::lock_guard lock(slot->mutex);
    slot->task = std::move(task);
    slot->hasTask = true;
    ticket = ++slot->issued;
  }
  slot->wake.notify_one();
  return Lease(slot, ticket);
}

size_t ThreadCache::threadCount() {
  std::lock_guard lock(mutex);
  return slots.size();
}

void ThreadCache::serve(Slot& slot) {
  for (;;) {
    std::function<void()> task;
    uint64_t ticket = 0;
    {
      std::unique_lock lock(slot.mutex);
      while (!slot.hasTask && !slot.stop) slot.wake.wait(lock);
      if (!slot.hasTask) return;
      task = std::move(slot.task);
      slot.task = nullptr;
      slot.hasTask = false;
      ticket = slot.issued;
    }
    task();
    task = nullptr;  // what the task captured goes before its end is told
    {
      std::lock_guard lock(mutex);
      idle.push_back(&slot);  // capacity reserved when the slot was made
    }
    {
      std::lock_guard lock(slot.mutex);
      slot.finished = ticket;
    }
    slot.ended.notify_all();
  }
}

}  // namespace mulvex
