#!/usr/bin/env bash
# small-inputs.sh - the per-input costs of the program, side by side with
# its peers in one run, each row against its goal:
#
#   tree      mulvex -r over the Python HTML documentation (about 1,000
#             files, copied to tmpfs) beside pigz -k -r, at every -p from 1
#             to the number of cores: mulvex at least 3x as fast as pigz at
#             each -p, and at -p(cores) no slower than 1.1x its own -p1.
#             Every output of -p1 is decompressed and compared; the outputs
#             of every other -p are compared with those of -p1.
#   tiny      a 6-byte file, compressed and decompressed, beside gzip: within
#             1 ms of gzip's wall time.
#   stored    8 MB of an .xz file (already compressed) at levels 1-22, one
#             thread: levels 1-3 at least 1 GB/s, every level at least
#             100 MB/s, the output at most 0.01 % larger than the input.
#   oneframe  mulvex -d -p1 of a file of one frame (English prose, the
#             Python documentation's text sources, at most the level's frame
#             size and 10 MB) into /dev/null at levels 1-22, beside
#             qarn_bench's whole-buffer decode of the same bytes at the same
#             level: within 10 % of the library's time plus the tiny-input
#             decompression time.
#
# Times are hyperfine's best of --runs runs (default 10; the tree row uses
# a third of them, at least 3), so a shared machine's noise counts as little
# as it can. MB is 10^6 bytes.
#
#   bench/small-inputs.sh [--rows "tree tiny stored oneframe"] [--runs N]
#                         [--threads "LIST"] [--levels "LIST"]
#                         [--mulvex PATH] [--qarn-bench PATH]
#
# Needs hyperfine, pigz, gzip, python3-doc and linux-source-6.1 (the Debian
# packages), and qarn_bench for the oneframe row (cmake -DMULVEX_BENCH=ON).
# Prints one table per row and writes bench/results/small-inputs-*.csv.
set -euo pipefail

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
results="$bench_dir/results"

rows="tree tiny stored oneframe"
runs=10
threads=""
levels=""
mulvex=""
qarn_bench=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) rows="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    --mulvex) mulvex="$2"; shift 2 ;;
    --qarn-bench) qarn_bench="$2"; shift 2 ;;
    *) echo "$(basename "$0"): unknown argument $1 (see the comment at its top)" >&2; exit 2 ;;
  esac
done
cores=$(nproc)
[ -n "$threads" ] || threads="$(seq -s ' ' 1 "$cores")"
[ -n "$levels" ] || levels="$(seq -s ' ' 1 22)"
for candidate in "$mulvex" "$root/build-bench/mulvex" "$root/build/mulvex"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then mulvex="$candidate"; break; fi
done
for candidate in "$qarn_bench" "$root/build-bench/qarn_bench" "$root/build/qarn_bench"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then qarn_bench="$candidate"; break; fi
done
[ -x "$mulvex" ] || { echo "no mulvex binary (build first or give --mulvex)" >&2; exit 2; }
mulvex="$(cd "$(dirname "$mulvex")" && pwd)/$(basename "$mulvex")"
for tool in hyperfine pigz gzip; do
  command -v "$tool" > /dev/null || { echo "needs $tool (scripts/install-deps.sh bench)" >&2; exit 2; }
done

scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="${TMPDIR:-/tmp}"
work="$(mktemp -d "$scratch_root/mulvex-small-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$results"
stamp="$(date -u +%Y%m%dT%H%M%S)"
failures=0

echo "mulvex: $mulvex"
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %T') UTC"
echo "best of $runs runs per case (hyperfine); work files on $scratch_root"

# best_seconds ARGS...: hyperfine over one command (-N, stdout to
# /dev/null); prints the best wall time in seconds.
best_seconds() {
  local csv="$work/hf.csv"
  hyperfine -N --style none --output=null -w 1 -r "$runs" --export-csv "$csv" "$@" \
    > /dev/null 2>&1
  awk -F, 'NR == 2 { print $7 }' "$csv"  # command,mean,stddev,median,user,system,min,max
}

