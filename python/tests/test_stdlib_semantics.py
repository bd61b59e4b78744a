"""The standard library's shape: every case runs on lzma and on qarn, and the
two must behave alike (same results, same exceptions)."""

import csv
import functools
import io
import lzma
import os
import shutil
import tarfile

import pytest

import qarn
from conftest import make_text

DATA = make_text(300_000, seed=11)


class Codec:
    def __init__(self, name, module, compressor, decompressor, file, error):
        self.name = name
        self.compress = module.compress
        self.decompress = module.decompress
        self.Compressor = compressor
        self.Decompressor = decompressor
        self.open = module.open
        self.File = file
        self.Error = error


# A QarnDecompressor decodes a whole stream by default, whose end only the
# end of the input tells; with single_frame=True it has the shape of an
# LZMADecompressor, which ends with its one stream. The whole-stream default
# has its own cases below.
CODECS = [
    Codec("lzma", lzma, lzma.LZMACompressor, lzma.LZMADecompressor, lzma.LZMAFile, lzma.LZMAError),
    Codec(
        "qarn",
        qarn,
        qarn.QarnCompressor,
        functools.partial(qarn.QarnDecompressor, single_frame=True),
        qarn.QarnFile,
        qarn.QarnError,
    ),
]


def attempt(trace, call):
    """Appends call()'s result to trace, or the name of what it raised."""
    try:
        trace.append(call())
    except Exception as error:  # noqa: BLE001 - the type is the observation
        trace.append(type(error).__name__)


# ---- incremental objects ------------------------------------------------------


def dec_all_at_once(c, tmp):
    d = c.Decompressor()
    out = d.decompress(c.compress(DATA))
    return [out == DATA, d.eof, d.needs_input, d.unused_data]


def dec_trailing_bytes(c, tmp):
    d = c.Decompressor()
    out = d.decompress(c.compress(DATA) + b"after the end")
    return [out == DATA, d.eof, d.unused_data]


def dec_max_length_steps(c, tmp):
    d = c.Decompressor()
    trace, pieces = [], []
    data = c.compress(DATA)
    while not d.eof:
        piece = d.decompress(data, max_length=4000)
        data = b""
        pieces.append(piece)
        if len(pieces) == 1:
            trace += [len(piece), d.needs_input]
        if len(piece) > 4000:
            trace.append("too long")
    return trace + [b"".join(pieces) == DATA, d.needs_input]


def dec_byte_by_byte(c, tmp):
    d = c.Decompressor()
    data = c.compress(DATA[:20000])
    out = [d.decompress(data[i : i + 1]) for i in range(len(data))]
    return [b"".join(out) == DATA[:20000], d.eof, d.unused_data]


def dec_empty_then_data(c, tmp):
    d = c.Decompressor()
    trace = [d.decompress(b""), d.eof, d.needs_input]
    trace.append(d.decompress(c.compress(b"x")))
    return trace + [d.eof]


def dec_max_length_zero(c, tmp):
    d = c.Decompressor()
    return [d.decompress(c.compress(DATA), max_length=0), d.eof, d.needs_input]


def dec_after_eof(c, tmp):
    d = c.Decompressor()
    d.decompress(c.compress(b"abc"))
    trace = []
    attempt(trace, lambda: d.decompress(b"more"))
    return trace


def comp_pieces_and_flush(c, tmp):
    k = c.Compressor()
    out = b"".join(k.compress(DATA[i : i + 7000]) for i in range(0, len(DATA), 7000))
    out += k.flush()
    trace = [c.decompress(out) == DATA]
    attempt(trace, lambda: k.compress(b"late"))
    attempt(trace, k.flush)
    return trace


def comp_accepts_buffers(c, tmp):
    k = c.Compressor()
    out = k.compress(bytearray(b"abc")) + k.compress(memoryview(b"def")) + k.flush()
    return [c.decompress(out)]


def one_shot_concatenated(c, tmp):
    return [c.decompress(c.compress(DATA) + c.compress(b"second")) == DATA + b"second"]


def one_shot_wrong_types(c, tmp):
    trace = []
    attempt(trace, lambda: c.compress("text"))
    attempt(trace, lambda: c.decompress("text"))
    return trace


# ---- files ------------------------------------------------------------------


def file_modes(c, tmp):
    path = tmp / f"modes.{c.name}"
    trace = []
    with c.open(path, "w") as f:
        trace.append(f.write(DATA[:1000]))
    attempt(trace, lambda: c.open(path, "x"))
    with c.open(path, "a") as f:
        f.write(b"appended")
    with c.open(path, "rb") as f:
        trace.append(f.read() == DATA[:1000] + b"appended")
    with c.open(tmp / f"new.{c.name}", "xb") as f:
        f.write(b"x")
    with c.open(tmp / f"new.{c.name}") as f:
        trace.append(f.read())
    for bad in ("rw", "wtb", "z", "rbt"):
        attempt(trace, lambda: c.open(path, bad))
    attempt(trace, lambda: c.open(path, "rb", encoding="utf-8"))
    attempt(trace, lambda: c.File(path, "rt"))
    return trace


