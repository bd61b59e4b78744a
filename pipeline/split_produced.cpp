// split_produced.cpp - cutting a library call's output off its Buffer.
#include "pipeline/split_produced.h"

namespace mulvex {

Buffer splitProduced(Buffer& buffer, StreamOutput& output) {
  const size_t produced = output.pos;
  // Split first: it throws before anything changes when produced is too big.
  Buffer piece = buffer.splitFront(produced);
  output.pos = 0;
  output.dst = static_cast<uint8_t*>(output.dst) + produced;
  output.size -= produced;
  return piece;
}

}  // namespace mulvex
