#!/usr/bin/env bash
# Installs the qarn module as a pip user would, and runs the Python test suite
# against that installation: a fresh virtual environment of Debian's Python
# that sees Debian's packages (setuptools, pytest, fsspec, Dask), then
# `pip install --no-build-isolation --no-index ./python` (the codec is
# compiled into the module; nothing is fetched), then checks that the module
# imported is the venv's, that the package's version is the library's, and
# runs python/tests from outside the source tree.
#
# Usage: scripts/check-pip-install.sh MULVEX   (the mulvex program the tests
#        compare with; KEEP=1 keeps the venv)
# Exit status 0 when everything passed; the last line is a summary.
set -euo pipefail
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 MULVEX   (a built or installed mulvex program)" >&2
  exit 2
fi
mulvex=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/check-pip.XXXXXX")
[ "${KEEP:-0}" = 1 ] && echo "keeping $work"
# The build writes python/build and python/qarn.egg-info: both are removed
# again unless they were there before.
trap_dirs=()
for dir in build qarn.egg-info; do
  [ -e "$source_dir/python/$dir" ] || trap_dirs+=("$source_dir/python/$dir")
done
cleanup_build() { [ ${#trap_dirs[@]} -eq 0 ] || rm -rf "${trap_dirs[@]}"; }
trap 'cleanup_build; [ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py=$work/venv/bin/python
start=$EPOCHREALTIME
(cd "$source_dir" && "$py" -m pip install -q --no-build-isolation --no-index ./python)
echo "pip install ./python: $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }') s"

cd "$work"
env -u PYTHONPATH "$py" - "$work/venv" "$source_dir/qarn/qarn.h" <<'PY'
import importlib.metadata
import re
import sys

import qarn

venv, header = sys.argv[1], sys.argv[2]
assert qarn.__file__.startswith(venv + "/"), f"qarn imported from {qarn.__file__}, not the venv"
text = open(header).read()
version = ".".join(re.search(rf"^#define QARN_VERSION_{k} (\d+)", text, re.M).group(1)
                   for k in ("MAJOR", "MINOR", "PATCH"))
assert importlib.metadata.version("qarn") == version == qarn.LIBRARY_VERSION, (
    importlib.metadata.version("qarn"), version, qarn.LIBRARY_VERSION)
data = bytes(range(256)) * 4096
assert qarn.decompress(qarn.compress(data, threads=2)) == data
print(f"qarn {version} from the venv: {qarn.__file__}")
PY
env -u PYTHONPATH MULVEX_BINARY="$mulvex" PYTHONDONTWRITEBYTECODE=1 \
  "$py" -m pytest -q -p no:cacheprovider "$source_dir/python/tests" | tail -n 1 | sed 's/^/pytest: /'
echo "check-pip-install: passed"
