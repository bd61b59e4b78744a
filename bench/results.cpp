// results.cpp - totals and derived figures of the codec benchmark.
#include "bench/results.h"

namespace mulvex::bench {

// Adds up the sizes and times of a row's files into one FileResult named ALL, so the same ratio
// and throughput formulas, which return 0 for a zero divisor, serve files and totals.
FileResult RowResult::total() const {
  FileResult sum;
  sum.file = "ALL";
  for (const FileResult& f : files) {
    sum.size += f.size;
    sum.compressed += f.compressed;
    sum.compressSeconds += f.compressSeconds;
    sum.decompressSeconds += f.decompressSeconds;
  }
  return sum;
}

double ratio(const FileResult& r) {
  return r.compressed == 0 ? 0.0 : static_cast<double>(r.size) / static_cast<double>(r.compressed);
}

double megabytesPerSecond(size_t bytes, double seconds) {
  return seconds <= 0 ? 0.0 : static_cast<double>(bytes) / seconds / 1e6;
}

}  // namespace mulvex::bench
