"""Qarn files split across a Dask cluster.

A .qrn file made by mulvex or by this module is a sequence of frames, each
behind a 12-byte size frame that records its compressed length. Reading the
size frames alone (and the frame header behind each) indexes the file, so a
file is split into tasks of about `blocksize` decoded bytes, each of which
reads and decodes only its own byte range.

    read_frames(urlpath, blocksize)  a Bag of the decoded bytes, one item per task
    read_text(urlpath, blocksize)    a Bag of text lines, exact across task edges
    to_qrn(bag, urlpath)             compresses partitions on the workers into one file

A file without size frames (one long frame, or data from another writer)
is read whole in one task, and a warning says so.
"""

import logging
import uuid
from dataclasses import dataclass, field

import dask
import dask.bag
import fsspec
from dask.utils import parse_bytes

from qarn._file import _truncated, frame_content_size, size_frame_length
from qarn._qarn import QarnCompressor, QarnDecompressor, decompress

log = logging.getLogger("qarn.dask")

DEFAULT_BLOCKSIZE = "64MiB"
_SIZE_FRAME_BYTES = 12
_HEAD_BYTES = _SIZE_FRAME_BYTES + 13  # a size frame and the longest frame header
_QARN_MAGIC = b"\x51\x52\x4e\xb5"


@dataclass
class Task:
    """One task: a byte range of whole frames of one file.

    start, end: compressed offsets of the range; content: the decoded size
    (an estimate where the frame headers do not record it); first/last:
    whether the range begins/ends the file; rest: the (offset, length)
    frames after the range, which read_text may need to finish a line.
    """

    path: str
    start: int
    end: int
    content: int
    first: bool
    last: bool
    rest: list = field(default_factory=list, repr=False)


def _estimated_content(head):
    """The decoded size of the frame whose header begins head: recorded, or
    the mulvex frame size for its window (an estimate for task sizes)."""
    size = frame_content_size(head)
    if size is not None:
        return size
    if len(head) >= 5 and head[:4] == _QARN_MAGIC:
        return 1 << ((head[4] & 0x1F) + 10 + 2)
    return 0


def index_file(fs, path):
    """The frames of one file as (offset, length, decoded size), or None
    when the file has no size frames to index it by (the reason is logged)."""
    size = fs.size(path)
    frames = []
    offset = 0
    with fs.open(path, "rb") as f:
        while offset < size:
            f.seek(offset)
            head = f.read(_HEAD_BYTES)
            length = size_frame_length(head)
            if length is None:
                reason = "no size frame at offset %d" % offset
                break
            total = _SIZE_FRAME_BYTES + length
            if offset + total > size:
                reason = "its last frame is cut short"
                break
            frames.append((offset, total, _estimated_content(head[_SIZE_FRAME_BYTES:])))
            offset += total
        else:
            return frames
    log.warning("%s: %s; it is read whole in one task", path, reason)
    return None


def plan(urlpath, blocksize=DEFAULT_BLOCKSIZE, storage_options=None):
    """The filesystem and the tasks that read the files of urlpath."""
    if isinstance(blocksize, str):
        blocksize = parse_bytes(blocksize)
    if not blocksize or blocksize < 1:
        raise ValueError("blocksize must be a positive number of bytes")
    fs, _, paths = fsspec.core.get_fs_token_paths(
        urlpath, mode="rb", storage_options=storage_options
    )
    if not paths:
        raise ValueError("No files found", urlpath)
    tasks = []
    for path in paths:
        frames = index_file(fs, path)
        if not frames:
            # Unindexed (or empty): the whole file in one task.
            size = fs.size(path)
            tasks.append(Task(path, 0, size, 0, True, True))
            continue
        group = []
        content = 0
        file_tasks = []
        for n, frame in enumerate(frames):
            group.append(frame)
            content += frame[2]
            if content >= blocksize or n == len(frames) - 1:
                file_tasks.append(
                    Task(path, group[0][0], frame[0] + frame[1], content, False, False,
                         [(o, l) for o, l, _ in frames[n + 1 :]])
                )
                group, content = [], 0
        file_tasks[0].first = True
        file_tasks[-1].last = True
        tasks.extend(file_tasks)
    return fs, tasks


