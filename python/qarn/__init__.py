"""Qarn compression for Python, shaped like the standard library's lzma and bz2.

compress() and decompress() work on whole buffers; QarnCompressor and
QarnDecompressor incrementally (the decompressor takes every frame of a
stream, whose end is the end of its input: a call with no data while
needs_input; single_frame=True stops after one frame); open() and QarnFile
on files (binary or text, reading, writing, appending, seeking). Damaged,
truncated, foreign or empty data raises QarnError, whose text is the
library's error name.

With threads > 1 (0: every processor) compress() writes the mulvex
container: size frames and frames, the same bytes as the mulvex program at
the same level, which other tools then split and decode in parallel.
"""

from qarn._qarn import (
    LEVEL_DEFAULT,
    LEVEL_MAX,
    LEVEL_MIN,
    LIBRARY_VERSION,
    QarnCompressor,
    QarnDecompressor,
    QarnError,
    compress,
    decompress,
    error_name,
    frame_size,
)
from qarn._file import QarnFile, open

__all__ = [
    "LEVEL_DEFAULT",
    "LEVEL_MAX",
    "LEVEL_MIN",
    "LIBRARY_VERSION",
    "QarnCompressor",
    "QarnDecompressor",
    "QarnError",
    "QarnFile",
    "compress",
    "decompress",
    "error_name",
    "frame_size",
    "open",
]
