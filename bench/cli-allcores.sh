#!/usr/bin/env bash
# cli-allcores.sh - the strong end on all cores, in one run: mulvex at levels
# 10-22 beside xz -1..-9 -T N and plzip -1..-9 -n N on the first 300 MB of the
# kernel tarball, every output decompressed and compared with the input. Then
# the check of the strong end's goals and the picture of ratio against speed.
#
#   bench/cli-allcores.sh [--bytes N] [--threads N] [--levels "10 ... 22"]
#                         [--peer-levels "1 ... 9"] [--runs N] [--mulvex PATH]
#                         [--tag TAG] [--no-plot]
#
# Defaults: 300,000,000 bytes, all cores, one run per case. Prints per case the
# ratio, compression MB/s, decompression MB/s (same thread count) and peak
# resident memory of compression (GNU time %M); writes
# bench/results/allcores-TAG.csv and draws docs/bench-allcores.png (gnuplot).
# Goals checked (one line each, "met" or "NOT met"):
#   mulvex -19 at least as fast as plzip -6 and at least xz -6's ratio;
#   every mulvex level from 10 to 19 on or beyond the line joining the peers'
#   points (the upper frontier of all xz and plzip levels, ratio against the
#   logarithm of the speed, straight between neighbouring points; left of the
#   slowest point it is the best peer ratio, right of the fastest that one's).
# Exit status 1 when a case failed or did not round-trip. Run it on a quiet
# machine: every case uses all cores. A smoke test: --bytes 20000000
# --threads 2 --levels "10 19" --peer-levels "1 6" (a few minutes).
set -uo pipefail
source "$(dirname "$0")/cli-common.sh"

bytes=300000000
n_threads="$(nproc)"
levels="10 11 12 13 14 15 16 17 18 19 20 21 22"
peer_levels="1 2 3 4 5 6 7 8 9"
tag=allcores
plot=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bytes) bytes="$2"; shift 2 ;;
    --threads) n_threads="$2"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    --peer-levels) peer_levels="$2"; shift 2 ;;
    --tag) tag="$2"; shift 2 ;;
    --no-plot) plot=0; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
parse_common_args "${args[@]+"${args[@]}"}"
case "$bytes" in '' | *[!0-9]*) echo "--bytes needs a number" >&2; exit 2 ;; esac

# The measured slice: the first `bytes` bytes of the kernel tarball.
tar="$data/linux-6.1.tar"
[ -s "$tar" ] || "$bench_dir/prepare-data.sh" > /dev/null
input="$data/linux-6.1-first-$bytes.tar"
if [ ! -s "$input" ]; then
  head -c "$bytes" "$tar" > "$input.part" && mv "$input.part" "$input"
fi
input_bytes=$(stat -c %s "$input")
cat "$input" > /dev/null
mkdir -p "$results" "$work"

csv="$results/allcores-$tag.csv"
echo "tool,level,threads,bytes,compressed,ratio,seconds,MBps,dMBps,peak_MiB,status" > "$csv"
print_machine
echo "# threads: $n_threads for every case"
printf "%-7s %5s %8s %9s %9s %9s %8s\n" tool level ratio "MB/s" "dec MB/s" "peak MiB" check
failures=0
run_case() {  # run_case TOOL LEVEL
  local tool="$1" level="$2" packed status=ok size speed dspeed ratio cpeak
  packed="$work/allcores.$(suffix_of "$tool")"
  compress_cmd "$tool" "$level" "$n_threads" "$input"
  if ! timed "$packed" "${cmd[@]}"; then
    status=FAILED
  else
    speed=$(mbps "$input_bytes" "$seconds")
    cpeak="$peak_mib"
    decompress_cmd "$tool" "$n_threads" "$packed"
    if ! timed "$work/allcores.out" "${cmd[@]}"; then
      status=FAILED
    else
      dspeed=$(mbps "$input_bytes" "$seconds")
      cmp -s "$work/allcores.out" "$input" || status=MISMATCH
    fi
  fi
  if [ "$status" != ok ]; then
    failures=$((failures + 1))
    printf "%-7s %5s %s\n" "$tool" "$level" "$status"
    echo "$tool,$level,$n_threads,$input_bytes,,,,,,,$status" >> "$csv"
  else
    size=$(stat -c %s "$packed")
    ratio=$(awk -v a="$input_bytes" -v b="$size" 'BEGIN { printf "%.3f", a / b }')
    printf "%-7s %5s %8s %9s %9s %9s %8s\n" "$tool" "$level" "$ratio" "$speed" "$dspeed" \
      "$cpeak" "$status"
    echo "$tool,$level,$n_threads,$input_bytes,$size,$ratio,$seconds,$speed,$dspeed,$cpeak,ok" \
      >> "$csv"
  fi
  rm -f "$packed" "$work/allcores.out"
}
# Interleaved, so that a change of the machine's load spreads over all tools.
for level in $levels; do run_case mulvex "$level"; done
for level in $peer_levels; do
  run_case xz "$level"
  run_case plzip "$level"
