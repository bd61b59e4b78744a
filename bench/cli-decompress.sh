#!/usr/bin/env bash
# cli-decompress.sh - decompression speed of mulvex files beside the parallel
# peers on their own files of the same data, in one run, every output
# compared with the original.
#
#   bench/cli-decompress.sh [--quick] [--mib N] [--threads "1 2 4 15"] [--tools "..."]
#                           [--levels "1 3 19"] [--runs N] [--mulvex PATH]
#
# Each tool first compresses the input once with all cores (not timed:
# mulvex at each of --levels, default 1 3 19; pigz -6; xz -6; lbzip2 -9;
# plzip -6), then decompresses that file at every thread count into
# /dev/null, timed, and once more into a comparison with the input. Prints
# MB/s (of decompressed output), speed-up over one thread and peak resident
# memory; writes bench/results/cli-decompress.csv. Exit status 1 when any
# case failed or did not round-trip.
set -uo pipefail
source "$(dirname "$0")/cli-common.sh"
parse_common_args "$@"
[ -n "$tools" ] || tools="mulvex pigz xz lbzip2 plzip"
[ -n "$levels" ] || levels="1 3 19"
prepare_input

levels_of() {
  case "$1" in
    mulvex) echo "$levels" ;; pigz | xz | plzip) echo 6 ;; pbzip2 | lbzip2) echo 9 ;;
  esac
}

csv="$results/cli-decompress.csv"
echo "tool,level,threads,bytes,compressed,ratio,seconds,MBps,speedup,peak_MiB,status" > "$csv"
print_machine
printf "%-7s %5s %7s %8s %9s %8s %9s %8s\n" tool level threads ratio "MB/s" speedup "peak MiB" check
failures=0
declare -A single
for tool in $tools; do
  for level in $(levels_of "$tool"); do
    packed="$work/in.$level.$(suffix_of "$tool")"
    compress_cmd "$tool" "$level" "$(nproc)" "$input"
    if ! "${cmd[@]}" > "$packed"; then
      failures=$((failures + 1))
      printf "%-7s %5s %7s %s\n" "$tool" "$level" all "FAILED to compress"
      echo "$tool,$level,,$input_bytes,,,,,,,compress-failed" >> "$csv"
      continue
    fi
    size=$(stat -c %s "$packed")
    ratio=$(awk -v a="$input_bytes" -v b="$size" 'BEGIN { printf "%.3f", a / b }')
    for n in $threads; do
      decompress_cmd "$tool" "$n" "$packed"
      status=ok
      # Timed into /dev/null, so that the file system's write-back (noisy
      # on a shared machine) is not measured; then run once more, untimed,
      # into a comparison with the original.
      if ! timed /dev/null "${cmd[@]}"; then
        status=FAILED
      elif ! "${cmd[@]}" | cmp -s - "$input"; then
        status=MISMATCH
      fi
      if [ "$status" != ok ]; then
        failures=$((failures + 1))
        printf "%-7s %5s %7s %s\n" "$tool" "$level" "$n" "$status"
        echo "$tool,$level,$n,$input_bytes,$size,$ratio,,,,,$status" >> "$csv"
        continue
      fi
      speed=$(mbps "$input_bytes" "$seconds")
      [ "$n" = 1 ] && single["$tool $level"]="$speed"
      speedup=$(awk -v s="$speed" -v one="${single["$tool $level"]:-}" \
        'BEGIN { if (one == "" || one == 0) print "-"; else printf "%.2f", s / one }')
      printf "%-7s %5s %7s %8s %9s %8s %9s %8s\n" "$tool" "$level" "$n" "$ratio" "$speed" \
        "$speedup" "$peak_mib" "$status"
      echo "$tool,$level,$n,$input_bytes,$size,$ratio,$seconds,$speed,$speedup,$peak_mib,$status" \
        >> "$csv"
    done
    [ "$keep" = 1 ] || rm -f "$packed"
  done
done
echo "# CSV: $csv"
[ "$failures" -eq 0 ]
