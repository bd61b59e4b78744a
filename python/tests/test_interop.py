"""Files made by mulvex read in Python, and the reverse, byte for byte."""

import pytest

import qarn
from conftest import make_binary, make_text

F1 = qarn.frame_size(1)  # 2 MiB
F3 = qarn.frame_size(3)  # 8 MiB

# compress(data, level, threads=T) against `mulvex -LEVEL -c -p T`: sizes
# around frame boundaries, where the container's last frame is cut.
IDENTICAL_CASES = [
    # (name, level, size, threads, kind)
    ("empty", 1, 0, 2, "text"),
    ("one byte", 1, 1, 2, "text"),
    ("small", 1, 1000, 4, "text"),
    ("one frame less one", 1, F1 - 1, 2, "text"),
    ("exactly one frame", 1, F1, 2, "text"),
    ("one frame and a byte", 1, F1 + 1, 3, "binary"),
    ("two frames exactly", 1, 2 * F1, 0, "binary"),
    ("several frames, more threads than frames", 1, 3 * F1 + 777, 8, "text"),
    ("level 3 over a frame", 3, F3 + 4096, 2, "text"),
    ("level 9", 9, 300_000, 2, "text"),
    ("level 20 (ultra window)", 20, 200_000, 2, "binary"),
]


def _data(kind, size, seed=3):
    return make_text(size, seed) if kind == "text" else make_binary(size, seed)


@pytest.mark.parametrize(
    "level,size,threads,kind", [c[1:] for c in IDENTICAL_CASES], ids=[c[0] for c in IDENTICAL_CASES]
)
def test_threaded_compress_is_byte_identical_to_mulvex(mulvex, level, size, threads, kind):
    data = _data(kind, size)
    ultra = ["--ultra"] if level > 19 else []
    program_threads = str(threads or 4)
    expected = mulvex([*ultra, f"-{level}", "-c", "-p", program_threads], data).stdout
    assert qarn.compress(data, level=level, threads=threads) == expected
    # The incremental compressor makes the same bytes, fed in uneven pieces.
    c = qarn.QarnCompressor(level, threads=threads or 4)
    pieces, at, step = [], 0, 1
    while at < len(data):
        pieces.append(c.compress(data[at : at + step]))
        at += step
        step = step * 7 + 1
    pieces.append(c.flush())
    assert b"".join(pieces) == expected


def test_no_checksum_matches_mulvex_no_check(mulvex):
    data = _data("text", F1 + 99)
    expected = mulvex(["-1", "--no-check", "-c", "-p", "2"], data).stdout
    assert qarn.compress(data, level=1, checksum=False, threads=2) == expected


@pytest.mark.parametrize("threads", [1, 2, 4])
@pytest.mark.parametrize("level", [1, 3, 19])
def test_mulvex_files_read_in_python(mulvex, tmp_path, level, threads):
    data = _data("text", 2 * F1 + 5000, seed=level) if level < 19 else _data("text", 200_000)
    path = tmp_path / "m.qrn"
    path.write_bytes(mulvex([f"-{level}", "-c", "-p", str(threads)], data).stdout)
    assert qarn.decompress(path.read_bytes()) == data
    with qarn.open(path) as f:
        assert f.read() == data
    d = qarn.QarnDecompressor()
    raw = path.read_bytes()
    out = []
    while raw:
        out.append(d.decompress(raw))
        if not d.eof:
            break
        raw, d = d.unused_data, qarn.QarnDecompressor()
    assert b"".join(out) == data


# Every way Python writes Qarn data, decoded by mulvex -d byte for byte.
WRITERS = {
    "compress one frame": lambda d, p: p.write_bytes(qarn.compress(d)),
    "compress no checksum": lambda d, p: p.write_bytes(qarn.compress(d, checksum=False)),
    "compress threads=3": lambda d, p: p.write_bytes(qarn.compress(d, threads=3)),
    "compressor one frame": lambda d, p: p.write_bytes(_incremental(d, qarn.QarnCompressor(5))),
    "QarnFile": lambda d, p: _file_write(d, p, {}),
    "QarnFile threads=0 level 1": lambda d, p: _file_write(d, p, {"threads": 0, "level": 1}),
}


def _incremental(data, c):
    return b"".join([c.compress(data[i : i + 65536]) for i in range(0, len(data), 65536)]) + c.flush()


def _file_write(data, path, options):
    with qarn.open(path, "wb", **options) as f:
        for i in range(0, len(data), 100_000):
            f.write(data[i : i + 100_000])


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_python_files_read_by_mulvex(mulvex, tmp_path, writer):
    data = _data("binary", 2 * F1 + 12345)
    path = tmp_path / "p.qrn"
    WRITERS[writer](data, path)
    assert mulvex(["-d", "-c", "-p", "4", str(path)]).stdout == data
    mulvex(["-t", "-q", str(path)])


def test_appended_python_file_is_one_content_for_mulvex(mulvex, tmp_path):
    path = tmp_path / "a.qrn"
    first, second = _data("text", 300_000, 1), _data("text", 200_000, 2)
    with qarn.open(path, "w") as f:
        f.write(first)
    with qarn.open(path, "a", level=1) as f:
        f.write(second)
    assert mulvex(["-d", "-c", str(path)]).stdout == first + second
    with qarn.open(path) as f:
        assert f.read() == first + second
