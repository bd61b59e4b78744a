"""The qarn module for Python against its goals (driven by python-dask.sh).

  python_bench.py --build BUILD --data DATA --work WORK [--workers N] [--runs R]
                  [--blocksize 32MiB] [--only buffers|lines|cluster]...

Measures, best of R runs each, every result checked:
  1. qarn.compress / qarn.decompress (level 3) of each file of the
     in-memory data set (the 64 MiB slice of the kernel tarball, the Python
     documentation, the word list, cc1plus) beside the C library's own
     QARN_compress / QARN_decompress on the same bytes (qarn_buffer_bench,
     into buffers it reuses), in two alternating rounds;
  2. line iteration over the same 64 MiB as a QarnFile (level 3) and as
     gzip.open (compresslevel 3), binary mode;
  3. qarn.dask.read_frames on a LocalCluster of N worker processes beside
     mulvex -d -pN on the kernel tarball compressed by mulvex -3;
  4. line counts with qarn.dask.read_text on that .qrn beside
     dask.bag.read_text on the same tarball as .gz (one task: gzip does not
     split).
Prints one line per figure and the goal checks.
"""

import argparse
import gzip
import os
import subprocess
import sys
import time

MB = 1e6


def best(runs, fn):
    times, result = [], None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def verdict(ok):
    return "met" if ok else "NOT MET"


def ensure(path, make):
    if not os.path.exists(path):
        print(f"making {path}", flush=True)
        make(path + ".part")
        os.rename(path + ".part", path)
    return path


def buffers(args, qarn, baseline):
    """Every file of the in-memory data set as one buffer (the 64 MiB slice
    of the kernel tarball first); the goal is judged file by file."""
    checks = []
    worst = {"compress": (0, ""), "decompress": (0, "")}
    for name in sorted(os.listdir(os.path.join(args.data, "codec")), key=lambda n: "linux" not in n):
        path = os.path.join(args.data, "codec", name)
        data = open(path, "rb").read()
        c_comp = c_dec = py_comp = py_dec = float("inf")
        # Two rounds, each the C program's best of R (its buffers warm after
        # the first run: the library's best case) and then Python's best of R
        # (a new bytes object every call, as the module returns them).
        for _ in range(2):
            out = subprocess.run([baseline, path, "3", str(args.runs)], capture_output=True,
                                 check=True, text=True).stdout.split()
            c_comp, c_dec = min(c_comp, float(out[1])), min(c_dec, float(out[3]))
            for _ in range(args.runs):
                t, packed = best(1, lambda: qarn.compress(data, level=3))
                py_comp = min(py_comp, t)
                t, back = best(1, lambda: qarn.decompress(packed))
                assert back == data
                py_dec = min(py_dec, t)
        n = len(data)
        for what, c_t, py_t in (("compress", c_comp, py_comp), ("decompress", c_dec, py_dec)):
            print(f"buffer {name} ({n} bytes) level 3: {what:10s} C {n / c_t / MB:8.1f} MB/s   "
                  f"Python {n / py_t / MB:8.1f} MB/s   ({py_t / c_t - 1:+.1%} time)")
            if py_t / c_t > worst[what][0]:
                worst[what] = (py_t / c_t, name)
            checks.append((f"{what} within 10 % of C on {name}", py_t <= 1.1 * c_t))
    for what, (ratio, name) in worst.items():
        print(f"worst file for {what}: {name} ({ratio - 1:+.1%} time)")
    return checks


def lines(args, qarn):
    data = open(args.slice, "rb").read()
    qrn = os.path.join(args.work, "slice.qrn")
    gz = os.path.join(args.work, "slice.gz")

    def write_qrn(p):
        with qarn.open(p, "wb", level=3) as f:
            f.write(data)

    def write_gz(p):
        with gzip.open(p, "wb", compresslevel=3) as f:
            f.write(data)

    ensure(qrn, write_qrn)
    ensure(gz, write_gz)

    def count(opener, path):
        with opener(path) as f:
            return sum(1 for _ in f)

    expected = data.count(b"\n") + (not data.endswith(b"\n"))
    t_q = t_g = float("inf")
    for _ in range(args.runs):
        t, n = best(1, lambda: count(qarn.open, qrn))
        assert n == expected
        t_q = min(t_q, t)
        t, n = best(1, lambda: count(gzip.open, gz))
        assert n == expected
        t_g = min(t_g, t)
    n = len(data)
    print(f"line iteration ({expected} lines): QarnFile {n / t_q / MB:8.1f} MB/s   "
          f"gzip.open {n / t_g / MB:8.1f} MB/s   ({t_g / t_q:.2f} x)")
    return [("QarnFile lines at least as fast as gzip.open", t_q <= t_g)]


