// mapped_input.h - a regular input file mapped into memory, and the guard
// that turns a read of a page the file no longer holds (it shrank while
// mapped: SIGBUS) into a failure of that read instead of the end of the
// process.
#ifndef MULVEX_PIPELINE_MAPPED_INPUT_H
#define MULVEX_PIPELINE_MAPPED_INPUT_H

#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mulvex {

// The whole file behind `input` mapped read-only, from the stream's
// position on. Empty (data() null) when the stream is no regular file, has
// bytes buffered, holds fewer than minimumBytes from its position, or
// cannot be mapped. The thread that owns the stream; reads nothing.
class MappedInput {
 public:
  MappedInput(FILE* input, size_t minimumBytes);
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;
  ~MappedInput();

  const uint8_t* data() const { return start; }  // the stream's position
  size_t size() const { return length; }         // bytes from there to the end

  // Whether the file still has the size it had when mapped.
  bool sizeUnchanged() const;

  // Leaves the stream `consumed` bytes after where the mapping started, as
  // reading would. With `finished` (nothing reads the stream again) only
  // the descriptor is moved: the stream's own seek reads back a block.
  void consume(size_t consumed, bool finished) const;

 private:
  FILE* input;
  int fd = -1;
  long long position = 0;
  long long fileSize = 0;
  void* base = nullptr;  // the mapping, from the file's first byte
  size_t mapped = 0;
  const uint8_t* start = nullptr;
  size_t length = 0;
};

namespace detail {
extern thread_local sigjmp_buf* mappingFaultJump;
void installMappingFaultHandler();
}  // namespace detail

// Keeps a library context that a faulting read abandoned inside a call, for
// good: it is neither reused (its state is unknown) nor freed (it may be in
// the middle of changing what it owns). Any thread.
void abandonContext(void* context);

// Runs call(), which reads a mapping and holds nothing that needs
// destroying (the library's calls included: they are abandoned midway when
// the mapping faults). False when the mapping faulted under it; whatever
// call() was doing is then to be given up (a library context it used is
// kept by abandonContext).
template <class Call>
bool readMapping(Call&& call) {
  detail::installMappingFaultHandler();
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    detail::mappingFaultJump = nullptr;
    return false;
  }
  detail::mappingFaultJump = &jump;
  call();
  detail::mappingFaultJump = nullptr;
  return true;
}

}  // namespace mulvex

#endif
