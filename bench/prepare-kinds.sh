#!/usr/bin/env bash
# Builds bench/data/kinds/: one file per kind of data, all taken from Debian
# packages (installed when missing), so that the codec is judged on prose,
# tables, machine code, samples and databases and not only on source text.
#
#   bench/prepare-kinds.sh            (KIND_MIB=8 caps each file, in MiB)
#
# Every file is made only when missing. Lists of files are sorted in the C
# locale and tars carry fixed metadata, so the same packages give the same
# bytes. bench/README.md lists the files, their packages and sizes.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
out="$here/data/kinds"
cap=$(( ${KIND_MIB:-8} * 1024 * 1024 ))
export LC_ALL=C

packages=(manpages-de manpages-pl manpages-pl-dev python3.11-doc wamerican-insane unicode-cldr-core
          python3-botocore kstars-data binutils-source debian-handbook ncurses-term
          ncurses-base tzdata cmake libpython3.11 gcc-mingw-w64-i686-win32-runtime
          libicu72 fluid-soundfont-gm proj-data binutils)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "prepare-kinds: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$out"

# Writes to a temporary name first so that an interrupted run leaves no
# truncated file behind; the result is cut to the cap.
make_kind() {  # make_kind NAME COMMAND...
  local target="$out/$1"; shift
  [ -s "$target" ] && return 0
  echo "prepare-kinds: making $target"
  { "$@" || true; } | head -c "$cap" > "$target.part"
  [ -s "$target.part" ] || { echo "prepare-kinds: $target came out empty" >&2; exit 1; }
  mv "$target.part" "$target"
}

# The regular files (no links) that a package installed, matching a pattern.
package_files() {  # package_files PACKAGE REGEX
  dpkg -L "$1" | grep -E "$2" | sort | while IFS= read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then printf '%s\n' "$f"; fi
  done
}

# (The cut to the cap ends the reader early: its broken-pipe note is noise.)
zcat_all() { package_files "$1" "$2" | xargs -d '\n' zcat 2>/dev/null; }
cat_all() { package_files "$1" "$2" | xargs -d '\n' cat 2>/dev/null; }

# A tar of the named files (paths relative to DIR), sorted, fixed metadata.
tar_list() {  # tar_list DIR < list of relative paths
  tar -C "$1" --sort=name --mtime=2023-01-01 --owner=0 --group=0 --numeric-owner \
    --no-recursion -cf - -T -
}

# The loaded image of a PE file: everything before its first debug section.
pe_image() {  # pe_image FILE
  local off
  off=$(objdump -h "$1" | awk '$2 ~ /^\.debug/ { print $6 }' | sort | head -n 1)
  if [ -n "$off" ]; then head -c "$((16#$off))" "$1"; else cat "$1"; fi
}
pe_images() { package_files gcc-mingw-w64-i686-win32-runtime '\.dll$' | while IFS= read -r f; do pe_image "$f"; done; }

polish_man() {
  zcat_all manpages-pl '^/usr/share/man/.*\.gz$'
  zcat_all manpages-pl-dev '^/usr/share/man/.*\.gz$'
}
handbook_html() {
  (cd /usr/share/doc/debian-handbook/html && find . -name '*.html' | sort | sed 's,^\./,,') |
    tar_list /usr/share/doc/debian-handbook/html
}
small_binaries() {
  { dpkg -L ncurses-base ncurses-term | grep '^/usr/share/terminfo/'
    dpkg -L tzdata | grep '^/usr/share/zoneinfo/'; } | sort -u | sed 's,^/usr/share/,,' |
    while IFS= read -r f; do
      if [ -f "/usr/share/$f" ] || [ -L "/usr/share/$f" ]; then printf '%s\n' "$f"; fi
    done | tar_list /usr/share
}

# The small JSON files of botocore's service data (paginators, waiters,
# examples: 741 files of a few KiB), as a tar: many short members, each
# with its own header, unlike the one long JSON document above.
json_small_files() {
  (cd /usr/lib/python3/dist-packages/botocore/data &&
    find . \( -name 'paginators-1.json' -o -name 'waiters-2.json' -o -name 'examples-1.json' \) |
    sort | sed 's,^\./,,') | tar_list /usr/lib/python3/dist-packages/botocore/data
}

make_kind prose-de-man.roff      zcat_all manpages-de '^/usr/share/man/.*\.gz$'
make_kind prose-pl-man.roff      polish_man
make_kind prose-en-python.info   zcat /usr/share/info/python3.11.info.gz
make_kind wordlist-en-insane     cat /usr/share/dict/american-english-insane
make_kind xml-cldr-main.xml      cat_all unicode-cldr-core '/common/main/.*\.xml$'
make_kind json-botocore.json     cat_all python3-botocore '/service-2\.json$'
make_kind json-small-files.tar   json_small_files
make_kind table-stars.dat        cat /usr/share/kstars/stars.dat
make_kind source-binutils.tar    xz -dc /usr/src/binutils/binutils-2.40.tar.xz
make_kind html-handbook.tar      handbook_html
make_kind small-binaries.tar     small_binaries
make_kind x86-64-cmake           cat /usr/bin/cmake
make_kind x86-64-libpython.so    cat /usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0
make_kind pe32-mingw-dlls        pe_images
make_kind binary-icudata.so      cat /usr/lib/x86_64-linux-gnu/libicudata.so.72.1
make_kind audio16-fluidr3.sf2    cat /usr/share/sounds/sf2/FluidR3_GM.sf2
make_kind sqlite-proj.db         cat /usr/share/proj/proj.db
make_kind compressed-binutils.xz cat /usr/src/binutils/binutils-2.40.tar.xz

ls -l "$out"
