#!/usr/bin/env bash
# kinds-split.sh - the whole goal check on the data set of many kinds
# (bench/data/kinds/, made by bench/prepare-kinds.sh) as six single-threaded
# processes side by side, then one goal check over their rows, file by file.
# Each process measures one thread; six at once share the caches and memory
# bandwidth, so figures are a little below those of a quiet serial run. Each
# goal level runs in the process of the peer it is judged against, file by
# file (--by-file), so that both meet the same load; the decoding floor and
# the level curve compare rows of different processes, so read differences
# of a few per cent there as noise.
#
#   bench/kinds-split.sh [TAG]   (results: bench/results/kinds-TAG-{1..6}.csv,
#                                 kinds-TAG-goals.txt)
# Environment: QARN_BENCH (default build-bench/qarn_bench), KINDS_DATA (default
# bench/data/kinds), KINDS_RUNS (default 5), KINDS_SECONDS (default 4: a
# direction stops repeating on a file once its runs took that long).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
tag="${1:-kinds}"
bin="${QARN_BENCH:-$root/build-bench/qarn_bench}"
data="${KINDS_DATA:-$here/data/kinds}"
[ -x "$bin" ] || { echo "kinds-split: build qarn_bench first (bench/run-all.sh)" >&2; exit 1; }
[ -d "$data" ] || { echo "kinds-split: no $data (run bench/prepare-kinds.sh)" >&2; exit 1; }
mkdir -p "$here/results"
cd "$here/results"

# Six groups of about equal time (the strong levels dominate); levels 1, 3
# and 9 beside libdeflate and brotli, 19 and 22 beside xz 6 and 9 (each peer row is
# measured once: the goal check reads the first row of each name).
groups=("qarn:1-12 libdeflate:1,6,9 brotli:6" "qarn:19,22 xz:6,9" "qarn:13,14,17" "qarn:15,16"
        "qarn:18,20" "qarn:21")
common=(--data "$data" --runs "${KINDS_RUNS:-5}" --max-seconds "${KINDS_SECONDS:-4}" --per-file
        --by-file --no-goals)
start=$(date +%s)
i=0
for group in "${groups[@]}"; do
  i=$((i + 1))
  # shellcheck disable=SC2086  # a group is several row arguments
  "$bin" "${common[@]}" --csv "kinds-$tag-$i.csv" $group > "kinds-$tag-$i.txt" &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done

refs=()
for i in $(seq 1 ${#groups[@]}); do refs+=(--reference "kinds-$tag-$i.csv"); done
cat kinds-"$tag"-[0-9].txt | grep -E "FAILED" || true
"$bin" --data "$data" --goals-only "${refs[@]}" > "kinds-$tag-goals.txt"
sed -n '/Goal check/,$p' "kinds-$tag-goals.txt"
echo "kinds-split: $(( $(date +%s) - start )) s"
exit "$status"
