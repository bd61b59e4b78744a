// error.h - error results of the library: a size_t result is either a value
// or the negation of a QARN_ErrorCode, so errors sit at the very top of the
// size_t range where no real size can be.
#ifndef QARN_COMMON_ERROR_H
#define QARN_COMMON_ERROR_H

#include <cstddef>

#include "qarn/qarn.h"

namespace qarn {

// The result value that carries `code`.
constexpr size_t errorResult(QARN_ErrorCode code) noexcept {
  return static_cast<size_t>(0) - static_cast<size_t>(code);
}

constexpr bool isError(size_t result) noexcept { return result > errorResult(QARN_error_maxCode); }

}  // namespace qarn

#endif
