#!/usr/bin/env bash
# Shows mulvex's main job on real data: a tar of this source tree and the
# mulvex binary itself are compressed, tested, decompressed and compared.
set -euo pipefail
mulvex=$(realpath "${1:-build/mulvex}")
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tar -C "$top" --exclude='./build*' --exclude=./.git --exclude=./bench/data --exclude=./bench/results -cf "$work/source.tar" .
cp "$mulvex" "$work/mulvex-binary"

for file in "$work/source.tar" "$work/mulvex-binary"; do
  name=$(basename "$file")
  cp "$file" "$work/$name.orig"
  echo "== $name ($(stat -c %s "$file") bytes)"
  "$mulvex" "$file"                 # compress: writes $file.qrn, keeps $file
  "$mulvex" -t "$file.qrn"             # test the compressed file
  rm "$file"
  "$mulvex" -d "$file.qrn"          # decompress: writes $file again
  cmp "$file" "$work/$name.orig"
  echo "   round trip exact: $(stat -c %s "$file.qrn") compressed bytes"
done
echo "demo finished: every round trip was exact"
