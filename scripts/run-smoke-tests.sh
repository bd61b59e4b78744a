#!/usr/bin/env bash
# Runs the smoke tests of debian/tests/ against the installed packages, as
# autopkgtest runs them: each test named in debian/tests/control starts in an
# empty temporary folder with AUTOPKGTEST_TMP set to it, a clean environment
# (no PYTHONPATH, LD_LIBRARY_PATH or PKG_CONFIG_PATH leading to a build
# tree) and /usr/bin first on PATH; a test passes when it exits 0 and writes
# nothing to standard error (unless its Restrictions allow stderr). Checks
# first that the packages each test depends on are installed.
#
# Usage: scripts/run-smoke-tests.sh [TEST...]   (default: every test)
# Exit status 0 when every test passed; the last line is a summary.
set -uo pipefail
tests_dir=$(cd "$(dirname "$0")/../debian/tests" && pwd)
control=$tests_dir/control

# One line per test: NAME|DEPENDS|RESTRICTIONS (stanzas are blank-line separated).
stanzas() {
  awk '
    /^#/ { next }
    /^[[:space:]]*$/ { if (t != "") print t "|" d "|" r; t = d = r = ""; next }
    /^Tests:/ { sub(/^Tests:[[:space:]]*/, ""); t = $0; key = "t"; next }
    /^Depends:/ { sub(/^Depends:[[:space:]]*/, ""); d = $0; key = "d"; next }
    /^Restrictions:/ { sub(/^Restrictions:[[:space:]]*/, ""); r = $0; key = "r"; next }
    /^[[:space:]]/ { if (key == "d") d = d " " $0; else if (key == "t") t = t " " $0; else if (key == "r") r = r " " $0; next }
    { key = "" }
    END { if (t != "") print t "|" d "|" r }' "$control"
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

passed=0
failed=()
while IFS='|' read -r names depends restrictions; do
  for name in $names; do
    if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
    missing=""
    for dep in $(echo "$depends" | tr ',' ' '); do
      installed "$dep" || missing+=" $dep"
    done
    if [ -n "$missing" ]; then
      echo "FAIL $name: not installed:$missing"
      failed+=("$name")
      continue
    fi
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/smoke-$name.XXXXXX")
    mkdir "$tmp/work" "$tmp/home"
    start=$EPOCHREALTIME
    (cd "$tmp/work" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME="$tmp/home" LANG=C.UTF-8 TMPDIR="$tmp" AUTOPKGTEST_TMP="$tmp/work" \
      timeout 600 "$tests_dir/$name") >"$tmp/stdout" 2>"$tmp/stderr"
    status=$?
    seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
    if [ $status -eq 0 ] && { [ ! -s "$tmp/stderr" ] || [[ "$restrictions" == *allow-stderr* ]]; }; then
      passed=$((passed + 1))
      printf 'ok   %s (%.1f s): %s\n' "$name" "$seconds" "$(tail -n 1 "$tmp/stdout")"
    else
      failed+=("$name")
      printf 'FAIL %s (exit status %d%s)\n' "$name" $status "$([ -s "$tmp/stderr" ] && echo ', wrote to stderr')"
      tail -n 20 "$tmp/stdout" "$tmp/stderr" | sed 's/^/     | /'
    fi
    rm -rf "$tmp"
  done
done < <(stanzas)

total=$((passed + ${#failed[@]}))
if [ "$total" -eq 0 ]; then
  echo "smoke tests: no test ran"
  exit 1
fi
if [ ${#failed[@]} -eq 0 ]; then
  echo "smoke tests: all $total passed"
  exit 0
fi
echo "smoke tests: ${#failed[@]} of $total FAILED: ${failed[*]}"
exit 1
