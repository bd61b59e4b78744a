// results.h - the figures the codec benchmark collects, and their totals.
#ifndef MULVEX_BENCH_RESULTS_H
#define MULVEX_BENCH_RESULTS_H

#include <cstddef>
#include <string>
#include <vector>

namespace mulvex::bench {

// One codec at one level on one file: the best time of each direction.
struct FileResult {
  std::string file;
  size_t size = 0;        // uncompressed bytes
  size_t compressed = 0;  // compressed bytes
  double compressSeconds = 0;
  double decompressSeconds = 0;
};

// One row of the benchmark: a codec at a level over every file.
struct RowResult {
  std::string codec;
  int level = 0;
  std::vector<FileResult> files;
  bool failed = false;  // a library error or a round-trip mismatch ended the row
  std::string error;

  // Over the whole data set: sum of sizes over sum of compressed sizes, and
  // sum of sizes over sum of best times (so large files weigh more).
  FileResult total() const;
};

// Uncompressed size over compressed size (0 when nothing was compressed).
double ratio(const FileResult& r);
// Throughput in MB/s, 1 MB being 10^6 bytes (0 when the time is 0).
double megabytesPerSecond(size_t bytes, double seconds);

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_RESULTS_H
