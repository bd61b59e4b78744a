"""pandas over .qrn files: the recipes of the README, each run for real."""

import pytest

import qarn

pd = pytest.importorskip("pandas")
fsspec = pytest.importorskip("fsspec")
import qarn.fsspec  # noqa: E402,F401 - registers the compression


def frame(rows=5000):
    table = pd.DataFrame({"id": range(rows), "name": [f"name, {i}" for i in range(rows)]})
    table["score"] = table["id"] * 0.25
    table["note"] = ["quote \" and\nnewline" if i % 9 == 0 else "plain" for i in range(rows)]
    return table


def _write(df, path, mode, **options):
    with qarn.open(path, mode, **options) as f:
        df.to_csv(f, index=False)


def _read(opener):
    with opener() as f:
        return pd.read_csv(f)


WRITERS = {
    "text mode": lambda df, p: _write(df, p, "wt", encoding="utf-8", newline=""),
    "binary mode": lambda df, p: _write(df, p, "wb"),
    "with threads": lambda df, p: _write(df, p, "wb", level=1, threads=2),
}
READERS = {
    "binary mode": lambda p: _read(lambda: qarn.open(p)),
    "text mode": lambda p: _read(lambda: qarn.open(p, "rt", encoding="utf-8", newline="")),
    "fsspec infer": lambda p: _read(lambda: fsspec.open(str(p), compression="infer")),
    "chunks": lambda p: pd.concat(pd.read_csv(qarn.open(p), chunksize=700), ignore_index=True),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_csv_through_qarn_open(tmp_path, writer, reader, mulvex):
    df = frame()
    path = tmp_path / "table.csv.qrn"
    WRITERS[writer](df, path)
    pd.testing.assert_frame_equal(READERS[reader](path), df)
    # The file is the plain CSV for mulvex too.
    assert mulvex(["-d", "-c", str(path)]).stdout == df.to_csv(index=False).encode()


def test_fsspec_urls_take_the_compression_in_storage_options():
    df = frame(300)
    url = "memory://qarn-pandas/table.csv.qrn"
    df.to_csv(url, index=False, storage_options={"compression": "qrn"})
    packed = fsspec.filesystem("memory").cat("/qarn-pandas/table.csv.qrn")
    assert qarn.decompress(packed) == df.to_csv(index=False).encode()
    got = pd.read_csv(url, storage_options={"compression": "infer"})
    pd.testing.assert_frame_equal(got, df)


def test_pandas_own_suffix_inference_does_not_know_qrn(tmp_path):
    # What the README warns of: a plain path ending in .qrn is written as
    # plain text and read as if it were.
    df = frame(10)
    path = tmp_path / "plain.csv.qrn"
    df.to_csv(path, index=False)
    assert path.read_bytes() == df.to_csv(index=False).encode()
    packed = tmp_path / "packed.csv.qrn"
    _write(df, packed, "wb")
    with pytest.raises(UnicodeDecodeError):
        pd.read_csv(packed)
