// read_input.cpp - the chunked input reader.
//
// One allocation per stretch, made before the first read, is cut into the
// pieces that are pushed: the consumer starts on the first piece while the
// rest is still being read, and nothing is copied.
#include "pipeline/read_input.h"

#include <algorithm>
#include <cstring>

namespace mulvex {

ReadStatus readInput(BufferWorkQueue& queue, size_t pieceSize, size_t stretchSize, FILE* input,
                     uint64_t& bytesRead, bool expectFull, ByteSpan prefix) {
  // Large pages only when it will be filled: one that a short input leaves
  // mostly empty costs more than the small pages it would have touched.
  Buffer room = expectFull ? Buffer::forFilling(stretchSize) : Buffer(stretchSize);
  // The prefix heads the first piece, in the same allocation as what follows.
  size_t carried = std::min(prefix.size(), room.size());
  if (carried != 0) std::memcpy(room.begin(), prefix.begin, carried);
  while (!room.empty()) {
    const size_t wanted = std::min(pieceSize, room.size()) - std::min(carried, pieceSize);
    const size_t got = std::fread(room.begin() + carried, 1, wanted, input);
    bytesRead += got;
    // Pushed whatever got is, so the consumer sees every read (an empty piece
    // included) and nothing read is lost when the status below ends the call.
    queue.push(room.splitFront(carried + got));
    carried = 0;
    if (std::feof(input)) return ReadStatus::EndOfInput;
    if (std::ferror(input)) return ReadStatus::ReadError;
  }
  return ReadStatus::MoreInput;
}

}  // namespace mulvex