def file_text_modes(c, tmp):
    path = tmp / f"text.{c.name}"
    text = "first line\nsecond ünïcode line\r\nthird\rfourth"
    with c.open(path, "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    with c.open(path, "at", encoding="utf-8", newline="") as f:
        f.write("\nappended")
    trace = []
    with c.open(path, "rt", encoding="utf-8") as f:
        trace.append(f.readlines())
    with c.open(path, "rt", encoding="utf-8", newline="") as f:
        trace.append(list(f))
    with c.open(path, "rt", encoding="latin-1") as f:
        trace.append(f.read(12))
    return trace


def file_reading_calls(c, tmp):
    path = tmp / f"read.{c.name}"
    with c.open(path, "wb") as f:
        f.write(DATA)
    trace = []
    with c.open(path) as f:
        trace += [f.readable(), f.writable(), f.seekable()]
        trace.append(f.read(10))
        trace.append(f.peek(1)[:1])
        trace.append(len(f.read1(100)) > 0)
        trace.append(f.readline())
        buf = bytearray(50)
        trace.append((f.readinto(buf), bytes(buf)))
        trace.append(len(f.readlines()))
        trace += [f.read(), f.read(10), f.tell() == len(DATA)]
    trace.append(f.closed)
    attempt(trace, f.read)
    attempt(trace, lambda: f.seek(0))
    with c.open(path) as f:
        trace.append(sum(1 for _ in f))
    return trace


def file_seek_tell(c, tmp):
    path = tmp / f"seek.{c.name}"
    with c.open(path, "wb") as f:
        f.write(DATA)
        trace = [f.tell()]
        attempt(trace, lambda: f.seek(0))
        attempt(trace, f.read)
    with c.open(path) as f:
        for offset, whence in [
            (1000, 0), (5, 1), (200_000, 0), (10, 0), (-100, 2),
            (0, 2), (10 ** 9, 0), (-5, 1), (0, 0), (-10, 0),
        ]:
            attempt(trace, lambda: f.seek(offset, whence))
            trace.append((f.tell(), f.read(20)))
        attempt(trace, lambda: f.seek(0, 7))
    return trace


def file_objects(c, tmp):
    raw = io.BytesIO()
    with c.File(raw, "wb") as f:
        f.write(DATA)
    trace = [raw.closed]
    raw.seek(0)
    with c.File(raw) as f:
        trace.append(f.read() == DATA)
    attempt(trace, lambda: c.File(12.5))
    return trace


class Unseekable(io.BytesIO):
    """A pipe-like file: reads and writes, no seek or tell."""

    def seekable(self):
        return False

    def seek(self, *args):
        raise io.UnsupportedOperation("seek")

    def tell(self):
        raise io.UnsupportedOperation("tell")


def file_unseekable(c, tmp):
    out = Unseekable()
    with c.File(out, "wb") as f:
        f.write(DATA)
        trace = [f.tell()]
    source = Unseekable(out.getvalue())
    with c.File(source) as f:
        trace += [f.seekable(), f.read(100) == DATA[:100], f.tell()]
        attempt(trace, lambda: f.seek(10))
        trace.append(f.read() == DATA[100:])
    return trace


def file_write_buffers(c, tmp):
    path = tmp / f"buf.{c.name}"
    with c.open(path, "wb") as f:
        trace = [f.write(bytearray(b"ab")), f.write(memoryview(b"cdef")), f.write(b"")]
        attempt(trace, lambda: f.write("str"))
        attempt(trace, f.read)
        trace.append(f.tell())
    with c.open(path) as f:
        trace.append(f.read())
    return trace


def file_tarfile(c, tmp):
    members = {"a.txt": DATA[:70_000], "dir/b.bin": bytes(range(256)) * 300, "c.txt": b"last"}
    path = tmp / f"archive.tar.{c.name}"
    with c.open(path, "wb") as f, tarfile.open(fileobj=f, mode="w") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    trace = []
    with c.open(path) as f, tarfile.open(fileobj=f, mode="r:") as tar:
        # Random access: the last member first, then the first.
        trace.append(tar.extractfile("c.txt").read())
        trace.append(tar.extractfile("a.txt").read() == members["a.txt"])
        trace.append(tar.getnames())
    with c.open(path) as f, tarfile.open(fileobj=f, mode="r|") as tar:
        trace.append([(m.name, tar.extractfile(m).read() == members[m.name]) for m in tar])
    return trace


def file_copyfileobj(c, tmp):
    source = tmp / f"plain.{c.name}"
    source.write_bytes(DATA)
    packed = tmp / f"packed.{c.name}"
    with open(source, "rb") as fin, c.open(packed, "wb") as fout:
        shutil.copyfileobj(fin, fout, 4096)
    out = io.BytesIO()
    with c.open(packed) as fin:
        shutil.copyfileobj(fin, out)
    return [out.getvalue() == DATA]


def file_csv(c, tmp):
    rows = [["id", "name", "note"]] + [
        [str(i), f"name {i}", "comma, quote \" and\nnewline" if i % 7 == 0 else "plain"]
        for i in range(3000)
    ]
    path = tmp / f"table.csv.{c.name}"
    with c.open(path, "wt", encoding="utf-8", newline="") as f:
        csv.writer(f).writerows(rows)
    with c.open(path, "rt", encoding="utf-8", newline="") as f:
        back = list(csv.reader(f))
    return [back == rows, len(back)]


CASES = [
    dec_all_at_once,
    dec_trailing_bytes,
    dec_max_length_steps,
    dec_byte_by_byte,
    dec_empty_then_data,
    dec_max_length_zero,
    dec_after_eof,
    comp_pieces_and_flush,
    comp_accepts_buffers,
    one_shot_concatenated,
    one_shot_wrong_types,
    file_modes,
    file_text_modes,
    file_reading_calls,
    file_seek_tell,
    file_objects,
    file_unseekable,
    file_write_buffers,
    file_tarfile,
    file_copyfileobj,
    file_csv,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_behaves_as_lzma(case, tmp_path):
    lz, qr = (case(c, tmp_path) for c in CODECS)
    assert qr == lz


# ---- what lzma has no counterpart for ------------------------------------------


def test_empty_input_is_no_qarn_data():
    # As lzma refuses b"" (no stream) and mulvex -d an empty file: a file cut
    # to nothing must not read as empty content. Empty content is one frame.
    with pytest.raises(qarn.QarnError, match="not Qarn data"):
        qarn.decompress(b"")
    with pytest.raises(qarn.QarnError, match="not Qarn data"):
        qarn.open(io.BytesIO(b"")).read()
    assert qarn.decompress(qarn.compress(b"")) == b""


def test_levels_and_threads_are_checked():
    for bad in (0, -1, qarn.LEVEL_MAX + 1):
        with pytest.raises(ValueError):
            qarn.compress(b"x", level=bad)
        with pytest.raises(ValueError):
            qarn.QarnCompressor(bad)
    with pytest.raises(ValueError):
        qarn.compress(b"x", threads=-1)
    with pytest.raises(ValueError):
        qarn.QarnCompressor(3, True, 4, framed=False)


@pytest.mark.parametrize("level", [1, 3, 7, 12, 19, 22])
def test_every_level_round_trips(level):
    data = DATA[:100_000]
    assert qarn.decompress(qarn.compress(data, level=level)) == data
    assert qarn.decompress(qarn.compress(data, level=level, threads=2)) == data


def test_skippable_frames_anywhere():
    skip = (0x184D2A5F).to_bytes(4, "little") + (3).to_bytes(4, "little") + b"abc"
    data = skip + qarn.compress(b"one") + skip + skip + qarn.compress(b"two") + skip
    assert qarn.decompress(data) == b"onetwo"
    assert qarn.open(io.BytesIO(data)).read() == b"onetwo"


class CountingFile(io.FileIO):
    """Counts the compressed bytes a reader takes from the file."""

    taken = 0

    def read(self, size=-1):
        data = super().read(size)
        self.taken += len(data)
        return data

    def readinto(self, b):
        n = super().readinto(b)
        self.taken += n or 0
        return n


def test_seek_near_the_end_skips_frames_with_recorded_sizes(tmp_path):
    data = make_text(12 << 20, seed=5)
    path = tmp_path / "big.qrn"
    with qarn.open(path, "wb", level=1) as f:  # 2 MiB frames, sizes in their headers
        f.write(data)
    with CountingFile(path) as raw, qarn.QarnFile(raw) as f:
        f.seek(len(data) - (1 << 20))
        assert f.read() == data[-(1 << 20) :]
        # The last frame and the headers, not the whole file.
        assert raw.taken < os.path.getsize(path) / 3


def test_seek_remembers_frames_of_mulvex_files(tmp_path, mulvex):
    data = make_text(12 << 20, seed=6)
    path = tmp_path / "m.qrn"
    path.write_bytes(mulvex(["-1", "-c", "-p", "4"], data).stdout)
    with CountingFile(path) as raw, qarn.QarnFile(raw) as f:
        # One pass learns where the frames are and how much each holds ...
        assert f.seek(0, io.SEEK_END) == len(data)
        f.seek(100)
        first_pass = raw.taken
        # ... after which a jump near the end decodes only the last frame.
        f.seek(len(data) - 1000)
        assert f.read() == data[-1000:]
        assert raw.taken - first_pass < os.path.getsize(path) / 3
        f.seek(3 << 20)
        assert f.read(100) == data[3 << 20 : (3 << 20) + 100]


def test_threads_compress_in_parallel_correctly():
    from concurrent.futures import ThreadPoolExecutor

    inputs = [make_text(1 << 20, seed=s) for s in range(8)]
    with ThreadPoolExecutor(4) as pool:
        packed = list(pool.map(lambda d: qarn.compress(d, level=1), inputs))
        back = list(pool.map(qarn.decompress, packed))
    assert back == inputs
    # One compressor shared by threads: calls take turns, none is lost.
    shared = qarn.QarnCompressor(1)
    with ThreadPoolExecutor(4) as pool:
        out = list(pool.map(shared.compress, [b"x" * 1000] * 40))
    assert qarn.decompress(b"".join(out) + shared.flush()) == b"x" * 40_000
