#!/usr/bin/env bash
# run-all.sh - the whole benchmark in one command: data set, build, in-memory
# codec benchmark with goal check, plots, and (with --cli) the CLI benchmarks.
#
#   bench/run-all.sh [--quick] [--cli] [--mib N]
#     --quick   one run per row, a short row set, CLI on a 64 MiB slice
#     --cli     also run cli-compress.sh and cli-decompress.sh
#     --mib N   slice of the kernel tarball for the CLI benchmarks (default 0: whole)
# Builds into build-bench/ with -DMULVEX_BENCH=ON. Results: bench/results/,
# pictures: docs/bench-compress.png and docs/bench-decompress.png.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
quick=0
cli=0
mib=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; mib=64; shift ;;
    --cli) cli=1; shift ;;
    --mib) mib="$2"; shift 2 ;;
    *) echo "run-all: unknown argument $1" >&2; exit 2 ;;
  esac
done

"$here/prepare-data.sh" > /dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DMULVEX_BENCH=ON \
  -DMULVEX_TESTS=OFF > /dev/null
cmake --build "$root/build-bench" -j6 --target qarn_bench mulvex

mkdir -p "$here/results"
cd "$here/results"
if [ "$quick" = 1 ]; then
  "$root/build-bench/qarn_bench" --quick --csv codec.csv | tee codec.txt
else
  # Slow rows stop repeating once a direction took 20 s on a file: their
  # single run is long enough to time well.
  "$root/build-bench/qarn_bench" --runs 3 --max-seconds 20 --per-file --csv codec.csv |
    tee codec.txt
fi
"$here/plot.sh" codec.csv

if [ "$cli" = 1 ]; then
  extra=(--mib "$mib")
  [ "$quick" = 1 ] && extra=(--quick)
  "$here/cli-compress.sh" "${extra[@]}" | tee cli-compress.txt
  "$here/cli-decompress.sh" "${extra[@]}" | tee cli-decompress.txt
fi
