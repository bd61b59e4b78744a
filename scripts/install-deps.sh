#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if missing.
# Usage: scripts/install-deps.sh [build|fuzz|bench]...   (default: build)
set -euo pipefail

want=(cmake g++ make pkg-config libgtest-dev libxxhash-dev time)
for set in "${@:-build}"; do
  case "$set" in
    # The qarn module for Python and its tests (fsspec, Dask, pandas).
    build) want+=(python3-dev python3-pytest python3-fsspec python3-dask python3-distributed
                  python3-numpy python3-pandas) ;;
    fuzz) want+=(clang-14 libfuzzer-14-dev libclang-rt-14-dev) ;;
    bench) want+=(libdeflate-dev liblzma-dev libbrotli-dev liblz4-dev libdeflate-tools
                  gnuplot-nox hyperfine pigz xz-utils lz4 brotli bzip2 pbzip2 lbzip2 plzip time
                  linux-source-6.1 python3-doc wamerican-huge) ;;
    docs) want+=(groff-base groff) ;;
    *) echo "unknown package set: $set" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
