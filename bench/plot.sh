#!/usr/bin/env bash
# plot.sh - draws the codec benchmark's whole-data-set rows: ratio against
# compression speed and ratio against decompression speed (log x), one curve
# for Qarn's levels and one per peer, each point labelled with its level.
#
#   bench/plot.sh [CSV...]      (default bench/results/codec*.csv)
#
# Writes docs/bench-compress.png and docs/bench-decompress.png (pngcairo).
# When a row appears in several CSVs the last one wins.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
docs="$here/../docs"
if [ $# -eq 0 ]; then
  set -- "$here"/results/codec*.csv
fi
for f in "$@"; do [ -s "$f" ] || { echo "plot: no file $f" >&2; exit 1; }; done
command -v gnuplot > /dev/null || { echo "plot: gnuplot missing (apt-get install gnuplot-nox)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# One data file per curve: "MB/s-compress MB/s-decompress ratio level",
# sorted by level; lz4 and lz4hc share the curve "lz4" (lz4hc's points are
# labelled hc<level>).
awk -F, -v dir="$tmp" '
  FNR == 1 { next }
  $3 == "ALL" && $9 == "ok" { curve = ($1 == "lz4hc") ? "lz4" : $1
                             label = ($1 == "lz4hc") ? "hc" $2 : $2
                             key = curve SUBSEP $2 SUBSEP $1
                             row[key] = $7 " " $8 " " $6 " " label
                             order[key] = ($1 == "lz4hc" ? 100 : 0) + $2
                             curves[curve] = 1 }
  END { for (k in row) { split(k, p, SUBSEP)
                         print order[k], row[k] > (dir "/" p[1] ".unsorted") }
        for (c in curves) print c > (dir "/curves") }
' "$@"
[ -s "$tmp/curves" ] || { echo "plot: no completed rows in $*" >&2; exit 1; }
curves=""
for c in qarn libdeflate xz brotli lz4; do
  [ -f "$tmp/$c.unsorted" ] || continue
  sort -n "$tmp/$c.unsorted" | cut -d' ' -f2- > "$tmp/$c.dat"
  curves="$curves $c"
done

mkdir -p "$docs"
plot_one() {  # plot_one COLUMN XLABEL OUTPUT
  local column="$1" xlabel="$2" out="$3" plots="" c
  for c in $curves; do
    local width=1.5 colour
    case "$c" in
      qarn) width=3; colour='#c00000' ;; libdeflate) colour='#1f77b4' ;; xz) colour='#2ca02c' ;;
      brotli) colour='#ff7f0e' ;; *) colour='#7f7f7f' ;;
    esac
    plots="$plots '$tmp/$c.dat' using $column:3 with linespoints lw $width lc rgb '$colour' pt 7"
    plots="$plots ps 0.8 title '$c',"
    plots="$plots '$tmp/$c.dat' using $column:3:4 with labels offset 0.9,0.5 font ',8' notitle,"
  done
  gnuplot <<GNUPLOT
set terminal pngcairo size 1100,700 font 'Sans,11'
set output '$out'
set title 'In-memory, one thread, whole data set (bench/README.md)'
set logscale x 10
set xlabel '$xlabel (MB/s, log scale)'
set ylabel 'ratio (uncompressed / compressed)'
set grid xtics mxtics ytics
set key outside right top
plot ${plots%,}
GNUPLOT
}
plot_one 1 "compression speed" "$docs/bench-compress.png"
plot_one 2 "decompression speed" "$docs/bench-decompress.png"
echo "plot: wrote $docs/bench-compress.png and $docs/bench-decompress.png"
