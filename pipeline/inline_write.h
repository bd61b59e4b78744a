// inline_write.h - how the paths that decode or compress on the calling
// thread hand their bytes to the output.
#ifndef MULVEX_PIPELINE_INLINE_WRITE_H
#define MULVEX_PIPELINE_INLINE_WRITE_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mulvex {

// Writes size bytes from data to the output; false when the write failed
// (the function has then recorded the failure).
using InlineWrite = std::function<bool(uint8_t* data, size_t size)>;

}  // namespace mulvex

#endif
