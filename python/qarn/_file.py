"""QarnFile and open(): compressed files as the standard library's LZMAFile has them.

Reading decodes frame after frame and remembers where each frame starts in
the compressed file and in the content, so seeking back jumps to the frame
that holds the target instead of starting over. Seeking forward on a
seekable file passes over whole frames without decoding them when their
sizes are known: from the frame headers that record them (files this module
writes) when the frame's block headers agree with its size frame and its
header, or from an earlier pass over the same part of the file. A frame
that does not agree is decoded, so a seek lands where reading through
would.

Writing makes the mulvex container (size frames and frames) with each
frame's size in its header, so the files split, seek and decode in parallel
everywhere; `threads` compresses that many frames at once.
"""

import bisect
import builtins
import io
import os
import struct

from qarn._qarn import (
    ERROR_PREFIX_UNKNOWN,
    ERROR_SRC_INCOMPLETE,
    QarnCompressor,
    QarnDecompressor,
    QarnError,
    error_name,
)

_READ_SIZE = 128 * 1024  # compressed bytes read at a time
_BUFFER_SIZE = 128 * 1024  # decoded bytes buffered for read(), readline()...
_SIZE_FRAME = struct.Struct("<III")  # magic, payload length 4, frame length
_SIZE_FRAME_MAGIC = 0x184D2A50
_QARN_MAGIC = 0xB54E5251
_CONTENT_SIZE_BIT = 0x40
_CHECKSUM_BIT = 0x20
_RESERVED_BIT = 0x80
_BLOCK_HEADER = 3
_BLOCK_MAX = 128 * 1024
_BLOCK_RAW, _BLOCK_RUN, _BLOCK_COMPRESSED = 0, 1, 2
_TRANSFORM_MAX = 1  # the x86 filter

_MODE_CLOSED, _MODE_READ, _MODE_WRITE = 0, 1, 2


def _error(code):
    error = QarnError(error_name(code))
    error.code = code
    return error


def _truncated():
    return _error(ERROR_SRC_INCOMPLETE)


def _not_qarn():
    return _error(ERROR_PREFIX_UNKNOWN)


def frame_content_size(head):
    """The content size recorded in a Qarn frame header, or None.

    head: the first bytes of a Qarn frame (13 are enough).
    """
    if len(head) < 5 or struct.unpack_from("<I", head)[0] != _QARN_MAGIC:
        return None
    if not head[4] & _CONTENT_SIZE_BIT or len(head) < 13:
        return None
    return struct.unpack_from("<Q", head, 5)[0]


def size_frame_length(head):
    """The frame length a 12-byte size frame at the start of head records, or None."""
    if len(head) < 12:
        return None
    magic, payload, length = _SIZE_FRAME.unpack_from(head)
    if magic != _SIZE_FRAME_MAGIC or payload != 4 or length == 0:
        return None
    return length


def _walk_frame(fp, start, end, header_size, declared):
    """Whether the Qarn frame at compressed offset start, whose header of
    header_size bytes records `declared` content bytes, can be passed over
    by its size frame's word: its block headers, read from fp one by one,
    must end the frame (checksum included) exactly at `end`, and give it a
    content size that can be `declared` (exactly so when no block is
    compressed; a compressed block decodes to at most 128 KiB). Reads only
    the block headers; a frame that fails is decoded instead."""
    fp.seek(start + 4)
    desc = fp.read(1)
    if len(desc) != 1:
        return False
    pos = start + header_size
    exact = 0  # content of raw and run blocks
    compressed = 0  # compressed blocks
    while True:
        if end - pos < _BLOCK_HEADER:
            return False
        fp.seek(pos)
        head = fp.read(_BLOCK_HEADER)
        if len(head) != _BLOCK_HEADER:
            return False
        h = int.from_bytes(head, "little")
        kind, size, transform = (h >> 1) & 3, (h >> 3) & 0x3FFFF, h >> 21
        if kind == 3 or size > _BLOCK_MAX or transform > _TRANSFORM_MAX:
            return False
        if kind == _BLOCK_COMPRESSED:
            if size == 0:
                return False
            compressed += 1
        else:
            exact += size
        pos += _BLOCK_HEADER + (1 if kind == _BLOCK_RUN else size)
        if h & 1:
            break
    if desc[0] & _CHECKSUM_BIT:
        pos += 4
    if pos != end:
        return False
    return exact <= declared <= exact + compressed * _BLOCK_MAX