def cluster(args, qarn, mulvex):
    import dask.bag
    from distributed import Client, LocalCluster

    import qarn.dask
    import qarn.fsspec

    n_workers = args.workers
    tar = args.tarball
    qrn = ensure(os.path.join(args.work, "linux.tar.qrn"),
                 lambda p: subprocess.run(f"{mulvex} -3 -p {n_workers} -c {tar} > {p}",
                                          shell=True, check=True))
    gz = ensure(os.path.join(args.work, "linux.tar.gz"),
                lambda p: subprocess.run(f"pigz -3 -p {n_workers} -c {tar} > {p}", shell=True,
                                         check=True))
    size = os.path.getsize(tar)
    checks = []
    t_mv, _ = best(args.runs, lambda: subprocess.run(
        [mulvex, "-d", "-c", "-p", str(n_workers), qrn], stdout=subprocess.DEVNULL, check=True))
    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, memory_limit=0) as lc, Client(lc) as client:
        qarn.fsspec.register_on_workers(client)
        # Each run builds its collection anew (indexing the file is part of
        # the work): recomputing one collection could find its keys still
        # held by the scheduler.
        def decoded_bytes():
            return qarn.dask.read_frames(qrn, args.blocksize).map(len).sum().compute()

        decoded_bytes()  # warms the workers (imports, file cache)
        t_rf, got = best(args.runs, decoded_bytes)
        assert got == size, (got, size)
        frames = qarn.dask.read_frames(qrn, args.blocksize)
        print(f"decode kernel tarball ({size} bytes, {frames.npartitions} tasks): "
              f"read_frames on {n_workers} processes {size / t_rf / MB:8.1f} MB/s   "
              f"mulvex -d -p{n_workers} {size / t_mv / MB:8.1f} MB/s   ({t_mv / t_rf:.2f} x)")
        checks.append((f"read_frames >= 0.5 x mulvex -d -p{n_workers}", t_rf <= 2 * t_mv))

        t_rt, n_q = best(args.runs,
                         lambda: qarn.dask.read_text(qrn, args.blocksize,
                                                     encoding="latin-1").count().compute())
        t_gz, n_g = best(max(1, args.runs - 1),
                         lambda: dask.bag.read_text(gz, encoding="latin-1").count().compute())
        assert n_q == n_g, (n_q, n_g)
        print(f"count lines ({n_q}): qarn.dask.read_text {size / t_rt / MB:8.1f} MB/s "
              f"({t_rt:.2f} s)   dask.bag.read_text .gz {size / t_gz / MB:8.1f} MB/s "
              f"({t_gz:.2f} s)   ({t_gz / t_rt:.2f} x)")
        checks.append((f"read_text >= {n_workers / 2:g} x the .gz count", t_gz / t_rt >= n_workers / 2))
    return checks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--blocksize", default="32MiB", help="decoded bytes per Dask task")
    parser.add_argument("--only", choices=["buffers", "lines", "cluster"], action="append")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import qarn

    args.slice = os.path.join(args.data, "linux-6.1-64M.tar")
    args.tarball = os.path.join(args.data, "linux-6.1.tar")
    os.makedirs(args.work, exist_ok=True)
    parts = args.only or ["buffers", "lines", "cluster"]
    print(f"load average {os.getloadavg()[0]:.1f}; best of {args.runs}; qarn {qarn.__file__}",
          flush=True)
    checks = []
    if "buffers" in parts:
        checks += buffers(args, qarn, os.path.join(args.work, "qarn_buffer_bench"))
    if "lines" in parts:
        checks += lines(args, qarn)
    if "cluster" in parts:
        checks += cluster(args, qarn, os.path.join(args.build, "mulvex"))
    print(f"load average {os.getloadavg()[0]:.1f}")
    for name, ok in checks:
        print(f"goal: {name}: {verdict(ok)}")
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
