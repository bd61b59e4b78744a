"""qarn.dask and the fsspec registration on a LocalCluster of two worker
processes, compared line for line with a plain reading of the same file."""

import io
import logging

import pytest

import qarn
from conftest import make_text

dask = pytest.importorskip("dask")
import dask.bag  # noqa: E402
import fsspec  # noqa: E402

import qarn.dask  # noqa: E402
import qarn.fsspec  # noqa: E402

F1 = qarn.frame_size(1)
TIMEOUT = 120


def compute(client, collection):
    return client.compute(collection).result(timeout=TIMEOUT)


def edge_text():
    """Text whose frame edges (at level 1) fall on a line's end, inside a
    line far longer than a frame, and inside a \\r\\n pair."""
    head = make_text(F1 - 200, seed=31)
    head += b"x" * (F1 - 1 - len(head)) + b"\n"  # the first frame ends with a newline
    long_line = b"long " * ((5 * F1) // 5) + b"\n"  # spans several frames and tasks
    tail = make_text(F1 - 3, seed=32).replace(b"\n", b"\r\n")
    return head + long_line + tail + b"last line without an end"


@pytest.fixture(scope="module")
def files(tmp_path_factory, mulvex, text_file):
    base = tmp_path_factory.mktemp("dask")
    made = {}
    plain = {"text": text_file.read_bytes(), "edges": edge_text()}
    for name, data in plain.items():
        path = base / f"{name}.qrn"
        path.write_bytes(mulvex(["-1", "-c", "-p", "4"], data).stdout)
        made[name] = (path, data)
    single = base / "single" / "one-frame.qrn"
    single.parent.mkdir()
    single.write_bytes(qarn.compress(plain["text"][: 3 * F1]))
    made["single"] = (single, plain["text"][: 3 * F1])
    written = base / "written.qrn"
    with qarn.open(written, "wb", level=1) as f:
        f.write(plain["edges"])
    made["written"] = (written, plain["edges"])
    return made


def plain_lines(data):
    return io.StringIO(data.decode("utf-8"), newline=None).readlines()


@pytest.mark.parametrize("name", ["text", "edges", "written", "single"])
@pytest.mark.parametrize("blocksize", [1, 3 * F1, "1GiB"])
def test_read_frames_gives_the_content(cluster_client, files, name, blocksize):
    path, data = files[name]
    bag = qarn.dask.read_frames(str(path), blocksize=blocksize)
    frames = (len(data) // F1 + 1) if name != "single" else 1
    if blocksize == 1:
        assert bag.npartitions == frames
    assert b"".join(compute(cluster_client, bag)) == data


@pytest.mark.parametrize("name", ["text", "edges", "written"])
@pytest.mark.parametrize("blocksize", [1, F1 + 1, 2 * F1, "1GiB"])
def test_read_text_line_for_line(cluster_client, files, name, blocksize):
    path, data = files[name]
    lines = compute(cluster_client, qarn.dask.read_text(str(path), blocksize=blocksize))
    with qarn.open(path, "rt", encoding="utf-8") as f:
        assert lines == f.readlines()
    assert lines == plain_lines(data)


def test_read_text_many_files(cluster_client, files, tmp_path):
    for name in ("text", "edges"):
        (tmp_path / f"{name}.qrn").write_bytes(files[name][0].read_bytes())
    lines = compute(cluster_client, qarn.dask.read_text(str(tmp_path / "*.qrn"), blocksize=F1))
    assert lines == plain_lines(files["edges"][1]) + plain_lines(files["text"][1])


def test_file_without_size_frames_is_one_task_with_a_reason(cluster_client, files, caplog):
    path, data = files["single"]
    with caplog.at_level(logging.WARNING, logger="qarn.dask"):
        bag = qarn.dask.read_text(str(path), blocksize=1)
    assert bag.npartitions == 1
    assert "no size frame at offset 0" in caplog.text and "one task" in caplog.text
    assert compute(cluster_client, bag) == plain_lines(data)


def test_damaged_frame_fails_the_task(cluster_client, files, tmp_path):
    path, _ = files["text"]
    bad = bytearray(path.read_bytes())
    bad[len(bad) // 2] ^= 0xFF
    broken = tmp_path / "broken.qrn"
    broken.write_bytes(bytes(bad))
    with pytest.raises(qarn.QarnError):
        compute(cluster_client, qarn.dask.read_frames(str(broken), blocksize=1))


def test_fsspec_infers_qrn(cluster_client, files, tmp_path):
    path, data = files["text"]
    with fsspec.open(str(path), "rt", compression="infer", encoding="utf-8") as f:
        assert f.readlines() == plain_lines(data)
    lines = compute(cluster_client, dask.bag.read_text(str(path), encoding="utf-8"))
    assert lines == plain_lines(data)
    out = tmp_path / "via-fsspec.qrn"
    with fsspec.open(str(out), "wb", compression="infer") as f:
        f.write(data)
    assert qarn.decompress(out.read_bytes()) == data


def test_dataframe_read_csv(cluster_client, tmp_path):
    pandas = pytest.importorskip("pandas")
    import dask.dataframe

    frames = []
    for part in range(3):
        frame = pandas.DataFrame(
            {"id": range(part * 1000, part * 1000 + 1000), "name": [f"n{i}" for i in range(1000)]}
        )
        frame["score"] = frame["id"] * 0.5
        with qarn.open(tmp_path / f"part{part}.csv.qrn", "wt", encoding="utf-8", newline="") as f:
            frame.to_csv(f, index=False)
        frames.append(frame)
    got = compute(cluster_client, dask.dataframe.read_csv(str(tmp_path / "*.csv.qrn"), blocksize=None))
    expected = pandas.concat(frames, ignore_index=True)
    pandas.testing.assert_frame_equal(got.reset_index(drop=True), expected)


def test_to_qrn_writes_partitions_in_order(cluster_client, files, tmp_path, mulvex):
    path, data = files["text"]  # no \r: the lines join back to the same bytes
    lines = qarn.dask.read_text(str(path), blocksize=F1)
    out = tmp_path / "out.qrn"
    written = qarn.dask.to_qrn(lines, str(out), level=1)
    assert written == out.stat().st_size
    assert mulvex(["-d", "-c", "-p", "4", str(out)]).stdout == data
    # Bytes partitions, and a file read_frames splits again.
    pieces = [data[i : i + 3_000_000] for i in range(0, len(data), 3_000_000)]
    qarn.dask.to_qrn([dask.delayed(p) for p in pieces], str(out), level=1)
    again = qarn.dask.read_frames(str(out), blocksize=1)
    assert again.npartitions > len(pieces)
    assert b"".join(compute(cluster_client, again)) == data


@pytest.mark.parametrize(
    "text",
    ["", "a", "a\n", "\n\n", "\r", "x\r", "\r\n\r\n", "a\r\nb\rc\n", "form\x0cfeed\n", "u\u2028v\x85w\n",
     "no end\r\nlast"],
)
def test_line_split_is_that_of_text_mode(text):
    assert qarn.dask._lines(text) == io.StringIO(text, newline=None).readlines()


def _fails_in(bad_partition):
    def make(partition):
        def items():
            for i in range(100):
                if partition == bad_partition and i == 57:
                    raise RuntimeError(f"element {i} of partition {partition}")
                yield f"partition {partition} line {i}\n"

        return list(items())

    return make


@pytest.mark.parametrize("bad_partition", [0, 4, 6], ids=["first", "middle", "last"])
@pytest.mark.parametrize("existing", [False, True], ids=["new file", "over an old file"])
def test_to_qrn_leaves_no_partial_file_when_a_partition_fails(
    cluster_client, tmp_path, bad_partition, existing
):
    out = tmp_path / "out.qrn"
    old = qarn.compress(b"the old content\n", threads=2)
    if existing:
        out.write_bytes(old)
    bag = dask.bag.from_sequence(range(7), npartitions=7).map_partitions(
        lambda parts: [line for p in parts for line in _fails_in(bad_partition)(p)]
    )
    with pytest.raises(RuntimeError, match=f"partition {bad_partition}"):
        qarn.dask.to_qrn(bag, str(out), level=1)
    # Nothing that reads as a shorter result, no temporary file left behind.
    assert sorted(p.name for p in tmp_path.iterdir()) == (["out.qrn"] if existing else [])
    if existing:
        assert out.read_bytes() == old


def test_to_qrn_success_leaves_only_the_output(cluster_client, tmp_path):
    out = tmp_path / "sub" / "ok.qrn"
    out.parent.mkdir()
    bag = dask.bag.from_sequence([f"line {i}\n" for i in range(1000)], npartitions=5)
    written = qarn.dask.to_qrn(bag, str(out), level=1)
    assert [p.name for p in out.parent.iterdir()] == ["ok.qrn"]
    assert written == out.stat().st_size
    assert qarn.decompress(out.read_bytes()) == "".join(f"line {i}\n" for i in range(1000)).encode()


@pytest.mark.parametrize("reader", ["read_text", "read_frames"])
def test_an_empty_file_is_not_qarn_data(cluster_client, tmp_path, reader):
    empty = tmp_path / "empty.qrn"
    empty.write_bytes(b"")
    with pytest.raises(qarn.QarnError, match="not Qarn data"):
        compute(cluster_client, getattr(qarn.dask, reader)(str(empty)))
