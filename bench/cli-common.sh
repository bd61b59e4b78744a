# cli-common.sh - shared by cli-compress.sh and cli-decompress.sh (sourced).
#
# Options of both scripts:
#   --mib N          use the first N MiB of the kernel tarball (0: the whole
#                    1.3 GB tarball, the default)
#   --threads "LIST" thread counts (default "1 2 4 <all cores>")
#   --tools "LIST"   tools to run (default: all of the script's tools)
#   --levels "LIST"  mulvex levels (defaults differ per script)
#   --runs N         best of N runs per case (default 1)
#   --mulvex PATH    the binary (default build-bench/mulvex, else build/mulvex)
#   --quick          --mib 64 --threads "1 4" (a smoke test of a few minutes)
# Results: a table on standard output and a CSV under bench/results/.

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
data="$bench_dir/data"
results="$bench_dir/results"
work="$results/cli-work"

mib=0
threads="1 2 4 $(nproc)"
tools=""
levels=""
runs=1
mulvex=""
keep=0

parse_common_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --mib) mib="$2"; shift 2 ;;
      --threads) threads="$2"; shift 2 ;;
      --tools) tools="$2"; shift 2 ;;
      --levels) levels="$2"; shift 2 ;;
      --runs) runs="$2"; shift 2 ;;
      --mulvex) mulvex="$2"; shift 2 ;;
      --quick) mib=64; threads="1 4"; shift ;;
      --keep) keep=1; shift ;;
      *) echo "$(basename "$0"): unknown argument $1 (see bench/cli-common.sh)" >&2; exit 2 ;;
    esac
  done
  if [ -z "$mulvex" ]; then
    mulvex="$root/build-bench/mulvex"
    [ -x "$mulvex" ] || mulvex="$root/build/mulvex"
  fi
  case "$mib" in '' | *[!0-9]*) echo "--mib needs a number" >&2; exit 2 ;; esac
}

# Sets `input` to the measured file, making the slice when needed, and reads
# it once so that every tool starts from the page cache.
prepare_input() {
  local tar="$data/linux-6.1.tar"
  [ -s "$tar" ] || "$bench_dir/prepare-data.sh" >/dev/null
  if [ "$mib" -eq 0 ]; then
    input="$tar"
  else
    input="$data/linux-6.1-${mib}M.tar"
    if [ ! -s "$input" ]; then
      head -c "$((mib * 1024 * 1024))" "$tar" > "$input.part" && mv "$input.part" "$input"
    fi
  fi
  input_bytes=$(stat -c %s "$input")
  cat "$input" > /dev/null
  mkdir -p "$results" "$work"
}

now() { date +%s.%N; }

# timed OUT CMD...: runs CMD with standard output to OUT, `runs` times.
# Sets `seconds` (best wall time) and `peak_mib` (largest resident set).
# Returns the command's failure status, if any.
timed() {
  local out="$1"; shift
  local tf="$work/time.txt" best="" peak=0 t0 t1 kb run
  for ((run = 0; run < runs; run++)); do
    t0=$(now)
    if ! /usr/bin/time -f %M -o "$tf" "$@" > "$out"; then
      return 1
    fi
    t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { d = b - a; if (best == "" || d < best) best = d; printf "%.3f", best }')
    kb=$(tail -n 1 "$tf")
    [ "$kb" -gt "$peak" ] && peak="$kb"
  done
  seconds="$best"
  peak_mib=$(awk -v k="$peak" 'BEGIN { printf "%.0f", k / 1024 }')
}

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "inf" }'; }

# Command lines of each tool. compress_cmd TOOL LEVEL THREADS INPUT and
# decompress_cmd TOOL THREADS FILE set the array `cmd`; output goes to
# standard output in both.
compress_cmd() {
  local tool="$1" level="$2" n="$3" in="$4"
  case "$tool" in
    mulvex)
      cmd=("$mulvex" -q "-$level" -p "$n" -c "$in")
      [ "$level" -gt 19 ] && cmd=("$mulvex" -q --ultra "-$level" -p "$n" -c "$in")
      ;;
    pigz) cmd=(pigz "-$level" -p "$n" -c "$in") ;;
    xz) cmd=(xz "-$level" -T "$n" -c "$in") ;;
    plzip) cmd=(plzip "-$level" -n "$n" -c "$in") ;;
    pbzip2) cmd=(pbzip2 "-$level" "-p$n" -c "$in") ;;
    lbzip2) cmd=(lbzip2 "-$level" -n "$n" -c "$in") ;;
    *) echo "unknown tool $tool" >&2; return 2 ;;
  esac
}

decompress_cmd() {
  local tool="$1" n="$2" in="$3"
  case "$tool" in
    mulvex) cmd=("$mulvex" -q -d -p "$n" -c "$in") ;;
    pigz) cmd=(pigz -d -p "$n" -c "$in") ;;
    xz) cmd=(xz -d -T "$n" -c "$in") ;;
    plzip) cmd=(plzip -d -n "$n" -c "$in") ;;
    pbzip2) cmd=(pbzip2 -d "-p$n" -c "$in") ;;
    lbzip2) cmd=(lbzip2 -d -n "$n" -c "$in") ;;
    *) echo "unknown tool $tool" >&2; return 2 ;;
  esac
}

# The tool's own file suffix (only for readable work file names).
suffix_of() {
  case "$1" in
    mulvex) echo qrn ;; pigz) echo gz ;; xz) echo xz ;; plzip) echo lz ;; *) echo bz2 ;;
  esac
}

print_machine() {
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# input: $(basename "$input"), $input_bytes bytes; best of $runs run(s); MB = 10^6 bytes"
}