# verdict OK: prints "yes", or "NO" and counts a missed goal (in a file:
# verdicts are printed from command substitutions).
verdict() {
  if [ "$1" = 1 ]; then echo yes; else echo NO; echo x >> "$work/missed"; fi
}

le() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? 1 : 0 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }'; }

row_tree() {
  local docs tree="$work/tree" p base mulvex_s pigz_s ratio csv="$results/small-inputs-tree-$stamp.csv"
  docs="$(ls -d /usr/share/doc/python3*-doc/html 2>/dev/null | head -n 1)"
  [ -n "$docs" ] || { echo "tree: needs python3-doc" >&2; failures=$((failures + 1)); return; }
  cp -rL "$docs" "$tree"
  # Its two .gz files go: pigz skips them and fails the run for it.
  find "$tree" -name '*.gz' -delete
  local files bytes
  files=$(find "$tree" -type f | wc -l)
  bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  # The outputs of the previous run go before each run: FILE.qrn and
  # FILE.gz of every FILE, by name. A script, so that hyperfine needs no
  # shell for it.
  find "$tree" -type f -printf '%p.qrn\0%p.gz\0' > "$work/outputs.list"
  printf '#!/bin/sh\nxargs -0 rm -f < "%s"\n' "$work/outputs.list" > "$work/clean.sh"
  chmod +x "$work/clean.sh"
  local clean="$work/clean.sh"
  local saved_runs=$runs
  runs=$(( runs / 3 > 3 ? runs / 3 : 3 ))
  echo
  echo "## tree: mulvex -q -r and pigz -k -r over $files files ($bytes bytes), best of $runs"
  echo "| -p | mulvex ms | pigz ms | pigz / mulvex | >= 3x |"
  echo "|---:|---:|---:|---:|:---:|"
  echo "threads,mulvex_seconds,pigz_seconds" > "$csv"
  local first="" last="" first_digest=""
  for p in $threads; do
    mulvex_s=$(best_seconds --prepare "$clean" "$mulvex -q -r -p$p $tree")
    # The outputs of the last run stay: -p1's are decoded, the others
    # compared with -p1's, byte for byte.
    local digest
    digest=$(cd "$tree" && find . -name '*.qrn' -print0 | sort -z |
      xargs -0 sh -c 'for f; do printf "%s\n" "$f"; cat "$f"; done' _ | md5sum)
    if [ -z "$first" ]; then
      first=$mulvex_s
      first_digest=$digest
      local bad=0 count=0 f
      while IFS= read -r -d '' f; do
        count=$((count + 1))
        "$mulvex" -q -d -c "$f" < /dev/null | cmp -s - "${f%.qrn}" || bad=$((bad + 1))
      done < <(find "$tree" -name '*.qrn' -print0)
      if [ "$count" -ne "$files" ]; then
        echo "tree: $count outputs for $files files; without one:" >&2
        find "$tree" -type f ! -name '*.qrn' -exec sh -c '[ -e "$1.qrn" ] || echo "  $1"' _ {} \; >&2
        failures=$((failures + 1))
      fi
      [ "$bad" -eq 0 ] || { echo "tree: $bad outputs of -p$p do not decode to their file" >&2; failures=$((failures + 1)); }
    elif [ "$digest" != "$first_digest" ]; then
      echo "tree: the outputs of -p$p differ from those of -p${threads%% *}" >&2
      failures=$((failures + 1))
    fi
    last=$mulvex_s
    pigz_s=$(best_seconds --prepare "$clean" "pigz -k -r -p$p $tree")
    ratio=$(awk -v a="$pigz_s" -v b="$mulvex_s" 'BEGIN { printf "%.2f", a / b }')
    echo "| $p | $(ms "$mulvex_s") | $(ms "$pigz_s") | $ratio | $(verdict "$(le 3 "$ratio")") |"
    echo "$p,$mulvex_s,$pigz_s" >> "$csv"
  done
  "$clean"
  runs=$saved_runs
  local limit
  limit=$(awk -v a="$first" 'BEGIN { print 1.1 * a }')
  echo "mulvex at -p${threads##* } vs -p${threads%% *}: $(ms "$last") ms vs $(ms "$first") ms," \
    "at most 1.1x: $(verdict "$(le "$last" "$limit")")"
}

