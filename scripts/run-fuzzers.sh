#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*.cpp) with clang, ASan and UBSan and
# runs each for the given number of seconds (default 60) from a copy of its
# seed corpus (fuzz/corpus/<target>/), so the seeds in the tree stay as they
# are. Fails when any target finds a crash; the reproducer is left in the
# build directory's fuzz/ folder.
# Usage: scripts/run-fuzzers.sh [seconds] [target...]
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MULVEX_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${JOBS:-6}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMULVEX_FUZZ=ON \
  -DMULVEX_TESTS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  work="$root/fuzz/corpus-work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    cp -r "$root/fuzz/corpus/$target/." "$work/"
  fi
  echo "== $target: ${seconds}s"
  if ! (cd "$build/fuzz" && "./$target" -max_total_time="$seconds" -max_len=300000 \
        -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 "$work"); then
    echo "== $target: FAILED" >&2
    status=1
  fi
done
exit $status
