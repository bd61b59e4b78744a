// read_input.h - the chunked input reader shared by both producers.
#ifndef MULVEX_PIPELINE_READ_INPUT_H
#define MULVEX_PIPELINE_READ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "concurrency/buffer_work_queue.h"

namespace mulvex {

// How a call of readInput ended.
enum class ReadStatus {
  MoreInput = 0,   // the whole stretch was read; the end has not been seen
  EndOfInput = 1,  // the end-of-file indicator is set (stretch short or empty)
  ReadError = 2,   // the error indicator is set (and end-of-file is not)
};

// Reads up to stretchSize bytes of `input` into one allocation of
// stretchSize bytes and pushes them onto `queue` piece by piece, each piece
// (at most pieceSize bytes, possibly empty) as soon as it has been read, as a
// Buffer sharing that allocation. Every byte read is added to bytesRead.
// Needs pieceSize > 0. Never finishes `queue`; the piece read last is pushed
// before the status is returned. End of file is tested before error, after
// every read. Read errors are returned, not recorded; a failed allocation
// throws std::bad_alloc. Runs on a producer thread; the push blocks only
// when `queue` is bounded and full.
// With expectFull (the caller knows the input holds the whole stretch), a
// stretch of megabytes is backed by large pages (Buffer::forFilling). A
// prefix (bytes the caller already read, at most pieceSize) is copied to the
// stretch's start and counts towards stretchSize, not towards bytesRead: the
// first piece pushed holds it and what was read after it.
ReadStatus readInput(BufferWorkQueue& queue, size_t pieceSize, size_t stretchSize, FILE* input,
                     uint64_t& bytesRead, bool expectFull = false, ByteSpan prefix = {});

}  // namespace mulvex

#endif
