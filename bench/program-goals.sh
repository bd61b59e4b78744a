#!/usr/bin/env bash
# program-goals.sh - the program beside the library and the peers, file by
# file and level by level, in one run, one thread:
#
#   decoding   `mulvex -d -c -p1 FILE.qrn > /dev/null` beside the library's
#              whole-buffer decode of the same frames (qarn_frames_bench: the
#              file cut at its size frames, one reused context, a warm output
#              array). Goal: the program takes at most 1.1x the library's
#              time plus what it takes on a 6-byte input; and it decodes at
#              least 1.4x as fast as `libdeflate-gzip -d` decodes the file
#              compressed by `libdeflate-gzip -6`.
#   compress   `mulvex -L -c -p1 FILE > /dev/null` beside the library's
#              whole-buffer compression of the file at the same level
#              (qarn_bench, one call with parameters for the file's size) and
#              beside the library compressing the program's own frames with the
#              program's parameters (qarn_frames_bench --compress): within 10 %
#              of the library's speed on files over 4 MB (levels up to
#              --compress-max, default 9).
#   peers      the libraries of libdeflate 6, brotli 6 and xz 6 (qarn_bench,
#              decoding and encoding), and the programs `libdeflate-gzip -d`,
#              `brotli -d` and `xz -d -T1` on their own files of the same data.
#
# Every table ends with the worst file of each goal and the whole set (sum of
# sizes over sum of best times). Times are best of --runs (hyperfine for the
# programs, default 10; the library benchmarks best of the same number).
# MB is 10^6 bytes.
#
#   bench/program-goals.sh [--data DIR] [--levels "1 3 9 19"] [--runs N]
#                          [--compress-max L] [--cores LIST] [--mulvex PATH]
#                          [--build DIR]
#
# --cores: the cores everything runs on (taskset -c; default 2). --build:
# the folder with mulvex, qarn_bench and qarn_frames_bench (default
# build-bench/, configured with -DMULVEX_BENCH=ON); --mulvex picks another
# program binary (the library stays that of --build). Needs hyperfine,
# libdeflate-bin, brotli, xz-utils (Debian packages). Writes
# bench/results/program-goals-STAMP-PID.csv and prints the tables.
set -euo pipefail

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$bench_dir/.." && pwd)"
data="${KINDS_DATA:-$root/bench/data/kinds}"
levels="1 3 9 19"
runs=10
compress_max=9
cores=2
mulvex=""
build="$root/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --compress-max) compress_max="$2"; shift 2 ;;
    --cores) cores="$2"; shift 2 ;;
    --mulvex) mulvex="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "$(basename "$0"): unknown argument $1 (see the comment at its top)" >&2; exit 2 ;;
  esac
done
[ -n "$mulvex" ] || mulvex="$build/mulvex"
for tool in "$mulvex" "$build/qarn_bench" "$build/qarn_frames_bench"; do
  [ -x "$tool" ] || { echo "missing $tool (cmake -DMULVEX_BENCH=ON, build)" >&2; exit 2; }
done
for tool in hyperfine libdeflate-gzip brotli xz python3; do
  command -v "$tool" > /dev/null || { echo "needs $tool (scripts/install-deps.sh bench)" >&2; exit 2; }
done
[ -d "$data" ] || { echo "no data set at $data (bench/prepare-kinds.sh)" >&2; exit 2; }

scratch_root=/dev/shm
[ -d "$scratch_root" ] && [ -w "$scratch_root" ] || scratch_root="${TMPDIR:-/tmp}"
work="$(mktemp -d "$scratch_root/mulvex-goals-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$bench_dir/results"
csv="$bench_dir/results/program-goals-$(date -u +%Y%m%dT%H%M%S)-$$.csv"

echo "mulvex: $mulvex ($(cd "$root" && git rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "data: $data; levels: $levels; runs: $runs; cores: $cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

MULVEX="$mulvex" BUILD="$build" DATA="$data" LEVELS="$levels" RUNS="$runs" \
COMPRESS_MAX="$compress_max" CORES="$cores" WORK="$work" CSV="$csv" \
python3 - << 'PYTHON'
import csv, json, os, subprocess, sys

