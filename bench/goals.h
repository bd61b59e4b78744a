// goals.h - the targets Qarn's levels are held against, checked on a run.
#ifndef MULVEX_BENCH_GOALS_H
#define MULVEX_BENCH_GOALS_H

#include <cstdio>
#include <vector>

#include "bench/results.h"

namespace mulvex::bench {

// Writes the goal check to `out`. Per target: how many files fall short of
// Qarn's per-file goal against the peer on the same file, the worst file,
// and the whole-data-set figure against its own goal ("not measured" when a
// row it needs is missing or failed); then the per-file table of every
// target, the check that already compressed files (named "compressed*") are
// stored, the decoding-speed floors of every level on every file
// (libdeflate 6, and eight times xz 6), and the level curve. All rows are
// expected to hold the same files.
void printGoalCheck(const std::vector<RowResult>& rows, std::FILE* out);

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_GOALS_H