class _FrameReader(io.RawIOBase):
    """The decoded content of a compressed file object, for io.BufferedReader."""

    def __init__(self, fp):
        self._fp = fp
        try:
            self._seekable = fp.seekable()
        except AttributeError:
            self._seekable = False
        self._fp_pos = fp.tell() if self._seekable else 0
        self._origin = self._fp_pos
        self._decomp = QarnDecompressor(single_frame=True)
        self._fresh = True  # nothing given to self._decomp yet
        self._got_any = False  # any compressed byte was read
        self._eof = False
        self._pos = 0  # content offset of the next byte read() returns
        self._size = -1  # content length, once known
        # Frame starts seen so far, (content offset, compressed offset)
        # sorted, for seek().
        self._starts = [(0, self._origin)]
        self._seen = {self._origin}

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def close(self):
        self._decomp = None
        return super().close()

    def _read_raw(self):
        data = self._fp.read(_READ_SIZE)
        self._fp_pos += len(data)
        if data:
            self._got_any = True
        return data

    def _remember(self, compressed, content):
        if compressed not in self._seen:
            self._seen.add(compressed)
            bisect.insort(self._starts, (content, compressed))

    def _last_start(self, target):
        """The remembered frame start nearest before content offset target."""
        return self._starts[bisect.bisect_right(self._starts, (target, float("inf"))) - 1]

    def _new_frame(self, compressed):
        """Starts a decompressor for the frame at this compressed offset."""
        self._remember(compressed, self._pos)
        self._decomp = QarnDecompressor(single_frame=True)

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        data = b""
        while True:
            if self._decomp.eof:
                rawblock = self._decomp.unused_data
                start = self._fp_pos - len(rawblock)
                if not rawblock:
                    rawblock = self._read_raw()
                    if not rawblock:
                        break
                self._new_frame(start)
                data = self._decomp.decompress(rawblock, size)
            else:
                if self._decomp.needs_input:
                    rawblock = self._read_raw()
                    if not rawblock:
                        if not self._got_any:
                            # No frame at all: an empty input is no Qarn data.
                            raise _not_qarn()
                        if self._decomp.at_boundary:
                            break
                        raise _truncated()
                else:
                    rawblock = b""
                self._fresh = False
                data = self._decomp.decompress(rawblock, size)
            if data:
                break
        if not data:
            self._eof = True
            self._size = self._pos
            return b""
        self._pos += len(data)
        return data

    def readall(self):
        chunks = []
        while data := self.read(1 << 20):
            chunks.append(data)
        return b"".join(chunks)

    # ---- seeking ----------------------------------------------------------

    def _jump(self, compressed, content):
        """Continues at a frame start: compressed offset, content offset."""
        self._remember(compressed, content)
        self._fp.seek(compressed)
        self._fp_pos = compressed
        self._decomp = QarnDecompressor(single_frame=True)
        self._fresh = True
        self._eof = False
        self._pos = content
        # A jump passes over frames already found whole: the input is not empty.
        self._got_any = self._got_any or compressed > self._origin

    def _boundary(self):
        """The compressed offset of the frame start the reader stands at, or None."""
        if self._decomp.eof:
            return self._fp_pos - len(self._decomp.unused_data)
        if self._fresh:
            return self._fp_pos
        return None

    def _skip_frames(self, target):
        """Passes over whole frames that end at or before `target`."""
        at = self._boundary()
        if at is None:
            return
        moved = False
        while self._pos < target:
            # A start remembered from an earlier pass.
            content, compressed = self._last_start(target)
            if content > self._pos or (content == self._pos and compressed > at):
                at, self._pos = compressed, content
                moved = True
                continue
            # A frame whose header records its size, passed over only when
            # its block headers agree with the size frame and the header,
            # so that what is read after the jump is what reading through
            # would give.
            self._fp.seek(at)
            head = self._fp.read(_SIZE_FRAME.size + 13)
            moved = True
            length = size_frame_length(head)
            size = frame_content_size(head[_SIZE_FRAME.size :]) if length else None
            if size is None or self._pos + size > target:
                break
            frame = at + _SIZE_FRAME.size
            if not _walk_frame(self._fp, frame, frame + length, 13, size):
                break
            at += _SIZE_FRAME.size + length
            self._pos += size
            self._remember(at, self._pos)
        if moved:
            self._jump(at, self._pos)

    def seek(self, offset, whence=io.SEEK_SET):
        if not self._seekable:
            raise io.UnsupportedOperation("the underlying file is not seekable")
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                self._skip_frames(float("inf"))
                while self.read(io.DEFAULT_BUFFER_SIZE * 16):
                    self._skip_frames(float("inf"))
            offset = self._size + offset
        else:
            raise ValueError(f"Invalid value for whence: {whence}")
        offset = max(offset, 0)
        # The nearest frame start remembered before the target, when going
        # back or when it lies ahead of the current position.
        content, compressed = self._last_start(offset)
        if offset < self._pos or content > self._pos:
            self._jump(compressed, content)
        self._skip_frames(offset)
        while self._pos < offset:
            if not self.read(min(offset - self._pos, 1 << 20)):
                break
        return self._pos

    def tell(self):
        return self._pos