tiny_decompress_seconds=""
row_tiny() {
  printf 'hello\n' > "$work/tiny"
  gzip -c "$work/tiny" > "$work/tiny.gz"
  "$mulvex" -q -c "$work/tiny" > "$work/tiny.qrn"
  local saved_runs=$runs mc gc md gd
  runs=$(( runs * 20 ))
  mc=$(best_seconds "$mulvex -q -c $work/tiny")
  gc=$(best_seconds "gzip -c $work/tiny")
  md=$(best_seconds "$mulvex -q -d -c $work/tiny.qrn")
  gd=$(best_seconds "gzip -d -c $work/tiny.gz")
  echo
  echo "## tiny: a 6-byte file, best of $runs"
  echo "| direction | mulvex ms | gzip ms | difference ms | within 1 ms |"
  echo "|---|---:|---:|---:|:---:|"
  local d
  d=$(awk -v a="$mc" -v b="$gc" 'BEGIN { print a - b }')
  echo "| compress | $(ms "$mc") | $(ms "$gc") | $(ms "$d") | $(verdict "$(le "$d" 0.001)") |"
  d=$(awk -v a="$md" -v b="$gd" 'BEGIN { print a - b }')
  echo "| decompress | $(ms "$md") | $(ms "$gd") | $(ms "$d") | $(verdict "$(le "$d" 0.001)") |"
  runs=$saved_runs
  tiny_decompress_seconds=$md
  echo "direction,mulvex_seconds,gzip_seconds" > "$results/small-inputs-tiny-$stamp.csv"
  printf 'compress,%s,%s\ndecompress,%s,%s\n' "$mc" "$gc" "$md" "$gd" >> "$results/small-inputs-tiny-$stamp.csv"
}

ultra_for() { [ "$1" -gt 19 ] && echo "--ultra -$1" || echo "-$1"; }

row_stored() {
  local xz=/usr/src/linux-source-6.1.tar.xz
  [ -r "$xz" ] || { echo "stored: needs linux-source-6.1" >&2; failures=$((failures + 1)); return; }
  local in="$work/xz8m" size=8000000 level s out rate extra
  head -c "$size" "$xz" > "$in"
  local csv="$results/small-inputs-stored-$stamp.csv"
  echo "level,seconds,output_bytes" > "$csv"
  echo
  echo "## stored: $size bytes of $(basename "$xz"), mulvex -p1 -c, best of $runs"
  echo "| level | MB/s | output bytes | larger by % | speed goal | size goal |"
  echo "|---:|---:|---:|---:|:---:|:---:|"
  for level in $levels; do
    s=$(best_seconds "$mulvex -q -p1 $(ultra_for "$level") -c $in")
    "$mulvex" -q -p1 $(ultra_for "$level") -c "$in" > "$work/xz.qrn"
    "$mulvex" -q -d -c "$work/xz.qrn" | cmp -s - "$in" || { echo "stored: level $level does not round-trip" >&2; failures=$((failures + 1)); }
    out=$(stat -c %s "$work/xz.qrn")
    rate=$(awk -v b="$size" -v s="$s" 'BEGIN { printf "%.0f", b / s / 1e6 }')
    extra=$(awk -v o="$out" -v b="$size" 'BEGIN { printf "%.4f", 100 * (o - b) / b }')
    local goal=100
    [ "$level" -le 3 ] && goal=1000
    echo "| $level | $rate | $out | $extra | $(verdict "$(le "$goal" "$rate")") | $(verdict "$(le "$extra" 0.01)") |"
    echo "$level,$s,$out" >> "$csv"
  done
}