def _read_range(fs, path, start, end):
    with fs.open(path, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    if len(data) != end - start:
        raise _truncated()
    return data


def _decode_task(fs, task):
    return decompress(_read_range(fs, task.path, task.start, task.end))


def _line_tail(fs, task):
    """The bytes after the task's range up to and including the first
    newline (or to the end of the file), decoding no more than needed."""
    pieces = []
    with fs.open(task.path, "rb") as f:
        for offset, length in task.rest:
            f.seek(offset)
            decomp = QarnDecompressor(single_frame=True)
            left = length
            while not decomp.eof:
                if decomp.needs_input:
                    raw = f.read(min(left, 1 << 16))
                    left -= len(raw)
                    if not raw:
                        raise _truncated()
                else:
                    raw = b""
                out = decomp.decompress(raw, 1 << 16)
                newline = out.find(b"\n")
                if newline >= 0:
                    pieces.append(out[: newline + 1])
                    return b"".join(pieces)
                pieces.append(out)
    return b"".join(pieces)


def _text_task(fs, task, encoding, errors):
    """The lines that start in the task's range, as text.

    Every range boundary b is cut at the first newline at or after b, by the
    task before it (which reads on to it) and the task after it (which
    drops everything up to it) alike, so each line is in exactly one task.
    """
    data = _decode_task(fs, task)
    if not task.first:
        newline = data.find(b"\n")
        if newline < 0:
            return []
        data = data[newline + 1 :]
    if not task.last:
        data += _line_tail(fs, task)
    return _lines(data.decode(encoding, errors))


def _lines(text):
    """The lines of text as a text-mode file reads them (universal newlines:
    \r\n and \r become \n). A quarter faster than io.StringIO.readlines."""
    if "\r" in text:
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    parts = text.split("\n")
    last = parts.pop()
    lines = [part + "\n" for part in parts]
    if last:
        lines.append(last)
    return lines


def read_frames(urlpath, blocksize=DEFAULT_BLOCKSIZE, storage_options=None):
    """A dask Bag with one item per task: the decoded bytes of its range.

    urlpath: a path, glob or list of .qrn files (any fsspec URL). Tasks hold
    whole frames of about blocksize decoded bytes (int or "64MiB").
    """
    fs, tasks = plan(urlpath, blocksize, storage_options)
    parts = [dask.delayed(_one)(dask.delayed(_decode_task)(fs, t)) for t in tasks]
    return dask.bag.from_delayed(parts)


def read_text(urlpath, blocksize=DEFAULT_BLOCKSIZE, encoding="utf-8", errors="strict",
              storage_options=None):
    """A dask Bag of the text lines of .qrn files, split into tasks.

    Lines keep their line ending and are read as a text-mode file reads them
    (universal newlines). Every line is in exactly one task, also when it
    crosses frames or tasks. encoding must encode "\\n" as the byte 0x0A
    (UTF-8, ASCII, Latin-1 and the like).
    """
    fs, tasks = plan(urlpath, blocksize, storage_options)
    parts = [dask.delayed(_text_task)(fs, t, encoding, errors) for t in tasks]
    return dask.bag.from_delayed(parts)


def _one(item):
    return [item]


def _compress_partition(items, level, checksum, encoding):
    compressor = QarnCompressor(level, checksum, 1, framed=True, content_size=True)
    out = []
    pending = []
    pending_bytes = 0
    for item in items:
        if isinstance(item, str):
            item = item.encode(encoding)
        pending.append(item)
        pending_bytes += len(item)
        if pending_bytes >= 1 << 20:
            out.append(compressor.compress(b"".join(pending)))
            pending, pending_bytes = [], 0
    out.append(compressor.compress(b"".join(pending)))
    out.append(compressor.flush())
    return b"".join(out)


def _as_partition(data):
    return [data]


def to_qrn(bag_or_bytes, urlpath, level=3, checksum=True, encoding="utf-8",
           storage_options=None):
    """Compresses partitions on the workers and writes one .qrn file.

    bag_or_bytes: a dask Bag of str or bytes items (each partition's items
    are written one after another, as they are: lines keep their own line
    endings), or a list of bytes objects or dask Delayed bytes (one
    partition each). The file holds the partitions in order, as size frames
    and frames, which mulvex -d and read_frames decode in parallel. Returns
    the number of compressed bytes written. The file appears only once every
    partition has been written (under a temporary name in the same folder
    until then): when the computation fails, nothing is left at urlpath and
    a file that was there stays as it was.
    """
    if isinstance(bag_or_bytes, dask.bag.Bag):
        parts = bag_or_bytes.to_delayed()
    else:
        parts = [dask.delayed(_as_partition)(p) for p in bag_or_bytes]
    compressed = [
        dask.delayed(_compress_partition)(p, level, checksum, encoding) for p in parts
    ]
    fs, path = fsspec.core.url_to_fs(urlpath, **(storage_options or {}))
    # Written under a temporary name in the same folder and renamed once
    # every partition is in, so that a failed computation leaves no file
    # that reads as valid and shorter (an old file stays as it was).
    parent, _, name = path.rpartition("/")
    temporary = f".{name}.{uuid.uuid4().hex}.part"
    if parent:
        temporary = f"{parent}/{temporary}"
    written = 0
    try:
        with fs.open(temporary, "wb") as out:
            for data in _in_order(compressed):
                out.write(data)
                written += len(data)
        fs.mv(temporary, path)
    except BaseException:
        try:
            if fs.exists(temporary):
                fs.rm(temporary)
        except Exception:  # noqa: BLE001 - the first failure is the one to report
            log.warning("%s: could not remove the partial output", temporary)
        raise
    return written


def _in_order(delayed_parts):
    """The results of delayed_parts in order, each fetched when written: on
    a distributed client all run at once and are released one by one;
    otherwise they are computed a few at a time."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        client = None
    if client is not None:
        futures = client.compute(delayed_parts)
        try:
            for future in futures:
                yield future.result()
                future.release()
        finally:
            for future in futures:
                future.release()
        return
    batch = max(1, (dask.config.get("num_workers", None) or 4))
    for i in range(0, len(delayed_parts), batch):
        yield from dask.compute(*delayed_parts[i : i + batch])
