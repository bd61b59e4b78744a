#!/usr/bin/env bash
# The qarn module for Python and qarn.dask against their goals.
#
#   bench/python-dask.sh [--build DIR] [--workers N] [--runs R] [--blocksize 32MiB]
#                         [--only buffers|lines|cluster]
#
# Needs a Release build with the module (default build/, as `make` makes it)
# and the data set of prepare-data.sh (the kernel tarball and its first 64
# MiB; made when missing). Compressed copies (mulvex -3, pigz -3, gzip -3)
# are kept in bench/data/python/. Prints the figures and the goal checks;
# the exit status is 1 when a goal is not met.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build="$(cd "$build" && pwd)"
[ -x "$build/mulvex" ] && ls "$build"/python/qarn/_qarn*.so >/dev/null 2>&1 || {
  echo "python-dask: $build has no mulvex and qarn module; build it first (make)" >&2
  exit 2
}
"$here/prepare-data.sh" >/dev/null
command -v pigz >/dev/null || "$here/../scripts/install-deps.sh" bench

work="$here/data/python"
mkdir -p "$work"
# The C library's own speed on one buffer, the baseline of compress() and
# decompress(): linked with the same static archive as the module.
cc -O2 -I"$here/.." -c "$here/qarn_buffer_bench.c" -o "$work/qarn_buffer_bench.o"
c++ "$work/qarn_buffer_bench.o" "$build/qarn/libqarn.a" -lxxhash -o "$work/qarn_buffer_bench"

exec /usr/bin/python3 "$here/python_bench.py" --build "$build" --data "$here/data" \
  --work "$work" "${args[@]}"
