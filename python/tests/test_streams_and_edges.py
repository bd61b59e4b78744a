"""The whole-stream QarnDecompressor (the lzma-style loops over files of many
frames), empty inputs, and seeks that must read what reading through reads."""

import io
import random
import struct

import pytest

import qarn
from conftest import make_text

F1 = qarn.frame_size(1)
TEXT = make_text(2 * F1 + 50_000, seed=21)
NOT_QARN = qarn.error_name(2)  # QARN_error_prefixUnknown
TRUNCATED = qarn.error_name(qarn._qarn.ERROR_SRC_INCOMPLETE)
SIZE_WRONG = qarn.error_name(14)  # QARN_error_contentSizeWrong
SKIP = (0x184D2A5F).to_bytes(4, "little") + (3).to_bytes(4, "little") + b"abc"


def _written(data, **options):
    out = io.BytesIO()
    with qarn.QarnFile(out, "wb", **options) as f:
        f.write(data)
    return out.getvalue()


def _pairs(container):
    """The (offset, length) of each size frame + frame pair of a container."""
    pairs, pos = [], 0
    while pos < len(container):
        length = struct.unpack_from("<I", container, pos + 8)[0]
        pairs.append((pos, 12 + length))
        pos += 12 + length
    return pairs


# Whole streams: (name, compressed, content).
STREAMS = [
    ("container of three frames", qarn.compress(TEXT, level=1, threads=2), TEXT),
    ("written by QarnFile", _written(TEXT, level=1), TEXT),
    ("one frame", qarn.compress(TEXT[:100_000]), TEXT[:100_000]),
    ("two one-frame streams", qarn.compress(b"first") + qarn.compress(b"second"), b"firstsecond"),
    ("skippable frames around", SKIP + qarn.compress(b"one") + SKIP + qarn.compress(b"two") + SKIP,
     b"onetwo"),
    ("empty content", qarn.compress(b""), b""),
    ("only a skippable frame", SKIP, b""),
]
STREAM_IDS = [s[0] for s in STREAMS]


def lzma_loop(data, chunk):
    """The loop of the lzma documentation, over a file of `data`."""
    f = io.BytesIO(data)
    d = qarn.QarnDecompressor()
    out = b""
    for _ in range(len(data) + 10):  # never more calls than bytes: no hang
        if d.eof:
            break
        out += d.decompress(f.read(chunk))
    assert d.eof, "the loop did not end"
    return out, d


