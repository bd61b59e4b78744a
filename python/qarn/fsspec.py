"""Registers Qarn with fsspec: the compression "qrn" and the ".qrn" suffix.

Importing this module registers it, after which

    fsspec.open("logs/day.log.qrn", "rt", compression="infer")
    dask.bag.read_text("logs/*.qrn")
    dask.dataframe.read_csv("tables/*.csv.qrn")

read .qrn files as they read .gz files (one task per file; qarn.dask splits
them). Dask workers in other processes need the registration too: call
register_on_workers(client), or start the workers with this module preloaded
(dask-worker --preload qarn.fsspec).
"""

import fsspec.compression
import fsspec.utils

from qarn._file import QarnFile

NAME = "qrn"
SUFFIX = "qrn"


def _open(infile, mode="rb", **kwargs):
    return QarnFile(infile, mode=mode, **kwargs)


def register():
    """Registers the compression (again, harmlessly, if it already is)."""
    if fsspec.compression.compr.get(NAME) is not _open:
        fsspec.compression.register_compression(NAME, _open, SUFFIX, force=True)


def register_on_workers(client=None):
    """Registers the compression on every worker of a distributed client,
    present and future (the default client when none is given)."""
    if client is None:
        from distributed import default_client

        client = default_client()
    client.register_worker_callbacks(_register_on_worker)


def _register_on_worker():
    # Runs in the worker, where unpickling this function imported this
    # module (which registers); registering again is harmless.
    register()


# The dask distributed preload hook: dask-worker --preload qarn.fsspec.
def dask_setup(worker=None):
    register()


register()
