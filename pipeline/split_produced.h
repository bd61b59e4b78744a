// split_produced.h - hands on the bytes one library call has produced.
#ifndef MULVEX_PIPELINE_SPLIT_PRODUCED_H
#define MULVEX_PIPELINE_SPLIT_PRODUCED_H

#include "concurrency/buffer.h"
#include "qarn/qarn.h"

namespace mulvex {

// `output` describes the view of `buffer` (dst = its start, size = its size)
// after a streaming call advanced output.pos by n. Returns a Buffer viewing
// those n bytes (sharing the allocation, n may be 0) and moves both `buffer`
// and `output` past them, with output.pos back at 0, so that `output` again
// describes exactly the view of `buffer`. Throws std::out_of_range ("index
// out of range") and changes nothing if n exceeds the view. Called by the
// compress and decompress jobs on their worker thread.
Buffer splitProduced(Buffer& buffer, StreamOutput& output);

}  // namespace mulvex

#endif
