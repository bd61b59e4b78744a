#!/usr/bin/env bash
# roundtrip-sweep.sh - a time-bounded hunt for inputs the codec does not
# round-trip: every member of the kernel tarball at levels 1-12, members
# below 256 KiB (and a sample of bigger ones) at 13-22, the tarball in 8 MiB
# pieces at every level, the streaming API with tiny pieces, random
# parameters, and the other bench data (word list, cc1plus, Python HTML) at
# every level, and the first 256 MiB streamed in 64 MiB frames at some
# levels. Builds the static library in build-sweep/.
#
#   bench/roundtrip-sweep.sh [--asan] [SECONDS]   (default 1100: about 20 minutes on 15 cores)
#
# --asan: library and sweep under AddressSanitizer + UBSan (build-sweep-asan/),
# inputs and frames in buffers of exactly their size; a fault aborts that
# process, and the last RUN line of its .err log names the input.
#
# Fourteen processes. Failing inputs are kept in $SWEEP_FAIL_DIR (default
# /tmp/roundtrip-sweep); logs go to $SWEEP_FAIL_DIR/logs. Exit status 1 when
# any input failed to round-trip.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="$root/bench/data"
asan=0
if [ "${1:-}" = "--asan" ]; then asan=1; shift; fi
secs="${1:-1100}"
export SWEEP_FAIL_DIR="${SWEEP_FAIL_DIR:-/tmp/roundtrip-sweep}"
logs="$SWEEP_FAIL_DIR/logs"
mkdir -p "$logs"
build="$root/build-sweep"
cmake_flags=(-DCMAKE_BUILD_TYPE=Release)
cxx_flags=(-O2)
if [ "$asan" = 1 ]; then
  build="$root/build-sweep-asan"
  cmake_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMULVEX_SANITIZE=address,undefined)
  cxx_flags=(-O1 -g -fsanitize=address,undefined)
  export EXACT=1
fi
cmake -S "$root" -B "$build" -DMULVEX_TESTS=OFF "${cmake_flags[@]}" >/dev/null &&
  cmake --build "$build" -j8 --target qarn >/dev/null || exit 2
sweep="$build/roundtrip-sweep"
g++ "${cxx_flags[@]}" -std=c++20 -Wall -Wextra -I"$root" -o "$sweep" \
  "$root/bench/roundtrip-sweep.cpp" "$build/qarn/libqarn.a" -lxxhash -lm -pthread || exit 2

tar="$data/linux-6.1.tar"
for w in 0 1 2; do "$sweep" "$tar" members $w 3 1-12 "$secs" >"$logs/members-$w.log" 2>"$logs/members-$w.err" & done
for w in 0 1 2 3 4; do "$sweep" "$tar" small $w 5 13-22 "$secs" >"$logs/small-$w.log" 2>"$logs/small-$w.err" & done
"$sweep" "$tar" chunks 0 1 1-22 "$secs" $((8 << 20)) >"$logs/chunks.log" 2>"$logs/chunks.err" &
"$sweep" "$tar" stream 0 1 1-22 "$secs" >"$logs/stream.log" 2>"$logs/stream.err" &
"$sweep" "$data/linux-6.1-256M.tar" streamchunks 0 1 1-9,12,16 "$secs" $((64 << 20)) \
  >"$logs/streamchunks.log" 2>"$logs/streamchunks.err" &
"$sweep" "$tar" params 0 1 1 "$secs" >"$logs/params.log" 2>"$logs/params.err" &
"$sweep" "$data/cc1plus" chunks 0 1 1-22 "$secs" $((4 << 20)) >"$logs/cc1plus.log" 2>"$logs/cc1plus.err" &
("$sweep" "$data/american-english-huge" chunks 0 1 1-22 "$secs" $((4 << 20))
 "$sweep" "$data/python-3.11-html.tar" chunks 0 1 1-22 "$secs" $((4 << 20))) >"$logs/other.log" 2>"$logs/other.err" &
wait
grep -h '^DONE' "$logs"/*.log
status=0
if grep -h '^FAIL' "$logs"/*.log; then status=1; fi
if grep -l 'ERROR: AddressSanitizer\|runtime error' "$logs"/*.err; then status=1; fi
[ "$status" = 0 ] || exit 1
echo "no round-trip failure"