def max_length_loop(data, chunk, max_length):
    """Feeds `chunk` bytes when needs_input, asks for at most max_length."""
    f = io.BytesIO(data)
    d = qarn.QarnDecompressor()
    out = []
    for _ in range(10 * (len(data) + len(TEXT)) // max_length + 100):
        if d.eof:
            break
        piece = d.decompress(f.read(chunk) if d.needs_input else b"", max_length)
        assert len(piece) <= max_length
        out.append(piece)
    assert d.eof, "the loop did not end"
    return b"".join(out), d


@pytest.mark.parametrize("name,data,content", STREAMS, ids=STREAM_IDS)
@pytest.mark.parametrize("chunk", [1 << 16, 7777, 1 << 22])
def test_lzma_loop_gets_every_frame(name, data, content, chunk):
    if chunk < 10_000 and len(data) > 200_000:
        chunk = 1 << 16
    out, d = lzma_loop(data, chunk)
    assert out == content
    assert d.unused_data == b""
    assert not d.needs_input
    with pytest.raises(EOFError):
        d.decompress(b"more")


@pytest.mark.parametrize("name,data,content", STREAMS, ids=STREAM_IDS)
def test_max_length_loop_gets_every_frame(name, data, content):
    out, d = max_length_loop(data, 50_000, 30_000)
    assert out == content


def test_chunks_ending_on_frame_boundaries_do_not_end_the_stream():
    data = qarn.compress(TEXT, level=1, threads=2)
    d = qarn.QarnDecompressor()
    out = b""
    for offset, length in _pairs(data):
        out += d.decompress(data[offset : offset + length])
        assert not d.eof and d.needs_input
    assert out == TEXT
    assert d.decompress(b"") == b"" and d.eof


def test_a_draining_call_does_not_end_the_input():
    # b"" while output waits (needs_input False) only drains; more data may
    # still come after it.
    data = qarn.compress(TEXT, level=1, threads=2)
    half = len(data) // 2
    d = qarn.QarnDecompressor()
    out = d.decompress(data[:half], 1000)
    while not d.needs_input:
        out += d.decompress(b"", 1000)
    assert not d.eof
    out += d.decompress(data[half:])
    assert d.decompress(b"") == b"" and d.eof
    assert out == TEXT


# Inputs that are not a whole stream: the end of the input raises, never
# ends the loop quietly. (name, data, error name)
FRAME = qarn.compress(TEXT[:100_000])
CONTAINER = qarn.compress(TEXT, level=1, threads=2)
BAD = [
    ("empty", b"", NOT_QARN),
    ("cut inside a frame", CONTAINER[:-100], TRUNCATED),
    ("cut inside a size frame", CONTAINER[: _pairs(CONTAINER)[1][0] + 5], TRUNCATED),
    ("cut after a size frame", CONTAINER[: _pairs(CONTAINER)[1][0] + 12], TRUNCATED),
    ("trailing garbage", FRAME + b"garbage!", NOT_QARN),
    ("trailing partial magic", FRAME + b"\x51\x52", TRUNCATED),
    ("trailing partial skippable magic", FRAME + b"\x5a\x2a", TRUNCATED),
    ("two trailing bytes of junk", FRAME + b"ab", NOT_QARN),
    ("another format after the frames", CONTAINER + b"\x1f\x8b\x08\x00rest", NOT_QARN),
    ("not Qarn data at all", b"plain text, not compressed\n", NOT_QARN),
]


@pytest.mark.parametrize("name,data,error", BAD, ids=[b[0] for b in BAD])
@pytest.mark.parametrize("loop", ["lzma", "max_length"])
def test_the_loops_raise_on_what_is_not_a_whole_stream(name, data, error, loop):
    with pytest.raises(qarn.QarnError) as caught:
        if loop == "lzma":
            lzma_loop(data, 1 << 16)
        else:
            max_length_loop(data, 50_000, 30_000)
    assert str(caught.value) == error
    assert isinstance(caught.value.code, int)


def test_end_of_input_errors_are_sticky():
    d = qarn.QarnDecompressor()
    d.decompress(CONTAINER[:-100])
    for _ in range(2):
        with pytest.raises(qarn.QarnError, match=TRUNCATED):
            d.decompress(b"")
    with pytest.raises(qarn.QarnError, match=TRUNCATED):
        d.decompress(CONTAINER[-100:])


def test_single_frame_stops_after_one_frame():
    data = qarn.compress(b"first") + qarn.compress(b"second") + b"tail"
    d = qarn.QarnDecompressor(single_frame=True)
    assert d.decompress(data) == b"first"
    assert d.eof and d.unused_data == qarn.compress(b"second") + b"tail"
    # In front of the frame, skippable frames are passed over.
    d = qarn.QarnDecompressor(single_frame=True)
    assert d.decompress(SKIP + data) == b"first" and d.eof
    # An empty call is only a call: lzma's shape.
    d = qarn.QarnDecompressor(single_frame=True)
    assert d.decompress(b"") == b"" and not d.eof and d.needs_input
    with pytest.raises(TypeError):
        qarn.QarnDecompressor(True)


# ---- empty inputs -------------------------------------------------------------


def _empty_file(tmp_path):
    path = tmp_path / "empty.qrn"
    path.write_bytes(b"")
    return path


EMPTY_READERS = {
    "decompress": lambda p: qarn.decompress(p.read_bytes()),
    "QarnDecompressor": lambda p: qarn.QarnDecompressor().decompress(p.read_bytes()),
    "open().read()": lambda p: qarn.open(p).read(),
    "open(rt) lines": lambda p: list(qarn.open(p, "rt", encoding="utf-8")),
    "QarnFile on a file object": lambda p: qarn.QarnFile(io.BytesIO(b"")).read(10),
    "seek to the end": lambda p: qarn.open(p).seek(0, io.SEEK_END),
}


@pytest.mark.parametrize("reader", sorted(EMPTY_READERS))
def test_an_empty_input_is_not_qarn_data(reader, tmp_path):
    with pytest.raises(qarn.QarnError) as caught:
        EMPTY_READERS[reader](_empty_file(tmp_path))
    assert str(caught.value) == NOT_QARN
    assert caught.value.code == 2


def test_empty_content_is_still_fine():
    for data in (qarn.compress(b""), qarn.compress(b"", threads=2), _written(b""), SKIP):
        assert qarn.decompress(data) == b""
        assert qarn.QarnFile(io.BytesIO(data)).read() == b""


# ---- seeks that read what reading through reads -------------------------------


def _with_content_size(frame, size):
    """A one-shot frame (which records its size) recording `size` instead."""
    assert frame[4] & 0x40
    return frame[:5] + struct.pack("<Q", size) + frame[13:]


def _pair(frame, recorded=None):
    return struct.pack("<III", 0x184D2A50, 4, len(frame) if recorded is None else recorded) + frame


def _lying_raw_frame():
    # 11 bytes are stored raw; the header says 5.
    return _pair(_with_content_size(qarn.compress(b"hello world"), 5)) + _pair(qarn.compress(b"TAIL"))


def _size_frame_into_a_raw_block():
    # Frame 1 stores incompressible bytes raw; among them lies a whole pair
    # (size frame + a frame of "EVIL"), and frame 1's size frame points at it.
    evil = _pair(qarn.compress(b"EVIL" * 10))
    noise = random.Random(5).randbytes(3000)
    content = noise[:1000] + evil + noise[1000:]
    frame = qarn.compress(content)
    inner = frame.index(evil)
    assert frame[13] >> 1 & 3 == 0, "frame 1 must be one raw block"
    return _pair(frame, recorded=inner) + _pair(qarn.compress(b"second frame")), content


def _all_sizes_wrong():
    # A file QarnFile wrote, every size frame off by a few bytes.
    data = _written(TEXT, level=1)
    out = b""
    for offset, length in _pairs(data):
        out += _pair(data[offset + 12 : offset + length], recorded=length - 12 - 3)
    return out


def _outcome(call):
    try:
        return call()
    except qarn.QarnError as error:
        return ("QarnError", str(error))


def _reads_after_seeks(data, offsets):
    plain = _outcome(lambda: qarn.QarnFile(io.BytesIO(data)).read())
    for offset in offsets:
        for size in (-1, 4, 100_000):
            f = qarn.QarnFile(io.BytesIO(data))

            def seek_then_read():
                f.seek(offset)
                return f.read(size)

            got = _outcome(seek_then_read)
            if isinstance(plain, tuple):
                # Reading through fails: so must every seek and read.
                assert got == plain, (offset, size)
            else:
                expected = plain[offset:] if size < 0 else plain[offset : offset + size]
                assert got == expected, (offset, size)


SEEK_CASES = {
    "frame declaring 5 bytes holding 11, then TAIL": (_lying_raw_frame(), [5, 3, 11, 12, 100]),
    "size frame pointing into a raw block": (_size_frame_into_a_raw_block()[0], None),
    "every size frame a little short": (_all_sizes_wrong(), [F1, F1 + 10, 2 * F1 + 7, len(TEXT)]),
}


@pytest.mark.parametrize("name", sorted(SEEK_CASES))
def test_a_seek_reads_what_reading_through_reads(name):
    data, offsets = SEEK_CASES[name]
    if offsets is None:
        _, content = _size_frame_into_a_raw_block()
        offsets = [0, 1000, len(content), len(content) + 3, len(content) + 40]
    _reads_after_seeks(data, offsets)


def test_lying_frame_fails_every_read_as_reading_through_does():
    data = _lying_raw_frame()
    with pytest.raises(qarn.QarnError, match=SIZE_WRONG):
        qarn.QarnFile(io.BytesIO(data)).read()
    f = qarn.QarnFile(io.BytesIO(data))
    with pytest.raises(qarn.QarnError, match=SIZE_WRONG):
        f.seek(5)
        f.read()


@pytest.mark.parametrize("origin", [0, 5], ids=["file start", "after other bytes"])
def test_a_seek_over_every_frame_then_read_is_the_end(origin):
    # Frames passed over by their recorded sizes are input all the same: the
    # read after them is the end of a non-empty input, not an empty one.
    data = b"x" * origin + _written(TEXT, level=1)
    for target in (len(TEXT), len(TEXT) + 10, 10**9):
        raw = io.BytesIO(data)
        raw.seek(origin)
        f = qarn.QarnFile(raw)
        assert f.seek(target) == len(TEXT)
        assert f.read() == b""
    raw = io.BytesIO(b"x" * origin)
    raw.seek(origin)
    with pytest.raises(qarn.QarnError, match=NOT_QARN):
        qarn.QarnFile(raw).read()
