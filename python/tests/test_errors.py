"""Damaged, truncated and foreign input: QarnError with the library's error
name from every reader, never a crash and never wrong data."""

import gzip
import io
import struct

import pytest

import qarn
from conftest import make_text

DATA = make_text(400_000, seed=21)
FRAME = qarn.compress(DATA)  # one frame, content size and checksum recorded
CONTAINER = qarn.compress(make_text(5 << 20, seed=22), level=1, threads=2)  # three frames

NOT_QARN = "not Qarn data"
DAMAGED = "damaged data"
CHECKSUM = "checksum mismatch"
TRUNCATED = "input ends inside a frame"
WINDOW = "window larger than the decoder accepts"
UNSUPPORTED = "unsupported frame feature"
SIZE_WRONG = "content size differs from the declared size"


def _header_size(frame):
    return 13 if frame[4] & 0x40 else 5


def _patched(data, offset, value):
    out = bytearray(data)
    out[offset] = value
    return bytes(out)


def _block_type_reserved(frame):
    at = _header_size(frame)
    return _patched(frame, at, frame[at] | 0b110)


def _content_size(frame, size):
    return frame[:5] + struct.pack("<Q", size) + frame[13:]


def _skippable(length, payload):
    return struct.pack("<II", 0x184D2A50, length) + payload


CASES = [
    # (name, input, acceptable error names)
    ("gzip data", gzip.compress(DATA[:1000]), {NOT_QARN}),
    ("plain text", b"hello, this is no compressed data\n", {NOT_QARN}),
    ("one byte", b"\x51", {TRUNCATED}),
    ("magic only", FRAME[:4], {TRUNCATED}),
    ("cut in the middle", FRAME[: len(FRAME) // 2], {TRUNCATED}),
    ("cut before the checksum ends", FRAME[:-2], {TRUNCATED}),
    ("checksum flipped", FRAME[:-1] + bytes([FRAME[-1] ^ 1]), {CHECKSUM}),
    ("content bytes flipped", _patched(FRAME, len(FRAME) // 2, FRAME[len(FRAME) // 2] ^ 0x55),
     {DAMAGED, CHECKSUM}),
    ("reserved block type", _block_type_reserved(FRAME), {DAMAGED}),
    ("reserved descriptor bit", _patched(FRAME, 4, FRAME[4] | 0x80), {UNSUPPORTED}),
    ("window too large", _patched(FRAME, 4, FRAME[4] | 0x1F), {WINDOW}),
    ("content size too small", _content_size(FRAME, 1000), {SIZE_WRONG}),
    ("content size too large", _content_size(FRAME, len(DATA) + 1), {SIZE_WRONG}),
    ("trailing garbage", FRAME + b"garbage!", {NOT_QARN}),
    ("trailing partial magic", FRAME + b"\x51\x52", {TRUNCATED}),
    ("skippable payload cut", _skippable(100, b"x" * 10), {TRUNCATED}),
    ("container cut inside a size frame",
     CONTAINER[: 12 + struct.unpack_from("<I", CONTAINER, 8)[0] + 6], {TRUNCATED}),
    ("container cut inside a frame", CONTAINER[:-100], {TRUNCATED}),
    ("container cut right after a size frame",
     CONTAINER[: 12 + struct.unpack_from("<I", CONTAINER, 8)[0] + 12], {TRUNCATED}),
    ("container with a frame of another format", CONTAINER + gzip.compress(b"x"), {NOT_QARN}),
]
IDS = [c[0] for c in CASES]


def _read_with_decompressor(data):
    out = []
    while True:
        d = qarn.QarnDecompressor()
        out.append(d.decompress(data))
        if not d.eof:
            if not d.at_boundary:
                raise qarn.QarnError(TRUNCATED)
            return b"".join(out)
        data = d.unused_data
        if not data:
            return b"".join(out)


def _read_with_file(data):
    with qarn.QarnFile(io.BytesIO(data)) as f:
        return f.read()


def _read_lines(data):
    with qarn.open(io.BytesIO(data), "rt", encoding="latin-1") as f:
        return "".join(f)


READERS = {
    "decompress": qarn.decompress,
    "QarnDecompressor": _read_with_decompressor,
    "QarnFile.read": _read_with_file,
    "text lines": _read_lines,
}


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("data,names", [c[1:] for c in CASES], ids=IDS)
def test_bad_input_raises_the_library_error(reader, data, names):
    with pytest.raises(qarn.QarnError) as caught:
        READERS[reader](data)
    assert str(caught.value) in names
    if reader != "QarnDecompressor":  # the one raised by this test itself has none
        assert isinstance(caught.value.code, int)


def test_decompressor_error_is_sticky():
    d = qarn.QarnDecompressor()
    bad = _patched(FRAME, 4, FRAME[4] | 0x80)
    for _ in range(2):
        with pytest.raises(qarn.QarnError, match=UNSUPPORTED):
            d.decompress(bad)


def test_error_names_come_from_the_library():
    assert qarn.error_name(qarn._qarn.ERROR_SRC_INCOMPLETE) == TRUNCATED
    with pytest.raises(ValueError):
        qarn.error_name(0)


def test_every_single_byte_change_is_refused_or_exact():
    # Each header byte and a spread of content bytes flipped: decoding raises
    # QarnError or (where the change is harmless) gives the original data.
    small = qarn.compress(DATA[:3000])
    for i in list(range(16)) + list(range(16, len(small), 7)):
        for flip in (0x01, 0x80, 0xFF):
            bad = _patched(small, i, small[i] ^ flip)
            try:
                out = qarn.decompress(bad)
            except qarn.QarnError:
                continue
            assert out == DATA[:3000], (i, flip)


def test_random_damage_to_a_container_never_passes_as_other_data():
    import random

    rnd = random.Random(99)
    pieces = [make_text(30_000, seed=40 + i) for i in range(3)]
    good = b"".join(qarn.compress(p, level=1, threads=2) for p in pieces)
    expected = b"".join(pieces)
    for _ in range(150):
        bad = bytearray(good)
        for _ in range(rnd.randint(1, 3)):
            bad[rnd.randrange(len(bad))] = rnd.randrange(256)
        if rnd.random() < 0.3:
            bad = bad[: rnd.randrange(len(bad))]
        for reader in READERS.values():
            try:
                out = reader(bytes(bad))
            except qarn.QarnError:
                continue
            except UnicodeDecodeError:
                continue
            got = out.encode("latin-1") if isinstance(out, str) else out
            # Success only with the exact content (a cut at a frame end
            # gives a prefix of it, which is all the data there is).
            assert expected.startswith(got) and (got == expected or len(bad) < len(good))
