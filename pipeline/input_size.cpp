// input_size.cpp - the size hint of an input stream.
#include "pipeline/input_size.h"

#include <sys/stat.h>

namespace mulvex {

std::optional<uint64_t> expectedRemainingBytes(FILE* input) {
  struct stat status {};
  if (fstat(fileno(input), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // ftello counts what stdio has buffered but not yet handed out.
  const off_t position = ftello(input);
  if (position < 0 || status.st_size < 0) return std::nullopt;
  if (position >= status.st_size) return 0;
  return static_cast<uint64_t>(status.st_size - position);
}

}  // namespace mulvex
