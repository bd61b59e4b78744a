// x86_filter.h - the reversible x86 branch filter of docs/format.md: in a
// block of x86 machine code, the 32-bit displacements of relative calls and
// jumps (E8, E9) that are small become absolute targets (modulo 2^25), so
// calls of one function from different places become equal byte strings
// that the match finder can find. Plus the cheap look that tells whether a
// block is such code.
#ifndef QARN_FRAME_X86_FILTER_H
#define QARN_FRAME_X86_FILTER_H

#include <cstddef>
#include <cstdint>

namespace qarn {

// Filters the block p[0, n) in place; `offset` is the position of p[0] in
// the frame's content. Returns the number of displacements changed (0: the
// block is as it was). Never touches p[0] or bytes outside p[0, n).
size_t x86Filter(uint8_t* p, size_t n, uint64_t offset) noexcept;

// Undoes x86Filter for the same n and offset. Never fails: every byte string
// is the filtered form of exactly one other.
void x86Unfilter(uint8_t* p, size_t n, uint64_t offset) noexcept;

// True when p[0, n) looks like x86 machine code: E8/E9 opcodes whose
// displacement is short are far more frequent than in other data. Reads a
// sample of at most a few KiB; no side effects.
bool looksLikeX86(const uint8_t* p, size_t n) noexcept;

}  // namespace qarn

#endif
