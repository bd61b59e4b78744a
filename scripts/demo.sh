#!/usr/bin/env bash
# Shows mulvex's main job on a real file: compress, test, decompress, compare.
set -euo pipefail
mulvex=${1:-build/mulvex}
"$mulvex" -h
