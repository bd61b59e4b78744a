#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the installed package as
# a user would meet it: the files are in place; the shared library exports
# exactly the functions of the public header; every version number agrees;
# the example program builds against the installed library through
# pkg-config and through find_package (shared and static) and round-trips
# real files, also across the mulvex program; tar runs the installed mulvex
# on a small tree; the manual page renders without a warning; the completion
# loads and completes.
#
# Usage: scripts/check-install.sh BUILD_DIR      (KEEP=1 keeps the prefix)
# Exit status 0 when every check passed; the last line is a summary.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR   (a configured and built CMake build directory)" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/check-install.XXXXXX")
prefix=$work/prefix
if [ "${KEEP:-0}" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

passed=0
failed=()
log=$work/log
# check NAME COMMAND...: runs the command with its output in $log, prints one
# line, and keeps count. A failing check prints the tail of its output.
check() {
  local name=$1
  shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed+=("$name")
    echo "FAIL $name"
    tail -n 20 "$log" | sed 's/^/     | /'
  fi
}
# Every program started here could hang on a fault; none may run for long.
t() { timeout 120 "$@"; }

# ---- Installation ------------------------------------------------------------
check "cmake --install into a fresh prefix" t cmake --install "$build_dir" --prefix "$prefix"

pc_file=$(find "$prefix" -name qarn.pc -path '*/pkgconfig/*' | head -n 1)
libdir=$(dirname "$(dirname "${pc_file:-$prefix/lib/pkgconfig/qarn.pc}")")
mulvex=$prefix/bin/mulvex

installed_files() {
  local f missing=0
  for f in "$mulvex" "$libdir/libqarn.a" "$libdir/libqarn.so" "$libdir/libqarn.so.0" \
    "$prefix/include/qarn/qarn.h" "$libdir/pkgconfig/qarn.pc" \
    "$libdir/cmake/qarn/qarnConfig.cmake" "$libdir/cmake/qarn/qarnConfigVersion.cmake" \
    "$prefix/share/man/man1/mulvex.1" "$prefix/share/bash-completion/completions/mulvex"; do
    [ -e "$f" ] || { echo "missing: ${f#"$prefix"/}"; missing=1; }
  done
  [ -x "$mulvex" ] || { echo "not executable: bin/mulvex"; missing=1; }
  return $missing
}
check "installed files" installed_files

# A packager's staged install: everything lands below DESTDIR, and the
# pkg-config file, which finds its prefix from its own place, points there.
staged_install() {
  local stage=$work/stage pc
  DESTDIR=$stage t cmake --install "$build_dir" --prefix /usr/local || return 1
  [ -x "$stage/usr/local/bin/mulvex" ] || { echo "no staged bin/mulvex"; return 1; }
  pc=$(find "$stage" -name qarn.pc | head -n 1)
  [ -n "$pc" ] || { echo "no staged qarn.pc"; return 1; }
  local staged_libdir
  staged_libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir qarn)
  [ -f "$staged_libdir/libqarn.a" ] || { echo "pkg-config libdir '$staged_libdir' is wrong"; return 1; }
  rm -rf "$stage"
}
check "staged install (DESTDIR) stays relocatable" staged_install

# ---- The shared library --------------------------------------------------------
# The names declared QARN_API in the installed header, one per line.
header_functions() {
  grep -v '^[[:space:]]*#' "$prefix/include/qarn/qarn.h" | tr '\n' ' ' | grep -o 'QARN_API [^(;]*(' |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u
}
exports_match_header() {
  local exported declared
  exported=$(nm -D --defined-only "$libdir/libqarn.so.0" | awk 'NF == 3 {print $3}' | sort -u)
  declared=$(header_functions)
  [ -n "$declared" ] || { echo "no QARN_API function found in qarn.h"; return 1; }
  local extra missing
  extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
  missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
  [ -z "$extra" ] || echo "exported but not in qarn.h:" $extra
  [ -z "$missing" ] || echo "declared in qarn.h but not exported:" $missing
  [ -z "$extra" ] && [ -z "$missing" ]
}
check "libqarn.so exports exactly the QARN_API functions" exports_match_header

