// stream_pool.h - a pool of reusable objects (library streams) shared by the
// jobs of a run.
//
// acquire() hands out the object returned most recently (last in, first
// out) and calls the factory only when none is idle, so the pool holds as
// many objects as jobs ever used at once. Objects are handed out exactly as
// they came back: the pool neither resets nor checks them. The mutex is held
// across the factory call, which may log: lock order is pool, then log.
#ifndef MULVEX_STATE_STREAM_POOL_H
#define MULVEX_STATE_STREAM_POOL_H

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace mulvex {

template <class T>
class StreamPool {
 public:
  // Makes a new ready-to-use object, or returns null when it cannot.
  using Factory = std::function<T*()>;
  // Destroys an object for good.
  using Disposer = std::function<void(T*)>;

  // An owning handle to one object (possibly null). Destroying or resetting
  // it gives a non-null object back to its pool. Movable, not copyable.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept
        : pool(std::exchange(other.pool, nullptr)), object(std::exchange(other.object, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        reset();
        pool = std::exchange(other.pool, nullptr);
        object = std::exchange(other.object, nullptr);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

    // Takes the object out of the pool's care for good: the caller destroys
    // it (a stream whose memory grew beyond what idle ones may keep). The
    // handle is empty afterwards.
    T* detach() {
      pool = nullptr;
      return std::exchange(object, nullptr);
    }

    // Gives the object back (if any); the handle is empty afterwards.
    void reset() {
      if (object != nullptr) pool->giveBack(object);
      pool = nullptr;
      object = nullptr;
    }

   private:
    friend class StreamPool;
    Handle(StreamPool* pool, T* object) : pool(pool), object(object) {}

    StreamPool* pool = nullptr;  // where the object goes back
    T* object = nullptr;         // null when the factory failed
  };

  // No object exists until the first acquire().
  StreamPool(Factory factory, Disposer disposer)
      : factory(std::move(factory)), disposer(std::move(disposer)) {}

  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // Disposes of every idle object once, first to last. Every handle must have
  // been released before.
  ~StreamPool() {
    for (T* object : idle) disposer(object);
  }

  // Any thread. The most recently returned object, or a new one from the
  // factory when none is idle; a null from the factory is handed out as an
  // empty handle and not remembered (the next acquire tries again).
  Handle acquire() {
    std::lock_guard lock(mutex);
    if (idle.empty()) {
      // Room for every object that exists, so giving one back never
      // allocates (it happens in destructors).
      idle.reserve(idle.capacity() + 1);
      return Handle(this, factory());
    }
    T* object = idle.back();
    idle.pop_back();
    return Handle(this, object);
  }

 private:
  // Any thread, through a handle. Cannot fail: capacity was reserved when
  // the object was made.
  void giveBack(T* object) {
    std::lock_guard lock(mutex);
    idle.push_back(object);
  }

  std::mutex mutex;      // guards idle and the factory calls
  Factory factory;       // called with mutex held
  Disposer disposer;     // called at destruction only
  std::vector<T*> idle;  // returned objects, in the order of their return
};

}  // namespace mulvex

#endif
