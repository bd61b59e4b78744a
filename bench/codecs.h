// codecs.h - one whole-buffer interface over Qarn and the peer libraries.
//
// The benchmark drives every codec through the same three calls on buffers it
// owns, so that what is timed is the library's work alone: setup (allocating a
// compressor for a level) happens before timing, and every output buffer is
// touched beforehand so that page faults are not counted either.
//
// Formats used, each with its library's usual integrity check when it has one:
//   qarn        one Qarn frame with content checksum (QARN_compress)
//   libdeflate  gzip wrapper (CRC-32), levels 1..12
//   xz          .xz container, CRC-64, presets 0..9 (liblzma, one thread)
//   brotli      raw brotli stream, window 2^24, quality 0..11 (no check)
//   lz4         LZ4 block, acceleration 1 (level is ignored; no check)
//   lz4hc       LZ4 block from the HC compressor, levels 1..12 (no check)
// All calls run on the calling thread; a Coder is used by one thread.
#ifndef MULVEX_BENCH_CODECS_H
#define MULVEX_BENCH_CODECS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mulvex::bench {

// A codec set up for one level.
class Coder {
 public:
  virtual ~Coder() = default;

  // Room that always holds the compressed form of `size` bytes.
  virtual size_t bound(size_t size) const = 0;

  // Compresses src[0..size) into dst[0..capacity). Returns the compressed
  // size, or 0 with `error` set when the library reports a failure.
  virtual size_t compress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                          std::string& error) = 0;

  // Decompresses src[0..size) into dst[0..capacity). Returns the number of
  // bytes produced, or 0 with `error` set on failure. `capacity` is the
  // original size exactly; the caller compares the bytes afterwards.
  virtual size_t decompress(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity,
                            std::string& error) = 0;
};

// What the benchmark knows about one codec family.
struct CodecInfo {
  std::string name;  // as written in row selections: "qarn", "xz", ...
  int minLevel;      // accepted levels, inclusive
  int maxLevel;
  std::vector<int> defaultLevels;  // the levels a full run measures
};

// The codec families, in the order rows are printed.
const std::vector<CodecInfo>& codecFamilies();

// The family called `name`, or nullptr.
const CodecInfo* findCodec(const std::string& name);

// A coder of family `name` at `level`, or nullptr with `error` set when the
// library cannot set one up. The level must lie in the family's range.
std::unique_ptr<Coder> makeCoder(const std::string& name, int level, std::string& error);

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_CODECS_H
