#!/usr/bin/env bash
# table.sh - Markdown tables from the benchmarks' CSV files.
#
#   bench/table.sh codec CSV...   whole-data-set rows of qarn_bench
#   bench/table.sh cli CSV...     rows of cli-compress.sh or cli-decompress.sh
# When a codec row appears in several CSVs the last one wins.
set -euo pipefail
kind="${1:-}"
shift || true
[ $# -gt 0 ] || { echo "usage: bench/table.sh codec|cli CSV..." >&2; exit 2; }
case "$kind" in
  codec)
    echo "| codec | level | ratio | compression MB/s | decompression MB/s |"
    echo "|---|---:|---:|---:|---:|"
    # Qarn first, then the peers, each by level.
    awk -F, 'BEGIN { split("qarn libdeflate xz brotli lz4 lz4hc", f, " ")
                     for (i in f) rank[f[i]] = i }
             FNR > 1 && $3 == "ALL" && $9 == "ok" {
               row[$1 SUBSEP $2] = sprintf("%d %03d | %s | %d | %.3f | %.1f | %.1f |",
                                           rank[$1], $2, $1, $2, $6, $7, $8) }
             END { for (k in row) print row[k] }' "$@" | sort -k1,1n -k2,2n | cut -d' ' -f3-
    ;;
  cli)
    echo "| tool | level | threads | ratio | MB/s | speed-up | peak MiB | check |"
    echo "|---|---:|---:|---:|---:|---:|---:|---|"
    awk -F, 'FNR > 1 { printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n",
                       $1, $2, $3, $6, $8, $9, $10, $11 }' "$@"
    ;;
  *) echo "usage: bench/table.sh codec|cli CSV..." >&2; exit 2 ;;
esac
