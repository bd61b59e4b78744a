#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if missing.
# Usage: scripts/install-deps.sh [build|fuzz|bench|docs|deb|pip]...   (default: build)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The Build-Depends of debian/control, one package name per line: versions,
# architectures and build profiles dropped, the first of alternatives kept,
# and the virtual packages debhelper's sequences are named by mapped to the
# packages that provide them.
build_depends() {
  sed -n '/^Build-Depends:/,/^[^[:space:]]/p' "$source_dir/debian/control" |
    sed -e '/^Build-Depends:/s/^Build-Depends://' -e '/^[^[:space:]]/d' | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' -e 's/[[:space:]]//g' |
    sed -e 's/^debhelper-compat$/debhelper/' -e 's/^dh-sequence-python3$/dh-python/' | sed '/^$/d'
}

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
    # dpkg-buildpackage -b of debian/ and the checks of its result: the
    # Build-Depends, the tools that build and check packages, and what the
    # smoke tests of debian/tests/ compile with.
    deb) mapfile -t build_deps < <(build_depends)
         want+=("${build_deps[@]}" build-essential dpkg-dev fakeroot lintian gcc libc6-dev tar) ;;
    # pip install ./python in a venv of Debian's Python, without a package index.
    pip) want+=(python3-venv python3-pip python3-setuptools python3-wheel python3-dev libxxhash-dev
                pkg-config g++ python3-pytest) ;;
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
