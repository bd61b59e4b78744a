#!/usr/bin/env bash
# codec-split.sh - the full codec benchmark as three single-threaded
# processes side by side (about a third of the wall time of one process),
# then one goal check over their rows. Each process still measures one
# thread; running three at once shares the caches and memory bandwidth, so
# the serial run of run-all.sh is the cleaner one on a quiet machine.
#
#   bench/codec-split.sh [TAG]      (results: bench/results/codec-TAG-{1,2,3}.csv)
#
# brotli 11 (0.5 MB/s, about 6 minutes) is measured only when
# bench/results/codec-brotli11.csv is missing, in a fourth process.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
tag="${1:-final}"
bin="$root/build-bench/qarn_bench"
[ -x "$bin" ] || { echo "codec-split: build qarn_bench first (bench/run-all.sh)" >&2; exit 1; }
mkdir -p "$here/results"
cd "$here/results"

common=(--runs 3 --max-seconds 20 --per-file --no-goals)
"$bin" "${common[@]}" --csv "codec-$tag-1.csv" qarn:1-12 libdeflate lz4 lz4hc > "codec-$tag-1.txt" &
"$bin" "${common[@]}" --csv "codec-$tag-2.csv" qarn:13-17 brotli:1,3,5,6,9 > "codec-$tag-2.txt" &
"$bin" "${common[@]}" --csv "codec-$tag-3.csv" qarn:18-22 xz > "codec-$tag-3.txt" &
if [ ! -s codec-brotli11.csv ]; then
  "$bin" --runs 1 --per-file --no-goals --csv codec-brotli11.csv brotli:11 > codec-brotli11.txt &
fi
status=0
for job in $(jobs -p); do wait "$job" || status=1; done

refs=()
for f in codec-brotli11.csv "codec-$tag-1.csv" "codec-$tag-2.csv" "codec-$tag-3.csv"; do
  refs+=(--reference "$f")
done
cat "codec-$tag-1.txt" "codec-$tag-2.txt" "codec-$tag-3.txt" | grep -E " ALL |FAILED" || true
"$bin" --goals-only "${refs[@]}" | tee "codec-$tag-goals.txt" | sed -n '/Goal check/,$p'
"$here/table.sh" codec codec-brotli11.csv "codec-$tag-1.csv" "codec-$tag-2.csv" \
  "codec-$tag-3.csv" > "codec-$tag-table.md"
"$here/plot.sh" codec-brotli11.csv "codec-$tag-1.csv" "codec-$tag-2.csv" "codec-$tag-3.csv"
exit "$status"
