#!/usr/bin/env bash
# codec-incompressible.sh - Qarn on data that is already compressed, on
# mixed data, and on small buffers, one thread, in memory (qarn_bench):
#
#  1. Already compressed files, every level 1-22: the first 8 MiB of the
#     kernel's .tar.xz, of the Python HTML tar under gzip -6 and of cc1plus
#     under gzip -6. (The PNG images of the Python documentation are too
#     small and too compressible for this; they go into the mixed tar.) Goal check
#     per file: levels 1-3 at least 1,000 MB/s, every level at least
#     100 MB/s, output at most 0.01 % larger than the input.
#  2. Mixed data, every level, output size only (ratio must not fall when
#     the codec changes; compare with an earlier CSV): the first 24 MiB of
#     the kernel tar slice, of cc1plus, and of a tar of compressible and
#     compressed members (kernel sources, the .xz and .gz slices, part of
#     cc1plus, the PNGs).
#  3. Small buffers (qarn_bench --small 1,4,16,64): Qarn's one-shot calls
#     and its calls through reused contexts beside libdeflate, with the
#     allocations per call.
#
#   bench/codec-incompressible.sh [--quick]     (results: bench/results/incompressible-*)
#
# --quick: one run per row, levels 1,3,9,19 only, pieces of 1 and 64 KiB.
# Needs bench/prepare-data.sh first (the kernel tar slice, the HTML tar and
# cc1plus) and a built qarn_bench (bench/run-all.sh or the README's cmake).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="$root/build-bench/qarn_bench"
[ -x "$bin" ] || { echo "codec-incompressible: build qarn_bench first" >&2; exit 1; }
quick=0
[ "${1:-}" = "--quick" ] && quick=1
data="$here/data"
for f in "$data/linux-6.1-64M.tar" "$data/python-3.11-html.tar" "$data/cc1plus"; do
  [ -s "$f" ] || { echo "codec-incompressible: run bench/prepare-data.sh first ($f)" >&2; exit 1; }
done

inc="$data/incompressible"
mix="$data/mixed"
mkdir -p "$inc" "$mix" "$here/results"
[ -s "$inc/linux-6.1.tar.xz-8M" ] || head -c 8388608 /usr/src/linux-source-6.1.tar.xz > "$inc/linux-6.1.tar.xz-8M"
gzip_slice() {  # gzip_slice SOURCE TARGET: the first 8 MiB of SOURCE under gzip -6
  [ -s "$2" ] && return 0
  # Through a file: gzip writing into a pipe that head closes early would
  # end the script (pipefail).
  gzip -6 -c "$1" > "$2.part"
  head -c 8388608 "$2.part" > "$2"
  rm -f "$2.part"
}
gzip_slice "$data/python-3.11-html.tar" "$inc/python-html.tar.gz-8M"
gzip_slice "$data/cc1plus" "$inc/cc1plus.gz-8M"
if [ ! -s "$mix/mixed.tar" ]; then
  parts="$(mktemp -d)"
  head -c 8000000 "$data/linux-6.1-64M.tar" > "$parts/a.tar"
  head -c 4000000 "$inc/linux-6.1.tar.xz-8M" > "$parts/b.xz"
  head -c 6000000 "$data/cc1plus" > "$parts/c.bin"
  head -c 3000000 "$inc/python-html.tar.gz-8M" > "$parts/d.gz"
  tar -C "$(readlink -f /usr/share/doc/python3-doc/html)" --sort=name --mtime=2023-01-01 \
    --owner=0 --group=0 --numeric-owner -chf "$parts/e.tar" _images
  tail -c 5000000 "$data/linux-6.1-64M.tar" > "$parts/f.tar"
  tar -C "$parts" --sort=name --mtime=2023-01-01 --owner=0 --group=0 --numeric-owner \
    -cf "$mix/mixed.tar" .
  rm -rf "$parts"
fi
ln -sf ../linux-6.1-64M.tar "$mix/linux-6.1-64M.tar"
ln -sf ../cc1plus "$mix/cc1plus"

cd "$here/results"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$quick" = 1 ]; then
  levels=1,3,9,19 runs=(--runs 1) pieces=1,64
else
  levels=1-22 runs=(--runs 5 --max-seconds 3) pieces=1,4,16,64
fi

"$bin" --data "$inc" --per-file "${runs[@]}" --no-goals --csv incompressible-files.csv \
  "qarn:$levels" > incompressible-files.txt
# Goal check per file from the CSV: codec,level,file,bytes,compressed,ratio,cMB/s,dMB/s,status
awk -F, 'NR > 1 && $3 != "ALL" {
  fast = ($2 <= 3) ? 1000 : 100
  grow = ($5 - $4) * 100.0 / $4
  ok = ($7 >= fast && grow <= 0.01) ? "ok" : "MISSED"
  if (ok != "ok") missed++
  printf "level %2d  %-24s %9.1f MB/s (goal %4d)  %+.4f %% size  %s\n", $2, $3, $7, fast, grow, ok
} END { printf "\nincompressible goal: %s\n", missed ? missed " rows missed" : "every row holds" }' \
  incompressible-files.csv | tee incompressible-goals.txt | tail -n 1

"$bin" --data "$mix" --max-mib 24 --per-file --runs 1 --no-goals --csv incompressible-mixed.csv \
  "qarn:$levels" > incompressible-mixed.txt
grep -E "^qarn" incompressible-mixed.txt | grep -v " ALL " | awk '{print $2, $3, $5}' |
  column -t > incompressible-mixed-sizes.txt
echo "mixed data: output sizes per level in bench/results/incompressible-mixed-sizes.txt"

"$bin" --data "$root/bench/data/codec" --small "$pieces" "${runs[@]}" \
  --csv incompressible-small.csv > incompressible-small.txt
grep " ALL " incompressible-small.txt
