// goals.cpp - compares Qarn's rows with the peer rows they are meant to beat,
// file by file and over the whole data set.
#include "bench/goals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace mulvex::bench {
namespace {

enum class Metric { kRatio, kCompress, kDecompress };

// Qarn at `level` should reach `perFile` times the peer's figure on every
// file and `whole` times it over the whole data set.
struct Target {
  int level;
  Metric metric;
  const char* peer;
  int peerLevel;
  double perFile;
  double whole;
};

// Decompression is held against the same peer row as compression speed (or
// as the ratio, where no compression speed is targeted).
constexpr Target kTargets[] = {
    {1, Metric::kRatio, "libdeflate", 1, 1.0, 1.0},
    {1, Metric::kCompress, "libdeflate", 1, 1.5, 2.5},
    {1, Metric::kDecompress, "libdeflate", 1, 1.5, 1.5},
    {3, Metric::kRatio, "libdeflate", 9, 1.0, 1.0},
    {3, Metric::kCompress, "libdeflate", 6, 3.0, 4.0},
    {3, Metric::kDecompress, "libdeflate", 6, 1.5, 1.5},
    {9, Metric::kRatio, "brotli", 6, 1.0, 1.0},
    {9, Metric::kCompress, "brotli", 6, 1.0, 1.0},
    {9, Metric::kDecompress, "brotli", 6, 2.0, 2.0},
    // The strong end: xz's ratio, and still at least eight times its
    // decoding speed on every file.
    {19, Metric::kRatio, "xz", 6, 0.97, 1.0},
    {19, Metric::kCompress, "xz", 6, 1.0, 1.0},
    {19, Metric::kDecompress, "xz", 6, 8.0, 8.0},
    {22, Metric::kRatio, "xz", 9, 0.97, 1.0},
    {22, Metric::kDecompress, "xz", 6, 8.0, 8.0},
};

// No level may decode a file more slowly than these peer rows do, times
// their factor.
struct Floor {
  const char* peer;
  int level;
  double factor;
};
constexpr Floor kFloors[] = {{"libdeflate", 6, 1.0}, {"xz", 6, 8.0}};

// Files whose names start so hold data that is compressed already; every
// level must store them with at most this much growth.
constexpr const char* kCompressedPrefix = "compressed";
constexpr double kStoredGrowth = 0.0001;

// Decoding speed goals leave already compressed files out: those are
// stored, so decoding them is a copy and the checksum, held by the check
// of stored files instead.
bool exempt(Metric metric, const std::string& name) {
  return metric == Metric::kDecompress && name.rfind(kCompressedPrefix, 0) == 0;
}

const RowResult* findRow(const std::vector<RowResult>& rows, const std::string& codec, int level) {
  for (const RowResult& row : rows) {
    if (row.codec == codec && row.level == level && !row.failed) return &row;
  }
  return nullptr;
}

const FileResult* findFile(const RowResult& row, const std::string& name) {
  for (const FileResult& f : row.files) {
    if (f.file == name) return &f;
  }
  return nullptr;
}

double figure(const FileResult& r, Metric metric) {
  switch (metric) {
    case Metric::kRatio:
      return ratio(r);
    case Metric::kCompress:
      return megabytesPerSecond(r.size, r.compressSeconds);
    case Metric::kDecompress:
      return megabytesPerSecond(r.size, r.decompressSeconds);
  }
  return 0;
}

const char* metricName(Metric metric) {
  switch (metric) {
    case Metric::kRatio:
      return "ratio";
    case Metric::kCompress:
      return "comp";
    case Metric::kDecompress:
      return "dec";
  }
  return "";
}

// Qarn's figure over the peer's (0 when the peer's is 0).
double quotient(const FileResult& mine, const FileResult& peer, Metric metric) {
  const double p = figure(peer, metric);
  return p > 0 ? figure(mine, metric) / p : 0.0;
}

// The files of the data set, in the order of the first complete row.
std::vector<std::string> fileNames(const std::vector<RowResult>& rows) {
  std::vector<std::string> names;
  for (const RowResult& row : rows) {
    if (row.failed || row.files.size() <= names.size()) continue;
    names.clear();
    for (const FileResult& f : row.files) names.push_back(f.file);
  }
  return names;
}

std::string goalLabel(const Target& t) {
  char text[96];
  std::snprintf(text, sizeof text, "qarn %-2d %-5s >= %.2fx %s %d", t.level, metricName(t.metric),
                t.perFile, t.peer, t.peerLevel);
  return text;
}

// One line per target: how many files fall short, the worst file, and the
// whole-set figure against its own factor. Returns the number of targets
// measured and the number that every file and the whole set meet.
void printTargetSummary(const std::vector<RowResult>& rows, const std::vector<std::string>& names,
                        int& measured, int& metAll, std::FILE* out) {
  std::fprintf(out, "\nGoal check (one thread; Qarn's figure over the peer's on the same file):\n");
  std::fprintf(out, "  %-36s %7s  %-24s %7s  %s\n", "goal (per file)", "short", "worst file",
               "worst", "whole set (its goal)");
  for (const Target& t : kTargets) {
    const RowResult* mine = findRow(rows, "qarn", t.level);
    const RowResult* peer = findRow(rows, t.peer, t.peerLevel);
    std::fprintf(out, "  %-36s ", goalLabel(t).c_str());
    if (mine == nullptr || peer == nullptr) {
      std::fprintf(out, "not measured\n");
      continue;
    }
    int shortFiles = 0;
    int files = 0;
    double worst = INFINITY;
    std::string worstName;
    for (const std::string& name : names) {
      const FileResult* a = findFile(*mine, name);
      const FileResult* b = findFile(*peer, name);
      if (a == nullptr || b == nullptr || exempt(t.metric, name)) continue;
      ++files;
      const double q = quotient(*a, *b, t.metric);
      if (q < t.perFile) ++shortFiles;
      if (q < worst) {
        worst = q;
        worstName = name;
      }
    }
    const double whole = quotient(mine->total(), peer->total(), t.metric);
    const bool wholeOk = whole >= t.whole;
    ++measured;
    if (shortFiles == 0 && wholeOk) ++metAll;
    std::fprintf(out, "%3d/%-3d  %-24s %7.3f  %7.3f (>= %.2f) %s\n", shortFiles, files,
                 worstName.c_str(), worst, whole, t.whole, wholeOk ? "met" : "NOT met");
  }
}

// The peer's name in a table heading.
const char* shortName(const char* peer) {
  if (std::strcmp(peer, "libdeflate") == 0) return "ld";
  if (std::strcmp(peer, "brotli") == 0) return "br";
  return peer;
}

// The per-kind table: a Markdown table with one line per file (and the
// whole set), one column per target; '!' marks a figure short of its goal.
void printMatrix(const std::vector<RowResult>& rows, const std::vector<std::string>& names,
                 std::FILE* out) {
  std::vector<const Target*> targets;
  for (const Target& t : kTargets) {
    if (findRow(rows, "qarn", t.level) != nullptr && findRow(rows, t.peer, t.peerLevel) != nullptr)
      targets.push_back(&t);
  }
  if (targets.empty()) return;
  std::fprintf(out, "\nPer file, Qarn's figure over the peer's ('!' = short of the goal):\n\n");
  std::fprintf(out, "| %-24s |", "file");
  for (const Target* t : targets) std::fprintf(out, " %2d %-5s |", t->level, metricName(t->metric));
  std::fprintf(out, "\n|%s|", std::string(26, '-').c_str());
  for (size_t i = 0; i < targets.size(); ++i) std::fprintf(out, "---------:|");
  std::fprintf(out, "\n| %-24s |", "goal: x peer");
  for (const Target* t : targets) {
    char peer[16];
    std::snprintf(peer, sizeof peer, "%s%d", shortName(t->peer), t->peerLevel);
    char cell[24];
    std::snprintf(cell, sizeof cell, "%.2f %s", t->perFile, peer);
    std::fprintf(out, " %-8s |", cell);
  }
  std::fprintf(out, "\n");
  std::vector<std::string> lines = names;
  lines.push_back("ALL");
  for (const std::string& name : lines) {
    std::fprintf(out, "| %-24s |", name.c_str());
    for (const Target* t : targets) {
      const RowResult* mine = findRow(rows, "qarn", t->level);
      const RowResult* peer = findRow(rows, t->peer, t->peerLevel);
      const bool whole = name == "ALL";
      const FileResult* a = whole ? nullptr : findFile(*mine, name);
      const FileResult* b = whole ? nullptr : findFile(*peer, name);
      if (!whole && (a == nullptr || b == nullptr)) {
        std::fprintf(out, " %8s |", "-");
        continue;
      }
      const double q = whole ? quotient(mine->total(), peer->total(), t->metric)
                             : quotient(*a, *b, t->metric);
      const bool ok = q >= (whole ? t->whole : t->perFile) || exempt(t->metric, name);
      std::fprintf(out, " %7.3f%s |", q, ok ? " " : "!");
    }
    std::fprintf(out, "\n");
  }
}

// Every level on the already compressed files: growth over the input.
void printStoredCheck(const std::vector<RowResult>& rows, const std::vector<std::string>& names,
                      std::FILE* out) {
  std::fprintf(out, "\nAlready compressed files (%s*), every level stored within %.2f %%:\n",
               kCompressedPrefix, kStoredGrowth * 100);
  int checked = 0;
  int over = 0;
  double worst = -INFINITY;
  std::string worstAt;
  for (const RowResult& row : rows) {
    if (row.codec != "qarn" || row.failed) continue;
    for (const std::string& name : names) {
      if (name.rfind(kCompressedPrefix, 0) != 0) continue;
      const FileResult* f = findFile(row, name);
      if (f == nullptr || f->size == 0) continue;
      ++checked;
      const double growth =
          static_cast<double>(f->compressed) / static_cast<double>(f->size) - 1.0;
      if (growth > kStoredGrowth) ++over;
      if (growth > worst) {
        worst = growth;
        worstAt = "level " + std::to_string(row.level) + " on " + name;
      }
    }
  }
  if (checked == 0) {
    std::fprintf(out, "  not measured\n");
    return;
  }
  std::fprintf(out, "  %d level-file pairs, %d over; largest growth %+.4f %% (%s)\n", checked, over,
               worst * 100, worstAt.c_str());
}

// Every level's decoding speed on every file against a floor peer's.
void printDecodeFloor(const std::vector<RowResult>& rows, const std::vector<std::string>& names,
                      const Floor& floor, std::FILE* out) {
  std::fprintf(out, "\nDecoding at least %.2fx as fast as %s %d on every file:\n", floor.factor,
               floor.peer, floor.level);
  const RowResult* peer = findRow(rows, floor.peer, floor.level);
  if (peer == nullptr) {
    std::fprintf(out, "  not measured\n");
    return;
  }
  int levels = 0;
  int levelsShort = 0;
  for (int level = 1; level < 64; ++level) {
    const RowResult* found = findRow(rows, "qarn", level);
    if (found == nullptr) continue;
    const RowResult& row = *found;
    ++levels;
    int shortFiles = 0;
    int files = 0;
    double worst = INFINITY;
    std::string worstName;
    for (const std::string& name : names) {
      const FileResult* a = findFile(row, name);
      const FileResult* b = findFile(*peer, name);
      if (a == nullptr || b == nullptr || exempt(Metric::kDecompress, name)) continue;
      ++files;
      const double q = quotient(*a, *b, Metric::kDecompress);
      if (q < floor.factor) ++shortFiles;
      if (q < worst) {
        worst = q;
        worstName = name;
      }
    }
    if (shortFiles > 0) ++levelsShort;
    std::fprintf(out, "  qarn %-2d %3d/%-3d short, slowest %-24s %6.3fx, whole set %6.3fx\n",
                 row.level, shortFiles, files, worstName.c_str(), worst,
                 quotient(row.total(), peer->total(), Metric::kDecompress));
  }
  std::fprintf(out, "  %d levels, %d with a file short\n", levels, levelsShort);
}

// The level curve has no dent when each level compresses more slowly than
// the one below it and at least as well, over the whole data set; the files
// on which a neighbouring pair dents are counted beside it. Only neighbouring
// levels that were both measured are compared.
void printCurveCheck(const std::vector<RowResult>& rows, const std::vector<std::string>& names,
                     std::FILE* out) {
  std::fprintf(out,
               "\nLevel curve (each level slower than the one below, ratio at least as high;\n"
               "whole set, and the files whose ratio drops):\n");
  int pairs = 0;
  int dents = 0;
  for (int level = 1; level < 64; ++level) {
    const RowResult* lower = findRow(rows, "qarn", level);
    const RowResult* upper = findRow(rows, "qarn", level + 1);
    if (lower == nullptr || upper == nullptr) continue;
    ++pairs;
    const FileResult t0 = lower->total();
    const FileResult t1 = upper->total();
    const double r0 = figure(t0, Metric::kRatio);
    const double r1 = figure(t1, Metric::kRatio);
    const double s0 = figure(t0, Metric::kCompress);
    const double s1 = figure(t1, Metric::kCompress);
    const bool ratioOk = r1 >= r0;
    const bool speedOk = s1 < s0;
    int fileDrops = 0;
    std::string worstName;
    double worst = INFINITY;
    for (const std::string& name : names) {
      const FileResult* a = findFile(*lower, name);
      const FileResult* b = findFile(*upper, name);
      if (a == nullptr || b == nullptr) continue;
      const double q = ratio(*b) / std::max(ratio(*a), 1e-9);
      if (q < 1.0) ++fileDrops;
      if (q < worst) {
        worst = q;
        worstName = name;
      }
    }
    if (ratioOk && speedOk && fileDrops == 0) continue;
    if (!ratioOk || !speedOk) ++dents;
    std::fprintf(out, "  %s %d -> %d: ratio %.3f -> %.3f%s, compress %.1f -> %.1f MB/s%s",
                 ratioOk && speedOk ? "      " : "dent at", level, level + 1, r0, r1,
                 ratioOk ? "" : " (lower)", s0, s1, speedOk ? "" : " (not slower)");
    if (fileDrops > 0) {
      std::fprintf(out, "; ratio lower on %d files, most on %s (%.4fx)", fileDrops,
                   worstName.c_str(), worst);
    }
    std::fprintf(out, "\n");
  }
  if (pairs == 0) {
    std::fprintf(out, "  not measured\n");
  } else {
    std::fprintf(out, "  %d neighbouring pairs, %d dents over the whole set\n", pairs, dents);
  }
}

}  // namespace

void printGoalCheck(const std::vector<RowResult>& rows, std::FILE* out) {
  const std::vector<std::string> names = fileNames(rows);
  int measured = 0;
  int metAll = 0;
  printTargetSummary(rows, names, measured, metAll, out);
  std::fprintf(out, "  %d goals measured, %d met on every file and on the whole set\n", measured,
               metAll);
  printMatrix(rows, names, out);
  printStoredCheck(rows, names, out);
  for (const Floor& floor : kFloors) printDecodeFloor(rows, names, floor, out);
  printCurveCheck(rows, names, out);
}

}  // namespace mulvex::bench