done

# The goals, from the CSV.
echo
awk -F, '
  FNR == 1 || $11 != "ok" { next }
  { r[$1 " " $2] = $6; s[$1 " " $2] = $8
    if ($1 != "mulvex") { n++; ps[n] = $8; pr[n] = $6; pn[n] = $1 " -" $2 } }
  function frontier(x,   i, j, t, lo, hi, best, bestRatio, m, fx, fr, k) {
    # The upper frontier of the peer points: those no other point beats on
    # both speed and ratio, in increasing speed.
    m = 0
    for (i = 1; i <= n; i++) {
      dominated = 0
      for (j = 1; j <= n; j++)
        if (j != i && ps[j] >= ps[i] && pr[j] >= pr[i] && (ps[j] > ps[i] || pr[j] > pr[i])) dominated = 1
      if (!dominated) { m++; fx[m] = ps[i]; fr[m] = pr[i] }
    }
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
      if (fx[j] < fx[i]) { t = fx[i]; fx[i] = fx[j]; fx[j] = t; t = fr[i]; fr[i] = fr[j]; fr[j] = t }
    if (m == 0) return 0
    if (x <= fx[1]) return fr[1]
    if (x >= fx[m]) return fr[m]
    for (k = 1; k < m; k++)
      if (x <= fx[k + 1]) {
        t = (log(x) - log(fx[k])) / (log(fx[k + 1]) - log(fx[k]))
        return fr[k] + t * (fr[k + 1] - fr[k])
      }
    return fr[m]
  }
  END {
    if (("mulvex 19" in r) && ("plzip 6" in s))
      printf "goal: mulvex -19 speed >= plzip -6: %.1f vs %.1f MB/s: %s\n", s["mulvex 19"],
        s["plzip 6"], (s["mulvex 19"] >= s["plzip 6"] ? "met" : "NOT met")
    if (("mulvex 19" in r) && ("xz 6" in r))
      printf "goal: mulvex -19 ratio >= xz -6: %.3f vs %.3f: %s\n", r["mulvex 19"], r["xz 6"],
        (r["mulvex 19"] >= r["xz 6"] ? "met" : "NOT met")
    if (n == 0) exit
    for (level = 10; level <= 19; level++) {
      k = "mulvex " level
      if (!(k in r)) continue
      line = frontier(s[k])
      printf "goal: mulvex -%d on or beyond the peers\x27 line: ratio %.3f at %.1f MB/s, line %.3f: %s\n",
        level, r[k], s[k], line, (r[k] >= line ? "met" : "NOT met")
    }
  }' "$csv"

if [ "$plot" = 1 ]; then
  if ! command -v gnuplot > /dev/null; then
    echo "cli-allcores: gnuplot missing (apt-get install gnuplot-nox): no picture" >&2
  else
    tmp="$(mktemp -d)"
    for tool in mulvex xz plzip; do
      awk -F, -v t="$tool" 'FNR > 1 && $1 == t && $11 == "ok" { print $8, $6, $2 }' "$csv" \
        | sort -k3,3n > "$tmp/$tool.dat"
    done
    mkdir -p "$root/docs"
    plots=""
    for tool in mulvex xz plzip; do
      [ -s "$tmp/$tool.dat" ] || continue
      case "$tool" in
        mulvex) colour='#c00000'; width=3 ;; xz) colour='#2ca02c'; width=1.5 ;;
        *) colour='#1f77b4'; width=1.5 ;;
      esac
      plots="$plots '$tmp/$tool.dat' using 1:2 with linespoints lw $width lc rgb '$colour' pt 7 ps 0.8 title '$tool',"
      plots="$plots '$tmp/$tool.dat' using 1:2:3 with labels offset 0.9,0.5 font ',8' notitle,"
    done
    gnuplot <<GNUPLOT
set terminal pngcairo size 1100,700 font 'Sans,11'
set output '$root/docs/bench-allcores.png'
set title 'All cores ($n_threads threads), first $input_bytes bytes of the Linux 6.1 tarball'
set logscale x 10
set xlabel 'compression speed (MB/s, log scale)'
set ylabel 'ratio (uncompressed / compressed)'
set grid xtics mxtics ytics
set key outside right top
plot ${plots%,}
GNUPLOT
    rm -rf "$tmp"
    echo "cli-allcores: wrote docs/bench-allcores.png and $csv"
  fi
fi
[ "$failures" -eq 0 ]
