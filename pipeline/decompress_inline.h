// decompress_inline.h - decompression on the calling thread, for frames one
// thread decodes anyway: each recorded frame of a mapped regular file is
// decoded by one whole-buffer call straight into the array it is written
// from, with no hand-over between threads and no copy.
#ifndef MULVEX_PIPELINE_DECOMPRESS_INLINE_H
#define MULVEX_PIPELINE_DECOMPRESS_INLINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pipeline/inline_write.h"
#include "state/shared_state.h"

namespace mulvex {

// What decompressInline did.
struct InlineDecode {
  uint64_t bytesRead = 0;  // input bytes consumed, size frames included
  bool complete = false;   // the whole input is done (or a failure is recorded)
};

// Decodes on the calling thread what the pipeline would hand to one thread:
// when `input` is a regular file that can be mapped and either threadCount
// is 1 or the file is exactly one recorded frame, every recorded frame from
// the stream's position on, in order, through `write`. A frame is decoded
// by one whole-buffer call on a pooled context into one output array that
// is reused from frame to frame; a frame that call does not decode is
// streamed from the mapping instead, piece by piece as the pipeline's job
// would, so it yields exactly the bytes and the failure the pipeline gives.
// It stops at the first boundary that holds no usable size frame or whose
// frame the file does not hold whole, and at the end of the mapping; the
// stream is then positioned at the first byte not consumed and the result
// is not complete: the caller hands the rest (a serial stream, a cut frame,
// what the file grew by) to asyncDecompressFrames with bytesRead as the
// bytes already read. Nothing is consumed when it does not apply (a pipe,
// an empty file, several frames at more threads).
// Failures recorded in state.errors, each after every frame before it is
// written: the library's error name, "Incomplete block", "Failed to
// allocate QARN_DStream", "Failed to allocate memory", "Error reading
// input" (the file shrank under the mapping), and the write's own. Runs on
// the thread that drives the inputs; needs state.dStreams.
InlineDecode decompressInline(SharedState& state, FILE* input, uint32_t threadCount,
                              const InlineWrite& write);

}  // namespace mulvex

#endif