class QarnFile(io.BufferedIOBase):
    """A file of Qarn-compressed data, for reading, writing or appending.

    QarnFile(filename, mode="r", *, level=3, checksum=True, threads=1)

    filename is a path (str, bytes, os.PathLike) or a file object to read
    from or write to. mode is "r" (read, the default), "w" (truncate), "x"
    (create exclusively) or "a" (append), each with an optional "b". A file
    being read may hold any Qarn data (one frame or many, size frames or
    none); reading raises QarnError for damaged, truncated or foreign data.
    Written data is the mulvex container; level, checksum and threads (0:
    every processor) choose how it is compressed. Appending adds frames
    behind those already there, which readers take as one content.
    """

    def __init__(self, filename=None, mode="r", *, level=3, checksum=True, threads=1):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("r", "rb"):
            mode_code = _MODE_READ
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode_code = _MODE_WRITE
            self._compressor = QarnCompressor(
                level, checksum, threads, framed=True, content_size=True
            )
            self._pos = 0
        else:
            raise ValueError(f"Invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            if "b" not in mode:
                mode += "b"
            self._fp = builtins.open(filename, mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code
        if mode_code == _MODE_READ:
            raw = _FrameReader(self._fp)
            self._buffer = io.BufferedReader(raw, _BUFFER_SIZE)

    # ---- state ------------------------------------------------------------

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        self._check_not_closed()
        if self._mode != _MODE_READ:
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        self._check_not_closed()
        if self._mode != _MODE_WRITE:
            raise io.UnsupportedOperation("File not open for writing")

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    def close(self):
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
                self._buffer = None
            elif self._mode == _MODE_WRITE:
                self._fp.write(self._compressor.flush())
                self._compressor = None
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    @property
    def name(self):
        self._check_not_closed()
        return getattr(self._fp, "name", None)

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    # ---- reading ----------------------------------------------------------

    def peek(self, size=-1):
        self._check_can_read()
        return self._buffer.peek(size)

    def read(self, size=-1):
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_can_read()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        self._check_can_read()
        return self._buffer.readline(size)

    def __iter__(self):
        self._check_can_read()
        return iter(self._buffer)

    # ---- writing ----------------------------------------------------------

    def write(self, data):
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        compressed = self._compressor.compress(data)
        if compressed:
            self._fp.write(compressed)
        self._pos += length
        return length

    # ---- position ---------------------------------------------------------

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to a content offset (whence as for io), for reading only.

        Backwards jumps to the frame holding the target; forwards passes
        over whole frames whose sizes are known and decodes the rest.
        """
        self._check_can_read()
        if not self.seekable():
            raise io.UnsupportedOperation("the underlying file is not seekable")
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos


def open(
    filename,
    mode="rb",
    *,
    level=3,
    checksum=True,
    threads=1,
    encoding=None,
    errors=None,
    newline=None,
):
    """Opens a Qarn-compressed file in binary or text mode.

    mode: "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for binary, or
    "rt", "wt", "xt", "at" for text (then encoding, errors and newline are
    those of io.TextIOWrapper). level, checksum and threads are those of
    QarnFile when writing.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    file_mode = mode.replace("t", "")
    binary_file = QarnFile(filename, file_mode, level=level, checksum=checksum, threads=threads)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file