# One version, from qarn.h, everywhere: pkg-config, package config, soname,
# file name, and the program's version line.
versions_agree() {
  local h major minor patch v
  h=$prefix/include/qarn/qarn.h
  major=$(sed -n 's/^#define QARN_VERSION_MAJOR \([0-9]*\).*/\1/p' "$h")
  minor=$(sed -n 's/^#define QARN_VERSION_MINOR \([0-9]*\).*/\1/p' "$h")
  patch=$(sed -n 's/^#define QARN_VERSION_PATCH \([0-9]*\).*/\1/p' "$h")
  v=$major.$minor.$patch
  echo "header version $v"
  local bad=0
  [ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion qarn)" = "$v" ] ||
    { echo "pkg-config version differs"; bad=1; }
  grep -q "PACKAGE_VERSION \"$v\"" "$libdir/cmake/qarn/qarnConfigVersion.cmake" ||
    { echo "package config version differs"; bad=1; }
  [ -f "$libdir/libqarn.so.$v" ] || { echo "no libqarn.so.$v"; bad=1; }
  local soname
  soname=$(readelf -d "$libdir/libqarn.so.$v" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libqarn.so.$major" ] || { echo "soname is '$soname'"; bad=1; }
  local line
  line=$(t "$mulvex" -V 2>&1 >/dev/null)
  [ "$line" = "MULVEX version: $v." ] || { echo "mulvex -V says '$line'"; bad=1; }
  return $bad
}
check "one version number everywhere" versions_agree

# ---- The example program, built against the installed library ------------------
# Real inputs: a text file and a binary of the tree itself, an empty file.
inputs=("$source_dir/docs/format.md" "$mulvex")
: >"$work/empty"
inputs+=("$work/empty")

# roundtrip PROGRAM [ENV...]: c then d on every input, compared with cmp.
roundtrip() {
  local prog=$1 f out
  for f in "${inputs[@]}"; do
    out=$work/rt.$(basename "$f")
    t "$prog" c "$f" "$out.qrn" 5 || { echo "compress $f failed"; return 1; }
    t "$prog" d "$out.qrn" "$out" || { echo "decompress $f failed"; return 1; }
    cmp "$f" "$out" || return 1
    rm -f "$out" "$out.qrn"
  done
}

examples=$work/examples
cp -r "$source_dir/examples" "$examples"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

check "example builds with pkg-config (shared)" \
  env PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$examples" qarn_file
linked_shared() { readelf -d "$1" | grep -q 'NEEDED.*\[libqarn\.so\.0\]'; }
check "pkg-config example links libqarn.so.0" linked_shared "$examples/qarn_file"
check "pkg-config example round-trips real files" roundtrip "$examples/qarn_file"
cp "$examples/qarn_file" "$work/qarn_file_pc" 2>/dev/null
rm -f "$examples/qarn_file"

check "example builds with pkg-config --static" \
  env PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$examples" -B STATIC=1 qarn_file
not_linked_shared() { [ -x "$1" ] && ! linked_shared "$1"; }
check "static pkg-config example needs no libqarn.so" not_linked_shared "$examples/qarn_file"
check "static pkg-config example round-trips real files" roundtrip "$examples/qarn_file"

for variant in shared static; do
  static=OFF
  [ $variant = static ] && static=ON
  bdir=$work/example-cmake-$variant
  check "example builds with find_package ($variant)" sh -c "
    cmake -S '$examples' -B '$bdir' -DCMAKE_PREFIX_PATH='$prefix' -DQARN_FILE_STATIC=$static &&
    cmake --build '$bdir'"
  check "find_package example ($variant) round-trips real files" roundtrip "$bdir/qarn_file"
done

# The program and the library read each other's output: mulvex output is a
# sequence of Qarn frames with skippable size frames; the example writes one
# plain frame, which mulvex decodes through its serial path. Level 1 has small
# frames, so a text file of a few MB gives the library several of them.
across() {
  local f=${inputs[0]}
  t "$mulvex" -1 -q -c <"$f" >"$work/across.qrn" || return 1
  t "$work/qarn_file_pc" d "$work/across.qrn" "$work/across" || return 1
  cmp "$f" "$work/across" || return 1
  t "$work/qarn_file_pc" c "$f" "$work/plain.qrn" || return 1
  t "$mulvex" -q -d -c <"$work/plain.qrn" >"$work/across2" || return 1
  cmp "$f" "$work/across2"
}
check "mulvex and the library read each other's output" across

# ---- The installed program with tar --------------------------------------------
tree_roundtrip() {
  local tree=$work/tree
  mkdir -p "$tree/sub/deeper" "$work/extracted"
  cp "$source_dir/README.md" "$tree/"
  cp "$mulvex" "$tree/sub/"
  cp "$prefix/include/qarn/qarn.h" "$tree/sub/deeper/"
  : >"$tree/sub/empty"
  (cd "$work" && PATH=$prefix/bin:$PATH t tar -I mulvex -cf x.tar.qrn tree) || return 1
  t "$mulvex" -q -t "$work/x.tar.qrn" || { echo "mulvex -t rejects x.tar.qrn"; return 1; }
  (cd "$work/extracted" && PATH=$prefix/bin:$PATH t tar -I mulvex -xf ../x.tar.qrn) || return 1
  diff -r "$tree" "$work/extracted/tree"
}
check "tar -I mulvex compresses and extracts a tree" tree_roundtrip

# ---- Manual page and completion -------------------------------------------------
man_renders() {
  local warnings
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/mulvex.1" 2>&1)
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
}
check "man page renders without a warning" man_renders

# Completes the words of a command line, printing the candidates.
complete_line() {
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _mulvex; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$prefix/share/bash-completion/completions/mulvex" "$@"
}
completion_works() {
  local out
  out=$(complete_line mulvex --no-) && [ "$out" = "--no-check" ] ||
    { echo "--no- gave: $out"; return 1; }
  out=$(complete_line mulvex --proc) && [ "$out" = "--processes" ] ||
    { echo "--proc gave: $out"; return 1; }
  mkdir -p "$work/comp" && : >"$work/comp/a.qrn" && : >"$work/comp/b.txt"
  out=$(cd "$work/comp" && complete_line mulvex -d "")
  [ "$out" = "a.qrn" ] || { echo "-d gave: $out"; return 1; }
  out=$(cd "$work/comp" && complete_line mulvex "" | sort | tr '\n' ' ')
  [ "$out" = "a.qrn b.txt " ] || { echo "files gave: $out"; return 1; }
}
check "bash completion completes options and files" completion_works

# ---- Summary ----------------------------------------------------------------------
total=$((passed + ${#failed[@]}))
if [ ${#failed[@]} -eq 0 ]; then
  echo "check-install: all $total checks passed"
  exit 0
fi
echo "check-install: ${#failed[@]} of $total checks FAILED: $(IFS=';'; echo "${failed[*]}")"
exit 1
