"""Shared fixtures: the mulvex binary, reproducible data, and a Dask cluster."""

import os
import random
import subprocess

import pytest

import qarn

MULVEX = os.environ.get("MULVEX_BINARY")

_WORDS = None


def words():
    global _WORDS
    if _WORDS is None:
        rnd = random.Random(1234)
        letters = "abcdefghijklmnopqrstuvwxyzéø"
        _WORDS = ["".join(rnd.choice(letters) for _ in range(rnd.randint(1, 10))) for _ in range(2000)]
    return _WORDS


def make_text(size, seed=1, line_words=(1, 14), long_every=0):
    """About `size` bytes of UTF-8 text lines from a fixed word list.

    long_every > 0 makes every such line very long (a few hundred KiB), so
    lines cross frames and tasks.
    """
    rnd = random.Random(seed)
    vocab = words()
    lines = []
    total = 0
    n = 0
    while total < size:
        n += 1
        count = rnd.randint(*line_words)
        if long_every and n % long_every == 0:
            count = 60000
        line = " ".join(rnd.choice(vocab) for _ in range(count)) + "\n"
        lines.append(line)
        total += len(line.encode())
    data = "".join(lines).encode()
    return data[: data.rfind(b"\n", 0, size) + 1] if len(data) > size else data


def make_binary(size, seed=2):
    """Bytes that compress somewhat: random runs mixed with random noise."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if rnd.random() < 0.5:
            out += bytes([rnd.randrange(256)]) * rnd.randint(1, 300)
        else:
            out += rnd.randbytes(rnd.randint(1, 300))
    return bytes(out[:size])


@pytest.fixture(scope="session")
def mulvex():
    """Runs the mulvex program: mulvex(args, input) -> stdout bytes."""
    if not MULVEX or not os.access(MULVEX, os.X_OK):
        pytest.fail("MULVEX_BINARY must name the built mulvex program")

    def run(args, data=None, check=True):
        done = subprocess.run(
            [MULVEX, *args], input=data, capture_output=True, timeout=120, check=False
        )
        if check and done.returncode != 0:
            raise AssertionError(f"mulvex {args} failed: {done.stderr.decode()}")
        return done

    return run


@pytest.fixture(scope="session")
def text_file(tmp_path_factory):
    """A text of 6 MiB as a plain file, with a few lines of 400 KiB."""
    path = tmp_path_factory.mktemp("data") / "text.txt"
    path.write_bytes(make_text(6 << 20, seed=7, long_every=700))
    return path


@pytest.fixture(scope="session")
def cluster_client():
    """A distributed LocalCluster of two worker processes and its client."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        death_timeout=120,
    )
    client = distributed.Client(cluster, timeout=120)
    import qarn.fsspec

    qarn.fsspec.register_on_workers(client)
    yield client
    client.close(timeout=60)
    cluster.close(timeout=60)


@pytest.fixture
def level1_frame():
    return qarn.frame_size(1)
