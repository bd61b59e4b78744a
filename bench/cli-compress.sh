#!/usr/bin/env bash
# cli-compress.sh - compression of the kernel tarball by mulvex and by the
# parallel peers, side by side in one run, every output verified by
# decompressing it with the same tool and comparing it with the input.
#
#   bench/cli-compress.sh [--quick] [--mib N] [--threads "1 2 4 15"] [--tools "..."]
#                         [--levels "1 3 9 19"] [--runs N] [--mulvex PATH]
#
# Cases: mulvex at --levels (default 1 3 9 19), pigz -1/-6/-9, xz -3/-6,
# plzip -6, pbzip2 -9, lbzip2 -9, each at every thread count. Prints ratio,
# MB/s, speed-up over the same tool and level on one thread, and peak
# resident memory (GNU time %M); writes bench/results/cli-compress.csv.
# Exit status 1 when any case failed or did not round-trip.
set -uo pipefail
source "$(dirname "$0")/cli-common.sh"
parse_common_args "$@"
[ -n "$tools" ] || tools="mulvex pigz xz plzip pbzip2 lbzip2"
[ -n "$levels" ] || levels="1 3 9 19"
prepare_input

levels_of() {
  case "$1" in
    mulvex) echo "$levels" ;; pigz) echo "1 6 9" ;; xz) echo "3 6" ;; plzip) echo 6 ;;
    pbzip2 | lbzip2) echo 9 ;;
  esac
}

csv="$results/cli-compress.csv"
echo "tool,level,threads,bytes,compressed,ratio,seconds,MBps,speedup,peak_MiB,status" > "$csv"
print_machine
printf "%-7s %5s %7s %8s %9s %8s %9s %8s\n" tool level threads ratio "MB/s" speedup "peak MiB" check
failures=0
declare -A single
for tool in $tools; do
  for level in $(levels_of "$tool"); do
    for n in $threads; do
      packed="$work/out.$(suffix_of "$tool")"
      compress_cmd "$tool" "$level" "$n" "$input"
      status=ok
      if ! timed "$packed" "${cmd[@]}"; then
        status=FAILED
      else
        decompress_cmd "$tool" "$(nproc)" "$packed"
        "${cmd[@]}" | cmp -s - "$input" || status=MISMATCH
      fi
      if [ "$status" != ok ]; then
        failures=$((failures + 1))
        printf "%-7s %5s %7s %s\n" "$tool" "$level" "$n" "$status"
        echo "$tool,$level,$n,$input_bytes,,,,,,,$status" >> "$csv"
        rm -f "$packed"
        continue
      fi
      size=$(stat -c %s "$packed")
      speed=$(mbps "$input_bytes" "$seconds")
      [ "$n" = 1 ] && single["$tool $level"]="$speed"
      speedup=$(awk -v s="$speed" -v one="${single["$tool $level"]:-}" \
        'BEGIN { if (one == "" || one == 0) print "-"; else printf "%.2f", s / one }')
      ratio=$(awk -v a="$input_bytes" -v b="$size" 'BEGIN { printf "%.3f", a / b }')
      printf "%-7s %5s %7s %8s %9s %8s %9s %8s\n" "$tool" "$level" "$n" "$ratio" "$speed" \
        "$speedup" "$peak_mib" "$status"
      echo "$tool,$level,$n,$input_bytes,$size,$ratio,$seconds,$speed,$speedup,$peak_mib,$status" \
        >> "$csv"
      [ "$keep" = 1 ] || rm -f "$packed"
    done
  done
done
echo "# CSV: $csv"
[ "$failures" -eq 0 ]
