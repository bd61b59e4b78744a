// Fuzz target: the Qarn decoder on arbitrary bytes. The first two bytes
// choose the input and output piece sizes of the streaming decoder; the
// rest is the compressed stream, decoded by the streaming decoder (with
// QARN_initDStream after every frame, as the system does) and by the
// whole-buffer decoder into a buffer of exact size, so any overrun is seen
// by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qarn/qarn.h"

namespace {

size_t pieceSize(uint8_t selector) {
  static const size_t kSizes[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 17, 1 << 20};
  return kSizes[selector % (sizeof kSizes / sizeof kSizes[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t inPiece = pieceSize(data[0]);
  const size_t outPiece = pieceSize(data[1]);
  data += 2;
  size -= 2;

  QARN_DStream* d = QARN_createDStream();
  if (!d) return 0;
  QARN_initDStream(d);
  std::vector<uint8_t> out(outPiece);
  size_t total = 0;
  size_t r = 0;
  bool failed = false;
  for (size_t pos = 0; pos < size && !failed;) {
    StreamInput in{data + pos, size - pos < inPiece ? size - pos : inPiece, 0};
    while (in.pos < in.size) {
      StreamOutput o{out.data(), out.size(), 0};
      r = QARN_decompressStream(d, &o, &in);
      if (QARN_isError(r)) {
        failed = true;
        if (QARN_getErrorName(r) == nullptr) abort();
        break;
      }
      if (o.pos > o.size) abort();
      total += o.pos;
      if (r == 0) QARN_initDStream(d);
      // Keep the run short on streams that decode to a lot.
      if (total > (64u << 20)) {
        failed = true;
        break;
      }
    }
    pos += in.size;
  }
  // Drain: must terminate, and 1 only while output keeps coming.
  for (int guard = 0; !failed && r == 1; ++guard) {
    StreamOutput o{out.data(), out.size(), 0};
    StreamInput none{nullptr, 0, 0};
    r = QARN_decompressStream(d, &o, &none);
    if (QARN_isError(r)) break;
    if (r == 1 && o.pos == 0) abort();  // claims pending output but gives none
    total += o.pos;
    if (guard > (1 << 22)) abort();
  }
  QARN_freeDStream(d);

  // The whole-buffer decoder: exact-size destination of what streaming
  // produced (when it succeeded), or a small arbitrary one.
  size_t capacity = failed ? (size % 5000) : total;
  if (capacity <= (64u << 20)) {
    uint8_t* dst = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    if (dst) {
      size_t n = QARN_decompress(dst, capacity, data, size);
      if (!QARN_isError(n) && n > capacity) abort();
      if (!failed && r == 0 && QARN_isError(n) && QARN_getErrorCode(n) != QARN_error_dstTooSmall) {
        // Both decoders must agree on valid input.
        abort();
      }
      free(dst);
    }
  }
  return 0;
}
