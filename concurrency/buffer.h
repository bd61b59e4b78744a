// buffer.h - byte views onto shared heap arrays, the unit in which data
// moves between threads.
//
// A producer allocates one array and cuts it into pieces from the front
// without copying: every piece is a Buffer that shares ownership of the whole
// array, so the array lives until the last piece is gone, on whatever thread
// that happens. The reference count is atomic; the bytes themselves are
// written only before a piece is split off and handed on.
//
// Counts larger than the current size are programming faults: the operation
// throws std::out_of_range("index out of range") and changes nothing.
#ifndef MULVEX_CONCURRENCY_BUFFER_H
#define MULVEX_CONCURRENCY_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace mulvex {

// Throws std::out_of_range("index out of range"). Kept out of line so the
// inline checks below stay small.
[[noreturn]] void throwIndexOutOfRange();

// A plain, non-owning view of the bytes [begin, end).
struct ByteSpan {
  uint8_t* begin = nullptr;  // first byte
  uint8_t* end = nullptr;    // one past the last byte; never before begin

  size_t size() const { return static_cast<size_t>(end - begin); }
  bool empty() const { return begin == end; }

  // Moves begin forward by n; n above size() throws (see above).
  void dropFront(size_t n) {
    if (n > size()) throwIndexOutOfRange();
    begin += n;
  }
};

// A value type: copies share the array, moves transfer the reference. One
// Buffer object is used by one thread at a time; Buffers sharing an array may
// live on different threads.
class Buffer {
 public:
  // No storage, empty view: the usual target slot of a pop.
  Buffer() = default;

  // A fresh array of `size` bytes, contents not initialised, fully viewed.
  // Allocation failure propagates (std::bad_alloc).
  explicit Buffer(size_t size);

  // As Buffer(size), for an array that is about to be filled: from 2 MiB on
  // it starts on a 2 MiB boundary and the system is asked to back it with
  // large pages, so writing megabytes of fresh memory costs a few page
  // faults instead of one per 4 KiB. Only for arrays that will be filled:
  // a large page left mostly empty costs more than the small ones it saves.
  static Buffer forFilling(size_t size);

  // Adopts an existing array, viewing its first `size` bytes; the array's
  // deleter runs when the last Buffer sharing it is gone.
  Buffer(std::shared_ptr<uint8_t[]> storage, size_t size)
      : storage(std::move(storage)), view{this->storage.get(), this->storage.get() + size} {}

  ByteSpan span() const { return view; }
  uint8_t* begin() const { return view.begin; }
  size_t size() const { return view.size(); }
  bool empty() const { return view.empty(); }

  // Returns a Buffer sharing the array and viewing the first n bytes; this
  // Buffer then views what follows them. n of 0 gives an empty piece, n of
  // size() leaves this Buffer empty (but still sharing the array).
  Buffer splitFront(size_t n) {
    if (n > size()) throwIndexOutOfRange();
    Buffer front(storage, ByteSpan{view.begin, view.begin + n});
    view.begin += n;
    return front;
  }

  // When `next` views bytes of this Buffer's array that begin exactly where
  // this view ends (pieces split off one allocation, in order), widens this
  // view over them and returns true; otherwise changes nothing and returns
  // false. Buffers without storage never join.
  bool joinAdjacent(const Buffer& next) {
    if (storage == nullptr || storage != next.storage || view.end != next.view.begin) return false;
    view.end = next.view.end;
    return true;
  }

  // Forgets the first n bytes.
  void dropFront(size_t n) { view.dropFront(n); }

  // Forgets the last n bytes.
  void dropBack(size_t n) {
    if (n > size()) throwIndexOutOfRange();
    view.end -= n;
  }

 private:
  Buffer(std::shared_ptr<uint8_t[]> storage, ByteSpan view)
      : storage(std::move(storage)), view(view) {}

  std::shared_ptr<uint8_t[]> storage;  // the whole array; null for a default Buffer
  ByteSpan view;                       // lies inside the array
};

}  // namespace mulvex

#endif
