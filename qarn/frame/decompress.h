// decompress.h - the whole-buffer decoder (decompress.cpp), shared by the
// one-shot call and the calls that reuse a decompression context.
#ifndef QARN_FRAME_DECOMPRESS_H
#define QARN_FRAME_DECOMPRESS_H

#include <cstddef>

namespace qarn {

// What whole-buffer decoding keeps between calls: the block decoder (its
// literal buffer grown as frames need), the checksum state, the list of
// filtered blocks and the stream for frames that overflow it, each made on
// first need.
struct WholeDecoder;

// A new one, or null when memory is short.
WholeDecoder* createWholeDecoder() noexcept;
// Releases it (null is accepted).
void freeWholeDecoder(WholeDecoder* w) noexcept;

// Decodes every frame of src (skipping skippable frames) straight into
// dst. Returns the decompressed size or an error result, exactly as
// QARN_decompress.
size_t wholeDecompress(WholeDecoder& w, void* dst, size_t dstCapacity, const void* src,
                       size_t srcSize) noexcept;

}  // namespace qarn

#endif
