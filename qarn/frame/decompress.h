// decompress.h - the whole-buffer decoder (decompress.cpp), shared by the
// one-shot call and the calls that reuse a decompression context.
#ifndef QARN_FRAME_DECOMPRESS_H
#define QARN_FRAME_DECOMPRESS_H

#include <xxhash.h>

#include <cstddef>

#include "qarn/frame/block_decoder.h"

namespace qarn {

// Decodes every frame of src (skipping skippable frames) straight into
// dst with `decoder`, whose literal buffer it grows as the frames need.
// *hash is the checksum state: created on first need when null, then
// owned by the caller. Returns the decompressed size or an error result,
// exactly as QARN_decompress.
size_t decompressWithDecoder(BlockDecoder& decoder, XXH3_state_t** hash, void* dst,
                             size_t dstCapacity, const void* src, size_t srcSize);

}  // namespace qarn

#endif
