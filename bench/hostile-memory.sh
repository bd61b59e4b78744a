#!/usr/bin/env bash
# hostile-memory.sh - peak memory and time of `mulvex -t` on hostile files.
#
# Builds, under bench/results/hostile-work/, files that claim far more than
# they hold or that cost much per byte: size frames declaring 4 GiB, frames
# declaring the largest window, millions of tiny or empty blocks, many tiny
# frames, and output bombs of run blocks (with and without size frames). For
# each, at 1, 4 and all threads, it prints the exit status, the message, the
# peak resident memory (GNU time %M) and the elapsed time, beside an ordinary
# mulvex file for reference. Writes bench/results/hostile-memory.csv.
#
# Usage: bench/hostile-memory.sh [--mulvex PATH] [--threads "LIST"]
# Needs /usr/bin/python3 (to write the files) and GNU time.
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
work="$bench_dir/results/hostile-work"
csv="$bench_dir/results/hostile-memory.csv"
mulvex=""
threads="1 4 $(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --mulvex) mulvex="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    *) echo "usage: $0 [--mulvex PATH] [--threads \"LIST\"]" >&2; exit 2 ;;
  esac
done
if [ -z "$mulvex" ]; then
  for candidate in "$root/build-bench/mulvex" "$root/build/mulvex"; do
    if [ -x "$candidate" ]; then mulvex="$candidate"; break; fi
  done
fi
[ -x "$mulvex" ] || { echo "$0: no mulvex binary (use --mulvex)" >&2; exit 1; }
mulvex="$(realpath "$mulvex")"
[ -x /usr/bin/time ] || { echo "$0: needs GNU time (/usr/bin/time)" >&2; exit 1; }

mkdir -p "$work"
cd "$work"

/usr/bin/python3 - <<'EOF'
import struct
def size_frame(n): return struct.pack('<III', 0x184D2A50, 4, n)
def frame(window_log, blocks): return struct.pack('<I', 0xB54E5251) + bytes([window_log - 10]) + blocks
def block(last, kind, size, content=b''):
    return struct.pack('<I', last | (kind << 1) | (size << 3))[:3] + content
def recorded(f): return size_frame(len(f)) + f
RAW, RUN = 0, 1
def runs(n): return b''.join([block(0, RUN, 131072, b'a')] * (n - 1)) + block(1, RUN, 131072, b'b')
files = {
  'forged-4g-tiny': size_frame(0xFFFFFFFF) + frame(20, block(1, RAW, 1, b'x')),
  'forged-4g-raw64m': size_frame(0xFFFFFFFF) +
      frame(20, b''.join([block(0, RAW, 131072, b'r' * 131072)] * 512)),
  'window-2^41': recorded(frame(41, block(1, RAW, 1, b'x'))),
  'window-2^27-1byte': recorded(frame(27, block(1, RAW, 1, b'x'))),
  'tiny-blocks-2m': recorded(frame(20, b''.join([block(0, RAW, 1, b'x')] * 2000000) + block(1, RAW, 0))),
  'empty-blocks-3m-serial': frame(20, b''.join([block(0, RAW, 0)] * 3000000) + block(1, RAW, 0)),
  'tiny-frames-500k': recorded(frame(20, block(1, RAW, 0))) * 500000,
  'skippable-1m-serial': struct.pack('<II', 0x184D2A51, 0) * 1000000,
  'run-bomb-4g-serial': frame(20, runs(32768)),
  'run-bomb-4x1g-recorded': recorded(frame(20, runs(8192))) * 4,
  'run-bomb-16x1g-recorded': recorded(frame(20, runs(8192))) * 16,
  'run-bomb-16x1g-w27-recorded': recorded(frame(27, runs(8192))) * 16,
}
for name, data in files.items():
    with open(name + '.qrn', 'wb') as f:
        f.write(data)
EOF

# An ordinary file for reference: 64 MiB of the kernel tarball if present.
if [ -f "$bench_dir/data/linux-6.1-64M.tar" ]; then
  "$mulvex" -q -f -3 -o reference-64m.qrn "$bench_dir/data/linux-6.1-64M.tar"
fi

echo "file,bytes,threads,status,peak_kib,seconds,message" > "$csv"
printf '%-26s %10s %4s %3s %10s %8s  %s\n' file bytes -p rc peak_KiB seconds message
for file in *.qrn; do
  bytes=$(stat -c %s "$file")
  for p in $threads; do
    rc=0
    /usr/bin/time -f '%M %e' -o time.txt timeout 600 "$mulvex" -t -p "$p" "$file" \
      2> err.txt || rc=$?
    read -r peak seconds < <(tail -n 1 time.txt)
    message=$(tr '\r' '\n' < err.txt | grep -v '^ *$' | tail -n 1 | sed 's/ *$//')
    printf '%-26s %10s %4s %3s %10s %8s  %s\n' "${file%.qrn}" "$bytes" "$p" "$rc" "$peak" \
      "$seconds" "$message"
    echo "${file%.qrn},$bytes,$p,$rc,$peak,$seconds,\"$message\"" >> "$csv"
  done
done
rm -f time.txt err.txt ./*.qrn  # the files are rebuilt in seconds
echo "CSV: $csv"
