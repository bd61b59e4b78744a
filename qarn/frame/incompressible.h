// incompressible.h - a cheap test that tells stretches of already
// compressed or random data from those worth a match search.
//
// A block is judged in stretches of kFlatStretch bytes (the last may be
// shorter). A stretch is "flat" when its bytes sample as nearly uniform:
// the estimated chance that two sampled bytes are equal (the sum of squared
// byte frequencies, 1/256 for uniform bytes) stays below 2^0.5 / 256. Its
// logarithm bounds from below the bits per byte an entropy coder needs, and
// it is far from the mark on anything that compresses: text, code, tables
// and headers lie at 5 to 200 times 1/256, compressed formats within a few
// percent of it. The compressor stores the flat stretches of a block
// without a search, as blocks of their own, and compresses the rest, so a
// tar member boundary costs nothing on either side.
//
// What the test cannot see: a repeat of earlier high-entropy data (a file
// stored twice in an archive); it is stored raw again.
#ifndef QARN_FRAME_INCOMPRESSIBLE_H
#define QARN_FRAME_INCOMPRESSIBLE_H

#include <cstddef>
#include <cstdint>

#include "qarn/frame/format.h"

namespace qarn {

inline constexpr size_t kFlatStretch = 16 * 1024;
static_assert(kBlockSizeMax / kFlatStretch <= 32, "one bit per stretch of a block");

// Bit k set when stretch k of src[0, size) is flat (see above); 0 for
// blocks shorter than two stretches, where a search costs little. A
// stretch shorter than a quarter of kFlatStretch is never flat. Reads one
// run of 256 bytes per stretch, and for stretches that pass that first
// look one run per 2 KiB (one byte in eight); never allocates.
uint32_t flatStretches(const uint8_t* src, size_t size) noexcept;

// The mask of flatStretches when every stretch of a block of `size` bytes
// is flat.
inline uint32_t allStretches(size_t size) {
  const size_t n = (size + kFlatStretch - 1) / kFlatStretch;
  return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
}

}  // namespace qarn

#endif
