#!/usr/bin/env bash
# Builds the benchmark data set under bench/data/ (git-ignored) from Debian
# packages, installing them when missing.
#
#   bench/prepare-data.sh [SLICE_MIB]
#
# Files made (each only when missing, so a second run is instant):
#   linux-6.1.tar            the kernel source tarball, about 1.3 GB (CLI benchmarks)
#   linux-6.1-<N>M.tar       its first SLICE_MIB MiB (default 64; in-memory codec benchmark)
#   python-3.11-html.tar     the Python HTML documentation as one tar, files sorted by name
#   american-english-huge    the large English word list
#   cc1plus                  a compiled x86-64 binary (the GCC 12 C++ compiler proper)
# The in-memory set is the last four; `bench/data/codec/` holds links to them.
#
#   bench/prepare-data.sh --kinds
#
# also builds the wider set of bench/data/kinds/ (one file per kind of data,
# each cut to at most KIND_MIB MiB, default 8), installing its packages when
# missing. bench/README.md lists each file, its package and how it is made.
set -euo pipefail

kinds=0
if [ "${1:-}" = "--kinds" ]; then kinds=1; shift; fi

here="$(cd "$(dirname "$0")" && pwd)"
data="$here/data"
slice_mib="${1:-64}"
case "$slice_mib" in '' | *[!0-9]*) echo "prepare-data: SLICE_MIB must be a number" >&2; exit 2 ;; esac

"$here/../scripts/install-deps.sh" bench

kernel_xz=/usr/src/linux-source-6.1.tar.xz
html_dir=/usr/share/doc/python3-doc/html
words=/usr/share/dict/american-english-huge
binary=/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus
for f in "$kernel_xz" "$words" "$binary"; do
  [ -e "$f" ] || { echo "prepare-data: missing $f" >&2; exit 1; }
done
[ -d "$html_dir/" ] || { echo "prepare-data: missing $html_dir" >&2; exit 1; }

mkdir -p "$data" "$data/codec"

# Writes to a temporary name first so that an interrupted run leaves no
# truncated file behind that a later run would take as complete.
make_file() {  # make_file TARGET COMMAND...
  local target="$1"; shift
  [ -s "$target" ] && return 0
  echo "prepare-data: making $target"
  "$@" > "$target.part"
  mv "$target.part" "$target"
}

make_file "$data/linux-6.1.tar" xz -dc "$kernel_xz"
make_file "$data/linux-6.1-${slice_mib}M.tar" head -c "$((slice_mib * 1024 * 1024))" "$data/linux-6.1.tar"
# Sorted names and fixed metadata so every machine gets the same bytes.
make_file "$data/python-3.11-html.tar" tar -C "$(readlink -f "$html_dir")/.." --sort=name \
  --mtime=2023-01-01 --owner=0 --group=0 --numeric-owner -chf - html
make_file "$data/american-english-huge" cat "$words"
make_file "$data/cc1plus" cat "$binary"

rm -f "$data/codec/"*
for f in "linux-6.1-${slice_mib}M.tar" python-3.11-html.tar american-english-huge cc1plus; do
  ln -s "../$f" "$data/codec/$f"
done

ls -l "$data" "$data/codec"
[ "$kinds" -eq 1 ] || exit 0
exec "$here/prepare-kinds.sh"
