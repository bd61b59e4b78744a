// compress_inline.h - compression on the calling thread, for frames one
// thread compresses anyway: each frame of a mapped regular file is
// compressed by one whole-buffer call straight from the mapping into the
// array it is written from.
#ifndef MULVEX_PIPELINE_COMPRESS_INLINE_H
#define MULVEX_PIPELINE_COMPRESS_INLINE_H

#include <cstdint>
#include <cstdio>

#include "pipeline/inline_write.h"
#include "qarn/qarn.h"
#include "state/shared_state.h"

namespace mulvex {

// What compressInline did.
struct InlineCompress {
  uint64_t bytesRead = 0;  // input bytes consumed
  bool complete = false;   // the whole input is done (or a failure is recorded)
};

// Compresses on the calling thread what the pipeline would hand to one
// thread: when `input` is a regular file that can be mapped and either
// threadCount is 1 or the file holds less than one frame size
// (chooseFrameSize of `parameters`), the frames asyncCompressChunks would
// cut from the stream's position on, each written through `write` as its
// size frame and then its bytes. Each frame is one whole-buffer call with
// `parameters` (the run's, those of every pooled stream) on a pooled
// context, into one output array reused from frame to frame; the library
// makes the same bytes as a stream given the same input, so the output is
// the pipeline's. When the file has changed size by its last frame, it
// stops at that frame's start (a frame boundary), positions the stream
// there and returns not complete: the caller hands the rest to
// asyncCompressChunks. Nothing is consumed when it does not apply (a pipe,
// an empty file, more than a frame at more threads).
// Failures recorded in state.errors: "Failed to allocate QARN_CStream", the
// library's error name, "Failed to allocate memory", "Error reading input"
// (the file shrank under the mapping), and the write's own. Runs on the
// thread that drives the inputs; needs state.cStreams, whose streams it
// leaves initialised with `parameters`.
InlineCompress compressInline(SharedState& state, FILE* input, uint32_t threadCount,
                              const QARN_parameters& parameters, const InlineWrite& write);

}  // namespace mulvex

#endif