mulvex = os.environ["MULVEX"]
build = os.environ["BUILD"]
data = os.environ["DATA"]
levels = [int(x) for x in os.environ["LEVELS"].split()]
runs = int(os.environ["RUNS"])
compress_max = int(os.environ["COMPRESS_MAX"])
cores = os.environ["CORES"]
work = os.environ["WORK"]
taskset = ["taskset", "-c", cores]
files = sorted(f for f in os.listdir(data) if os.path.isfile(os.path.join(data, f)))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def best(commands, warmup=2):
    """Best wall time in seconds of each shell command (hyperfine)."""
    out = os.path.join(work, "hf.json")
    cmd = taskset + ["hyperfine", "-N", "-w", str(warmup), "-r", str(runs), "--export-json", out]
    run(cmd + commands, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [min(r["times"]) for r in json.load(open(out))["results"]]


def best_shell(commands):
    """As best, through a shell (for redirections)."""
    out = os.path.join(work, "hf.json")
    cmd = taskset + ["hyperfine", "-w", "2", "-r", str(runs), "--export-json", out]
    run(cmd + commands, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [min(r["times"]) for r in json.load(open(out))["results"]]


sizes = {f: os.path.getsize(os.path.join(data, f)) for f in files}

# The peers' and the library's whole-file figures, one qarn_bench process.
bench_csv = os.path.join(work, "lib.csv")
rows = ["qarn:" + ",".join(str(l) for l in levels), "libdeflate:6", "brotli:6", "xz:6"]
run(taskset + [os.path.join(build, "qarn_bench"), "--data", data, "--runs", str(runs),
               "--max-seconds", "4", "--by-file", "--per-file", "--no-goals", "--csv", bench_csv]
    + rows, stdout=subprocess.DEVNULL)
lib = {}
for r in csv.DictReader(open(bench_csv)):
    if r["status"] == "ok":
        lib[(r["codec"], int(r["level"]), r["file"])] = (float(r["compress_MBps"]),
                                                         float(r["decompress_MBps"]))

# The fixed cost: a 6-byte input through the program.
tiny = os.path.join(work, "tiny")
open(tiny, "wb").write(b"hello\n")
run([mulvex, "-q", "-f", "-k", tiny])
tiny_time = best([f"{mulvex} -q -d -c -p1 {tiny}.qrn"], warmup=5)[0]

# The peers' programs on their own files.
peer_prog = {}
for f in files:
    src = os.path.join(data, f)
    gz, br, xzf = (os.path.join(work, f + e) for e in (".gz", ".br", ".xz"))
    run(["sh", "-c", f"libdeflate-gzip -6 -c '{src}' > '{gz}'"])
    run(["brotli", "-q", "6", "-f", "-o", br, src])
    run(["sh", "-c", f"xz -6 -T1 -c '{src}' > '{xzf}'"])
    t = best_shell([f"libdeflate-gzip -d -c '{gz}' > /dev/null",
                    f"brotli -d -c '{br}' > /dev/null",
                    f"xz -d -T1 -c '{xzf}' > /dev/null"])
    peer_prog[f] = dict(zip(("ldgz", "brotli", "xz"), t))
    for p in (gz, br, xzf):
        os.remove(p)

table = []
for level in levels:
    for f in files:
        src = os.path.join(data, f)
        qrn = os.path.join(work, f"{f}.{level}.qrn")
        run(["sh", "-c", f"'{mulvex}' -q -{level} -p4 -c '{src}' > '{qrn}'"])
        frames = subprocess.run(taskset + [os.path.join(build, "qarn_frames_bench"), "--runs",
                                           str(runs), qrn], check=True, capture_output=True,
                                text=True).stdout.split()
        lib_dec = float(frames[3]) / 1000.0
        prog_dec = best_shell([f"'{mulvex}' -q -d -c -p1 '{qrn}' > /dev/null"])[0]
        row = dict(level=level, file=f, bytes=sizes[f], lib_dec=lib_dec, prog_dec=prog_dec,
                   tiny=tiny_time, ldgz_dec=peer_prog[f]["ldgz"],
                   brotli_dec=peer_prog[f]["brotli"], xz_dec=peer_prog[f]["xz"])
        if level <= compress_max:
            row["prog_comp"] = best_shell([f"'{mulvex}' -q -{level} -p1 -c '{src}' > /dev/null"])[0]
            same = subprocess.run(taskset + [os.path.join(build, "qarn_frames_bench"), "--runs",
                                             str(runs), "--compress", str(level)]
                                  + (["--ultra"] if level > 19 else []) + [src],
                                  check=True, capture_output=True, text=True).stdout.split()
            row["lib_comp_frames"] = float(same[3]) / 1000.0
        table.append(row)
        os.remove(qrn)

MB = 1e6


def rate(size, seconds):
    return size / seconds / MB if seconds else float("nan")


with open(os.environ["CSV"], "w", newline="") as out:
    w = csv.writer(out)
    w.writerow(["level", "file", "bytes", "lib_dec_s", "prog_dec_s", "tiny_s", "ldgzip_dec_s",
                "brotli_dec_s", "xz_dec_s", "prog_comp_s", "lib_comp_frames_s", "lib_comp_MBps",
                "lib_dec_whole_MBps"])
    for r in table:
        q = lib.get(("qarn", r["level"], r["file"]), (float("nan"), float("nan")))
        w.writerow([r["level"], r["file"], r["bytes"], r["lib_dec"], r["prog_dec"], r["tiny"],
                    r["ldgz_dec"], r["brotli_dec"], r["xz_dec"], r.get("prog_comp", ""),
                    r.get("lib_comp_frames", ""), q[0], q[1]])

print(f"\n6-byte input, mulvex -d: {tiny_time * 1000:.2f} ms")
print("Decoding, MB/s (goal A: program time <= 1.1 x library time + 6-byte time, shown as the "
      "program's time over that bound; goal B: program >= 1.4 x libdeflate-gzip -d)")
print("Compression, MB/s (goal C: program -p1 >= 0.9 x library (qarn_bench, the whole file in one "
      "call, parameters for its size), files over 4 MB; D: the same against the library compressing "
      "the program's frames with the program's parameters, which is the program's own cost)")
for level in levels:
    rows_l = [r for r in table if r["level"] == level]
    print(f"\n## level {level}\n")
    print("| file | lib dec | mulvex -d | A: time/bound | libdeflate-gzip -d | B: x ldgzip | "
          "libdeflate 6 lib | brotli 6 lib / prog | xz 6 lib / prog | lib comp | lib comp, "
          "mulvex frames | mulvex comp | C: x lib | D: x lib, same frames |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    worst = {}
    for r in rows_l:
        n = r["bytes"]
        a = r["prog_dec"] / (1.1 * r["lib_dec"] + r["tiny"])
        b = r["ldgz_dec"] / r["prog_dec"]
        qc, _ = lib.get(("qarn", level, r["file"]), (float("nan"), float("nan")))
        ld = lib.get(("libdeflate", 6, r["file"]), (float("nan"),) * 2)[1]
        bl = lib.get(("brotli", 6, r["file"]), (float("nan"),) * 2)[1]
        xl = lib.get(("xz", 6, r["file"]), (float("nan"),) * 2)[1]
        if "prog_comp" in r:
            pc = rate(n, r["prog_comp"])
            lf = rate(n, r["lib_comp_frames"])
            c = pc / qc
            cf = pc / lf
            comp = (f"{qc:.1f} | {lf:.1f} | {pc:.1f} | {c:.2f}{'' if c >= 0.9 or n <= 4e6 else ' NO'}"
                    f" | {cf:.2f}{'' if cf >= 0.9 or n <= 4e6 else ' NO'}")
            for g, v in (("C", c), ("D", cf)):
                if n > 4e6 and (g not in worst or v < worst[g][0]):
                    worst[g] = (v, r["file"])
        else:
            comp = f"{qc:.1f} | - | - | - | -"
        for g, v, lower_is_better in (("A", a, True), ("B", b, False)):
            if g not in worst or (v > worst[g][0] if lower_is_better else v < worst[g][0]):
                worst[g] = (v, r["file"])
        print(f"| {r['file']} | {rate(n, r['lib_dec']):.0f} | {rate(n, r['prog_dec']):.0f} | "
              f"{a:.2f}{'' if a <= 1 else ' NO'} | {rate(n, r['ldgz_dec']):.0f} | "
              f"{b:.2f}{'' if b >= 1.4 else ' NO'} | {ld:.0f} | {bl:.0f} / {rate(n, r['brotli_dec']):.0f} | "
              f"{xl:.0f} / {rate(n, r['xz_dec']):.0f} | {comp} |")
    total = sum(r["bytes"] for r in rows_l)
    t_lib = sum(r["lib_dec"] for r in rows_l)
    t_prog = sum(r["prog_dec"] for r in rows_l)
    t_bound = sum(1.1 * r["lib_dec"] + r["tiny"] for r in rows_l)
    t_ld = sum(r["ldgz_dec"] for r in rows_l)
    line = (f"| whole set | {rate(total, t_lib):.0f} | {rate(total, t_prog):.0f} | "
            f"{t_prog / t_bound:.2f} | {rate(total, t_ld):.0f} | {t_ld / t_prog:.2f} |")
    comp_rows = [r for r in rows_l if "prog_comp" in r and r["bytes"] > 4e6]
    if comp_rows:
        size_c = sum(r["bytes"] for r in comp_rows)
        t_pc = sum(r["prog_comp"] for r in comp_rows)
        t_lf = sum(r["lib_comp_frames"] for r in comp_rows)
        t_qc = sum(r["bytes"] / (lib.get(("qarn", level, r["file"]), (float("nan"),))[0] * MB)
                   for r in comp_rows)
        print(line + f" | | | | {rate(size_c, t_qc):.1f} | {rate(size_c, t_lf):.1f} | "
              f"{rate(size_c, t_pc):.1f} | {t_qc / t_pc:.2f} | {t_lf / t_pc:.2f} |")
    else:
        print(line + " | | | | | | | | |")
    for g, label in (("A", "A (time/bound, at most 1.00)"), ("B", "B (x libdeflate-gzip, at least 1.40)"),
                     ("C", "C (x library compression, files over 4 MB, at least 0.90)"),
                     ("D", "D (x library compression of the same frames, over 4 MB, at least 0.90)")):
        if g in worst:
            print(f"worst {label}: {worst[g][1]} {worst[g][0]:.2f}")
print(f"\nCSV: {os.environ['CSV']}")
PYTHON
