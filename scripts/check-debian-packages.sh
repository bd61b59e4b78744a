#!/usr/bin/env bash
# Builds the Debian packages on a clean clone of the committed tree and checks
# them as a Debian user meets them: lintian reports no error; the .deb files
# install with `apt-get install ./*.deb`; the smoke tests of debian/tests/ pass
# against the installed files; `apt-get purge` removes them again, and the
# machine is left as it was found: the packages and any dependency their
# installation pulled in are gone, and none of their files is left behind.
#
# Usage: scripts/check-debian-packages.sh [--keep]   (as root, or with sudo)
#   DEB_BUILD_OPTIONS is passed to the build (CI sets nocheck: see .ci/run);
#   JOBS sets the build's parallelism (default: the number of processors).
#   The build fails when libqarn.so.0 exports a function that
#   debian/libqarn0.symbols does not list (dpkg-gensymbols check level 2): the
#   file must name every function with the version that added it.
# Exit status 0 when every step passed; the last line is a summary.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
keep=0
[ "${1:-}" = --keep ] && keep=1
jobs=${JOBS:-$(nproc)}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The binary packages of debian/control.
mapfile -t packages < <(sed -n 's/^Package: *//p' "$source_dir/debian/control")

installed_set() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ {print $2}' | sort; }
for pkg in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    echo "$pkg is installed on this machine: this check would replace and purge it; remove it first" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/check-deb.XXXXXX")
[ $keep = 1 ] && echo "keeping $work"
installed_ours=0
pulled=""
cleanup() {
  if [ $installed_ours = 1 ]; then
    $sudo apt-get purge -y -qq "${packages[@]}" $pulled >/dev/null 2>&1 || true
  fi
  [ $keep = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", b - a }'; }

# ---- Build on a clean clone ------------------------------------------------------
t=$EPOCHREALTIME
git clone -q --no-hardlinks "$source_dir" "$work/mulvex"
(cd "$work/mulvex" && env DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=$jobs" \
  DPKG_GENSYMBOLS_CHECK_LEVEL=${DPKG_GENSYMBOLS_CHECK_LEVEL:-2} \
  dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || {
  tail -n 40 "$work/build.log"
  echo "check-debian-packages: dpkg-buildpackage FAILED (DEB_BUILD_OPTIONS='${DEB_BUILD_OPTIONS:-}')"
  exit 1
}
echo "built (DEB_BUILD_OPTIONS='${DEB_BUILD_OPTIONS:-}', $(elapsed "$t")):"
(cd "$work" && for deb in *.deb; do
  printf '  %-36s %8d bytes, %6d KiB installed\n' "$deb" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done)
grep -E '[0-9]+% tests passed' "$work/build.log" | sed 's/^/  dh_auto_test: /' || true

# ---- lintian -----------------------------------------------------------------------
t=$EPOCHREALTIME
lintian_status=0
lintian_out=$(cd "$work" && lintian --fail-on error --display-info --pedantic ./*.changes 2>&1) ||
  lintian_status=$?
lintian_out=$(echo "$lintian_out" | grep -v 'running with root privileges' || true)
if [ $lintian_status -ne 0 ]; then
  echo "$lintian_out"
  echo "check-debian-packages: lintian reports errors (or failed: status $lintian_status)"
  exit 1
fi
echo "lintian: no error ($(elapsed "$t"))${lintian_out:+; it says:}"
[ -z "$lintian_out" ] || echo "$lintian_out" | sed 's/^/  /'

# ---- Install, smoke tests, purge ---------------------------------------------------
before=$(installed_set)
# What the installation adds besides the packages themselves (dependencies
# missing on this machine): removed again with them.
pulled=$(cd "$work" && apt-get install -s --no-install-recommends ./*.deb 2>/dev/null |
  awk '$1 == "Inst" {print $2}' | sed 's/:.*//' | grep -vxF -f <(printf '%s\n' "${packages[@]}") || true)
t=$EPOCHREALTIME
installed_ours=1
(cd "$work" && $sudo apt-get install -y -qq --no-install-recommends ./*.deb >"$work/install.log" 2>&1) || {
  tail -n 20 "$work/install.log"
  echo "check-debian-packages: apt-get install ./*.deb FAILED"
  exit 1
}
echo "installed with apt-get install ./*.deb ($(elapsed "$t"))"
owned=$(dpkg -L "${packages[@]}" | sort -u)

status=0
"$work/mulvex/scripts/run-smoke-tests.sh" | sed 's/^/  /' || status=1

t=$EPOCHREALTIME
$sudo apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || {
  tail -n 20 "$work/purge.log"
  echo "check-debian-packages: apt-get purge FAILED"
  exit 1
}
installed_ours=0
if [ -n "$pulled" ]; then
  $sudo apt-get purge -y -qq $pulled >/dev/null 2>&1 || true
  echo "  purged what the installation pulled in: $(echo $pulled)"
fi
for pkg in "${packages[@]}" $pulled; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^.[^n]'; then
    echo "  still installed after the purge: $pkg"
    status=1
  fi
done
# Other changes to the installed set are not this check's (another session
# may install packages meanwhile); they are shown, not counted.
after=$(installed_set)
[ "$before" = "$after" ] ||
  echo "  note: the installed packages changed meanwhile:" $(diff <(echo "$before") <(echo "$after") | grep '^[<>]')
left=""
while read -r path; do
  [ -n "$path" ] && [ -e "$path" ] && [ ! -d "$path" ] && left+=" $path"
done <<<"$owned"
[ -z "$left" ] || { echo "  files left after the purge:$left"; status=1; }
for dir in /usr/lib/python3/dist-packages/qarn /usr/include/qarn "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/qarn"; do
  [ ! -e "$dir" ] || { echo "  left after the purge: $dir"; status=1; }
done
[ $status -ne 0 ] || echo "purged: the packages and what they pulled in are gone, no file left ($(elapsed "$t"))"

if [ $status -eq 0 ]; then
  echo "check-debian-packages: built, lintian clean of errors, installed, smoke tests passed, purged"
else
  echo "check-debian-packages: FAILED"
fi
exit $status
