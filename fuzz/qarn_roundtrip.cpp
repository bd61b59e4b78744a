// Fuzz target: round trips at arbitrary levels and parameters. The first
// bytes choose the level, window log, checksum and content-size flags and
// the piece sizes; the rest is the content. It is compressed through the
// streaming API into one buffer of QARN_compressBound bytes and must decode
// to exactly itself through both decoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qarn/qarn.h"

namespace {

size_t pieceSize(uint8_t selector) {
  static const size_t kSizes[] = {1, 5, 100, 4096, 1 << 17, 1 << 20};
  return kSizes[selector % (sizeof kSizes / sizeof kSizes[0])];
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int level = 1 + data[0] % QARN_maxCLevel();
  const uint8_t flags = data[1];
  const size_t inPiece = pieceSize(data[2]);
  const size_t outPiece = pieceSize(data[3]);
  data += 4;
  size -= 4;

  QARN_parameters params = QARN_getParams(level, size, 0);
  if (flags & 0x80) {
    // A window of its own choosing, made consistent by the library.
    params.cParams.windowLog = QARN_WINDOWLOG_MIN + (flags & 15);
    params.cParams = QARN_adjustCParams(params.cParams, 0, 0);
  }
  params.fParams.checksumFlag = (flags >> 4) & 1;
  params.fParams.contentSizeFlag = (flags >> 5) & 1;
  const unsigned long long pledged = (flags & 0x40) ? size : 0;
  if (pledged == 0 && (flags & 0x40)) return 0;  // 0 would mean unknown

  QARN_CStream* c = QARN_createCStream();
  if (!c) return 0;
  check(!QARN_isError(QARN_initCStream_advanced(c, nullptr, 0, params, pledged)));
  std::vector<uint8_t> frame(QARN_compressBound(size));
  size_t produced = 0;
  for (size_t pos = 0; pos < size;) {
    StreamInput in{data + pos, size - pos < inPiece ? size - pos : inPiece, 0};
    while (in.pos < in.size) {
      check(produced < frame.size());
      size_t room = frame.size() - produced < outPiece ? frame.size() - produced : outPiece;
      StreamOutput o{frame.data() + produced, room, 0};
      check(!QARN_isError(QARN_compressStream(c, &o, &in)));
      produced += o.pos;
    }
    pos += in.size;
  }
  size_t r;
  do {
    check(produced < frame.size());
    size_t room = frame.size() - produced < outPiece ? frame.size() - produced : outPiece;
    StreamOutput o{frame.data() + produced, room, 0};
    r = QARN_endStream(c, &o);
    check(!QARN_isError(r));
    produced += o.pos;
  } while (r != 0);
  QARN_freeCStream(c);

  std::vector<uint8_t> back(size);
  size_t n = QARN_decompress(back.data(), back.size(), frame.data(), produced);
  check(n == size && (size == 0 || memcmp(back.data(), data, size) == 0));

  QARN_DStream* d = QARN_createDStream();
  if (!d) return 0;
  std::vector<uint8_t> streamed;
  std::vector<uint8_t> room(outPiece);
  for (size_t pos = 0; pos < produced;) {
    StreamInput in{frame.data() + pos, produced - pos < inPiece ? produced - pos : inPiece, 0};
    while (in.pos < in.size) {
      StreamOutput o{room.data(), room.size(), 0};
      r = QARN_decompressStream(d, &o, &in);
      check(!QARN_isError(r));
      streamed.insert(streamed.end(), room.data(), room.data() + o.pos);
    }
    pos += in.size;
  }
  while (r == 1) {
    StreamOutput o{room.data(), room.size(), 0};
    StreamInput none{nullptr, 0, 0};
    r = QARN_decompressStream(d, &o, &none);
    check(!QARN_isError(r));
    streamed.insert(streamed.end(), room.data(), room.data() + o.pos);
  }
  check(r == 0);
  check(streamed.size() == size && (size == 0 || memcmp(streamed.data(), data, size) == 0));
  QARN_freeDStream(d);
  return 0;
}
