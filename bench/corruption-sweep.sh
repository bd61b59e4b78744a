#!/usr/bin/env bash
# corruption-sweep.sh - a long corruption sweep of the mulvex binary.
#
# Compresses a multi-frame sample (the first MiB of the data set's word list,
# repeated to 5 MiB, at level 1: three frames), then decompresses damaged
# copies of it: one random byte changed to a random value at each of COUNT
# random positions (fixed seed), and truncations at COUNT random lengths plus
# every length within 16 bytes of each frame boundary. Every run must end
# within the timeout with status 0 and exactly the original, or status 1 and
# one report line; anything else (a signal, a hang, a wrong success, a
# sanitizer report) is printed and makes the exit status 1.
#
# With --source FILE the sample is the first MiB of FILE repeated instead
# (an executable, for instance, to damage frames of x86-filtered blocks).
#
# Usage: bench/corruption-sweep.sh [--mulvex PATH] [--count N] [--threads N] [--seed N]
#                                  [--source FILE]
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
work="$bench_dir/results/sweep-work"
mulvex=""
count=2000
threads=4
seed=1
source_text=""
while [ $# -gt 0 ]; do
  case "$1" in
    --mulvex) mulvex="$2"; shift 2 ;;
    --count) count="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --source) source_text="$(realpath "$2")"; shift 2 ;;
    *) echo "usage: $0 [--mulvex PATH] [--count N] [--threads N] [--seed N] [--source FILE]" >&2
       exit 2 ;;
  esac
done
if [ -z "$mulvex" ]; then
  for candidate in "$root/build-bench/mulvex" "$root/build/mulvex"; do
    if [ -x "$candidate" ]; then mulvex="$candidate"; break; fi
  done
fi
[ -x "$mulvex" ] || { echo "$0: no mulvex binary (use --mulvex)" >&2; exit 1; }
mulvex="$(realpath "$mulvex")"

mkdir -p "$work"
cd "$work"
[ -n "$source_text" ] || source_text="$bench_dir/data/american-english-huge"
if [ -f "$source_text" ]; then
  for _ in 1 2 3 4 5; do head -c 1048576 "$source_text"; done > original
else
  seq 1 700000 > original
fi
frame_size=$("$mulvex" -vv -f -1 -o original.qrn original 2>&1 | tr '\r' '\n' |
  sed -n 's/^Chosen frame size: //p')
size=$(stat -c %s original.qrn)

# The offsets of the size frames: each announces the length of its frame.
boundaries=$(python3 - <<'EOF'
import struct
data = open('original.qrn', 'rb').read()
at, found = 0, []
while at + 12 <= len(data):
    found.append(at)
    at += 12 + struct.unpack_from('<I', data, at + 8)[0]
found.append(len(data))
print(' '.join(map(str, found)))
EOF
)

RANDOM=$seed
tried=0
caught=0
harmless=0
bad=0

# Runs one damaged copy (damaged.qrn) and classifies the outcome.
check() {
  local what="$1" rc=0
  timeout 60 "$mulvex" -d -q -c -p "$threads" damaged.qrn > out 2> err || rc=$?
  tried=$((tried + 1))
  if [ "$rc" -eq 0 ] && cmp -s out "$2"; then
    harmless=$((harmless + 1))
  elif [ "$rc" -eq 1 ] && [ "$(wc -l < err)" -eq 1 ] && grep -q '^mulvex: damaged.qrn: ' err &&
       ! grep -q -e Sanitizer -e 'runtime error' err; then
    caught=$((caught + 1))
  else
    bad=$((bad + 1))
    echo "BAD: $what: status $rc, $(head -c 300 err)"
    cp damaged.qrn "bad-$bad.qrn"
  fi
}

random32() { echo $(( (RANDOM << 15 | RANDOM) )); }

for ((i = 0; i < count; i++)); do
  cp original.qrn damaged.qrn
  position=$(( $(random32) % size ))
  value=$(( RANDOM % 256 ))
  printf "$(printf '\\%03o' "$value")" | dd of=damaged.qrn bs=1 seek="$position" conv=notrunc \
    status=none
  check "byte $position := $value" original
done

lengths=""
for ((i = 0; i < count / 4; i++)); do lengths+=" $(( $(random32) % size ))"; done
for b in $boundaries; do
  for ((d = -16; d <= 16; d++)); do
    length=$((b + d))
    if [ "$length" -ge 0 ] && [ "$length" -lt "$size" ]; then lengths+=" $length"; fi
  done
done
for length in $lengths; do
  head -c "$length" original.qrn > damaged.qrn
  # A cut exactly between two frames keeps the frames before it: success.
  expected=original
  index=0
  for b in $boundaries; do
    if [ "$length" -eq "$b" ]; then
      head -c $((index * frame_size)) original > expected
      expected=expected
    fi
    index=$((index + 1))
  done
  check "cut at $length" "$expected"
done

echo "file: $size bytes, frames of $frame_size bytes at offsets $boundaries"
echo "runs: $tried ($count changed bytes, the rest truncations), caught: $caught," \
  "harmless: $harmless, bad: $bad"
[ "$bad" -eq 0 ]