row_oneframe() {
  [ -x "$qarn_bench" ] || { echo "oneframe: needs qarn_bench (cmake -DMULVEX_BENCH=ON)" >&2; failures=$((failures + 1)); return; }
  local sources prose="$work/prose"
  sources="$(ls -d /usr/share/doc/python3*-doc/html/_sources 2>/dev/null | head -n 1)"
  [ -n "$sources" ] || { echo "oneframe: needs python3-doc" >&2; failures=$((failures + 1)); return; }
  find -L "$sources" -name '*.txt' -type f -print0 | sort -z | xargs -0 cat > "$prose.all"
  head -c 10000000 "$prose.all" > "$prose"
  if [ -z "$tiny_decompress_seconds" ]; then
    printf 'hello\n' > "$work/tiny"
    "$mulvex" -q -c "$work/tiny" > "$work/tiny.qrn"
    local saved_runs=$runs
    runs=$(( runs * 20 ))
    tiny_decompress_seconds=$(best_seconds "$mulvex -q -d -c $work/tiny.qrn")
    runs=$saved_runs
  fi
  local csv="$results/small-inputs-oneframe-$stamp.csv"
  echo "level,bytes,mulvex_seconds,library_seconds,tiny_seconds" > "$csv"
  echo
  echo "## oneframe: mulvex -d -p1 -c of one frame > /dev/null vs qarn_bench whole-buffer decode, best of $runs"
  echo "(tiny-input decompression: $(ms "$tiny_decompress_seconds") ms)"
  echo "| level | bytes | mulvex ms | library ms | library MB/s | goal ms | within 10 % |"
  echo "|---:|---:|---:|---:|---:|---:|:---:|"
  local level frame bytes f m lib_rate lib goal
  for level in $levels; do
    frame=$("$mulvex" -vvv -p1 $(ultra_for "$level") -c /dev/null 2>&1 >/dev/null |
      sed -n 's/^Chosen frame size: \([0-9]*\).*/\1/p')
    bytes=$(( frame < 10000000 ? frame : 10000000 ))
    f="$work/frame$level"
    head -c "$bytes" "$prose" > "$f"
    "$mulvex" -q -p1 $(ultra_for "$level") -c "$f" > "$f.qrn"
    "$mulvex" -q -d -p1 -c "$f.qrn" | cmp -s - "$f" || { echo "oneframe: level $level does not round-trip" >&2; failures=$((failures + 1)); }
    m=$(best_seconds "$mulvex -q -d -p1 -c $f.qrn")
    # The last column of qarn_bench's total line is decompression MB/s.
    lib_rate=$("$qarn_bench" --file "$f" --runs "$runs" --max-seconds 3 --no-goals "qarn:$level" 2>/dev/null |
      awk -v l="$level" '$1 == "qarn" && $2 == l && $3 == "ALL" { print $NF }')
    lib=$(awk -v b="$bytes" -v r="$lib_rate" 'BEGIN { print b / (r * 1e6) }')
    goal=$(awk -v a="$lib" -v t="$tiny_decompress_seconds" 'BEGIN { print 1.1 * (a + t) }')
    echo "| $level | $bytes | $(ms "$m") | $(ms "$lib") | $lib_rate | $(ms "$goal") | $(verdict "$(le "$m" "$goal")") |"
    echo "$level,$bytes,$m,$lib,$tiny_decompress_seconds" >> "$csv"
  done
}

for row in $rows; do
  case "$row" in
    tree | tiny | stored | oneframe) "row_$row" ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
done
echo
missed=0
[ -f "$work/missed" ] && missed=$(wc -l < "$work/missed")
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); goals missed: $missed;" \
  "other failures: $failures"
[ "$failures" -eq 0 ] && [ "$missed" -eq 0 ]
