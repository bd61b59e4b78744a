// goals.h - the targets Qarn's levels are held against, checked on a run.
#ifndef MULVEX_BENCH_GOALS_H
#define MULVEX_BENCH_GOALS_H

#include <cstdio>
#include <vector>

#include "bench/results.h"

namespace mulvex::bench {

// Writes one line per target to `out`: "met", "NOT met" (with the figures
// compared) or "not measured" when a row it needs is missing or failed.
// Every figure is the whole-data-set total of its row.
void printGoalCheck(const std::vector<RowResult>& rows, std::FILE* out);

}  // namespace mulvex::bench

#endif  // MULVEX_BENCH_GOALS_H
