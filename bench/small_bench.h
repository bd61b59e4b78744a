// small_bench.h - the small-buffer mode of qarn_bench: every file cut into
// pieces of a few KiB, each piece compressed and decompressed on its own by
// whole-buffer calls, with the allocations each call makes.
#ifndef MULVEX_BENCH_SMALL_BENCH_H
#define MULVEX_BENCH_SMALL_BENCH_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mulvex::bench {

struct SmallFile {
  std::string name;
  const std::vector<uint8_t>* bytes;
};

struct SmallRow {
  std::string codec;  // "qarn" or "libdeflate"
  int level;
};

// Measures every row on pieces of each size (bytes) of the first
// `bytesPerFile` bytes of each file, best of `runs` per direction, and
// prints a table (and CSV lines when csv is not null). Qarn rows are
// measured twice: the one-shot calls (QARN_compress, QARN_decompress) and
// the calls through reused contexts (QARN_compressCCtx,
// QARN_decompressDCtx); libdeflate through its compressor and decompressor
// objects, allocated once per row as its interface requires. Every piece
// is checked after decompression. Returns the number of failed rows.
int runSmallBench(const std::vector<SmallFile>& files, const std::vector<size_t>& pieceSizes,
                  const std::vector<SmallRow>& rows, int runs, size_t bytesPerFile,
                  std::FILE* csv);

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_SMALL_BENCH_H
