// goals.cpp - compares Qarn's rows with the peer rows they are meant to beat.
#include "bench/goals.h"

#include <string>

namespace mulvex::bench {
namespace {

enum class Metric { kRatio, kCompress, kDecompress };

// Qarn at `level` should reach `factor` times the peer's figure.
struct Target {
  int level;
  Metric metric;
  const char* peer;
  int peerLevel;
  double factor;
};

// Decompression is held against the same peer row as compression speed (or
// as the ratio, where no compression speed is targeted).
constexpr Target kTargets[] = {
    {1, Metric::kRatio, "libdeflate", 1, 1.0},      {1, Metric::kCompress, "libdeflate", 1, 2.5},
    {1, Metric::kDecompress, "libdeflate", 1, 1.5}, {3, Metric::kRatio, "libdeflate", 9, 1.0},
    {3, Metric::kCompress, "libdeflate", 6, 4.0},   {3, Metric::kDecompress, "libdeflate", 6, 1.5},
    {9, Metric::kRatio, "brotli", 6, 1.0},          {9, Metric::kCompress, "brotli", 6, 1.0},
    {9, Metric::kDecompress, "brotli", 6, 2.0},     {19, Metric::kRatio, "xz", 6, 0.95},
    {19, Metric::kDecompress, "xz", 6, 8.0},        {22, Metric::kRatio, "xz", 6, 1.0},
    {22, Metric::kDecompress, "xz", 6, 6.0},
};

const RowResult* findRow(const std::vector<RowResult>& rows, const std::string& codec, int level) {
  for (const RowResult& row : rows) {
    if (row.codec == codec && row.level == level && !row.failed) return &row;
  }
  return nullptr;
}

double figure(const RowResult& row, Metric metric) {
  const FileResult t = row.total();
  switch (metric) {
    case Metric::kRatio:
      return ratio(t);
    case Metric::kCompress:
      return megabytesPerSecond(t.size, t.compressSeconds);
    case Metric::kDecompress:
      return megabytesPerSecond(t.size, t.decompressSeconds);
  }
  return 0;
}

const char* metricName(Metric metric) {
  switch (metric) {
    case Metric::kRatio:
      return "ratio";
    case Metric::kCompress:
      return "compress MB/s";
    case Metric::kDecompress:
      return "decompress MB/s";
  }
  return "";
}

// The level curve has no dent when each level compresses more slowly than
// the one below it and at least as well. Only neighbouring levels that were
// both measured are compared.
void printCurveCheck(const std::vector<RowResult>& rows, std::FILE* out) {
  std::fprintf(out,
               "\nLevel curve (each level slower than the one below, ratio at least as high):\n");
  int pairs = 0;
  int dents = 0;
  for (int level = 1; level < 64; ++level) {
    const RowResult* lower = findRow(rows, "qarn", level);
    const RowResult* upper = findRow(rows, "qarn", level + 1);
    if (lower == nullptr || upper == nullptr) continue;
    ++pairs;
    const double r0 = figure(*lower, Metric::kRatio);
    const double r1 = figure(*upper, Metric::kRatio);
    const double s0 = figure(*lower, Metric::kCompress);
    const double s1 = figure(*upper, Metric::kCompress);
    const bool ratioOk = r1 >= r0;
    const bool speedOk = s1 < s0;
    if (ratioOk && speedOk) continue;
    ++dents;
    std::fprintf(out, "  dent at %d -> %d: ratio %.3f -> %.3f%s, compress %.1f -> %.1f MB/s%s\n",
                 level, level + 1, r0, r1, ratioOk ? "" : " (lower)", s0, s1,
                 speedOk ? "" : " (not slower)");
  }
  if (pairs == 0) {
    std::fprintf(out, "  not measured\n");
  } else {
    std::fprintf(out, "  %d neighbouring pairs, %d dents\n", pairs, dents);
  }
}

}  // namespace

void printGoalCheck(const std::vector<RowResult>& rows, std::FILE* out) {
  std::fprintf(out, "\nGoal check (whole data set, one thread):\n");
  int met = 0;
  int missed = 0;
  for (const Target& t : kTargets) {
    const RowResult* mine = findRow(rows, "qarn", t.level);
    const RowResult* peer = findRow(rows, t.peer, t.peerLevel);
    std::fprintf(out, "  qarn %-2d %-16s >= %4.2f x %s %d: ", t.level, metricName(t.metric),
                 t.factor, t.peer, t.peerLevel);
    if (mine == nullptr || peer == nullptr) {
      std::fprintf(out, "not measured\n");
      continue;
    }
    const double have = figure(*mine, t.metric);
    const double want = t.factor * figure(*peer, t.metric);
    const bool ok = have >= want;
    (ok ? met : missed)++;
    std::fprintf(out, "%10.3f vs %10.3f  %s (%.3f x)\n", have, want, ok ? "met" : "NOT met",
                 want > 0 ? have / want * t.factor : 0.0);
  }
  std::fprintf(out, "  %d met, %d not met\n", met, missed);
  printCurveCheck(rows, out);
}

}  // namespace mulvex::bench
