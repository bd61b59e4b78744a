// input_size.h - how many bytes an input stream is expected to still hold.
#ifndef MULVEX_PIPELINE_INPUT_SIZE_H
#define MULVEX_PIPELINE_INPUT_SIZE_H

#include <cstdint>
#include <cstdio>
#include <optional>

namespace mulvex {

// For a regular file: its size less the stream's current position, as the
// file is now (it may still grow or shrink while it is read, so this is a
// hint for sizing allocations, never a limit). No result for pipes,
// terminals, devices, or when the size or position cannot be learnt. Any
// thread that owns the stream; reads nothing.
std::optional<uint64_t> expectedRemainingBytes(FILE* input);

}  // namespace mulvex

#endif
