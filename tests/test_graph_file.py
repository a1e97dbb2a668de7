"""Graph file "TRVK": exact bytes, both readers, hostile files. Python's struct is the oracle."""
import os
import random
import struct

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th


def trvk(version=2, has_coords=0, offsets=(0,), targets=(), weights=(), coords=None, pads=None):
    """Independent writer: returns the bytes and the (kind, start, end) fields they consist of."""
    fields = []
    out = bytearray()

    def put(kind, data):
        fields.append((kind, len(out), len(out) + len(data)))
        out.extend(data)

    def arr(fmt, values):
        put("count", struct.pack("<Q", len(values)))
        if values:
            put("body", b"".join(struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values))

    put("magic", b"TRVK")
    put("u32", struct.pack("<I", version))
    put("u32", struct.pack("<I", has_coords))
    arr("I", list(offsets))
    if version == 1:
        pads = pads or [0] * len(targets)
        arr("IId", [(tg, p, w) for tg, p, w in zip(targets, pads, weights)])
    else:
        arr("I", list(targets))
        arr("d", list(weights))
    if coords is not None:
        arr("dd", [tuple(c) for c in coords])
    return bytes(out), fields


TRI = dict(offsets=[0, 2, 3, 3], targets=[1, 2, 0], weights=[1.0, 2.5, 4.0])
TRI_COORDS = [(41.1, -8.6), (41.2, -8.5), (41.3, -8.4)]


def arrays(g):
    s, tg, w = g.to_coo()
    return g.node_count, s.tolist(), tg.tolist(), w.tobytes(), g.node_coordinates().tolist()


def mmap_arrays(path):
    offsets, targets, weights, coords = th.load_graph_mmap(path)
    g = t.Graph.from_coo(len(offsets) - 1, *t.Graph(offsets, targets, weights).to_coo(),
                         coords=np.array(coords, dtype=float).reshape(-1, 2) if coords else None)
    return arrays(g)


def write(tmp_path, data, name="g.trvk"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def test_save_writes_exact_bytes(tmp_path, triangle):
    p = str(tmp_path / "tri.trvk")
    triangle.save(p)
    want, _ = trvk(**TRI)
    assert open(p, "rb").read() == want
    assert os.path.getsize(p) == 40 + 4 * 3 + 12 * 3

    t.Graph([0], [], []).save(p)
    assert open(p, "rb").read() == trvk()[0] and os.path.getsize(p) == 40

    s, tg, w = triangle.to_coo()
    t.Graph.from_coo(3, s, tg, w, coords=np.array(TRI_COORDS)).save(p)
    assert open(p, "rb").read() == trvk(has_coords=1, coords=TRI_COORDS, **TRI)[0]
    assert os.path.getsize(p) == 48 + 20 * 3 + 12 * 3


@pytest.mark.parametrize("with_coords", [False, True])
def test_round_trip_bit_for_bit(tmp_path, with_coords):
    rng = np.random.default_rng(5)
    n, m = 50, 300
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    w = rng.standard_normal(m) * 1e6
    w[:4] = [np.inf, -0.0, np.nan, 5e-324]
    coords = rng.uniform(-90, 90, (n, 2)) if with_coords else None
    g = t.Graph.from_coo(n, src, dst, w, coords=coords)
    p = str(tmp_path / "r.trvk")
    g.save(p)
    back = t.Graph.load(p)
    assert repr(back) == f"Graph(nodes={n}, edges={m})"
    assert back.has_coordinates == with_coords
    assert arrays(back) == arrays(g)
    assert mmap_arrays(p) == arrays(g)


@pytest.mark.parametrize("reader", ["stream", "mmap"])
def test_version_1_and_flags(tmp_path, reader):
    load = (lambda p: arrays(t.Graph.load(p))) if reader == "stream" else mmap_arrays
    v2 = load(write(tmp_path, trvk(**TRI)[0], "v2"))
    v1 = load(write(tmp_path, trvk(version=1, pads=[0xDEADBEEF, 1, 0xFFFFFFFF], **TRI)[0], "v1"))
    assert v1 == v2
    # Bit 0 of has_coords decides; other bits are ignored.
    assert load(write(tmp_path, trvk(has_coords=2, **TRI)[0], "f2"))[4] == []
    got = load(write(tmp_path, trvk(version=1, has_coords=3, coords=TRI_COORDS, **TRI)[0], "f3"))
    assert got[4] == [list(c) for c in TRI_COORDS]
    # Trailing bytes are never read.
    assert load(write(tmp_path, trvk(**TRI)[0] + b"garbage!" * 3, "tail")) == v2


STREAM_MSG = {"magic": "Invalid magic: expected TRVK", "u32": "Failed to read uint32",
              "count": "Failed to read vector size", "body": "Failed to read vector data"}


@pytest.mark.parametrize("version,has_coords", [(1, 1), (2, 1), (2, 0)])
def test_truncated_at_every_byte(tmp_path, version, has_coords):
    data, fields = trvk(version=version, has_coords=has_coords,
                        coords=TRI_COORDS if has_coords else None, **TRI)
    p = str(tmp_path / "cut.trvk")
    for cut in range(len(data)):
        with open(p, "wb") as f:
            f.write(data[:cut])
        kind = next(k for k, start, end in fields if start <= cut < end)
        with pytest.raises(RuntimeError) as e:
            t.Graph.load(p)
        assert str(e.value) == STREAM_MSG[kind], cut
        with pytest.raises(RuntimeError) as e:
            th.load_graph_mmap(p)
        assert str(e.value) == ("MappedFile: file is empty: " + p if cut == 0 else "mmap: unexpected EOF"), cut


def head(version=2, has_coords=0):
    return b"TRVK" + struct.pack("<II", version, has_coords)


def _hostile():
    good, _ = trvk(**TRI)
    q = lambda n: struct.pack("<Q", n)  # noqa: E731
    both = lambda m: (m, m)  # noqa: E731
    bad_graph = ("Invalid graph file", "Invalid graph file")
    return [
        ("bad-magic", b"TRVX" + good[4:], ("Invalid magic: expected TRVK", "mmap: invalid magic")),
        ("version-0", head(0) + good[12:], both("Unsupported graph version: 0")),
        ("version-3", head(3) + good[12:], both("Unsupported graph version: 3")),
        ("version-max", head(0xFFFFFFFF) + good[12:], both("Unsupported graph version: 4294967295")),
        ("offsets-2^40", head() + q(2**40) + b"\0" * 64, ("Failed to read vector data", "mmap: unexpected EOF")),
        ("offsets-u32-max", head() + q((2**63 - 1) // 4) + b"\0" * 8,
         ("Failed to read vector data", "mmap: unexpected EOF")),
        ("weights-2^59", head() + q(1) + b"\0" * 4 + q(0) + q(2**59), ("Failed to read vector data",
                                                                       "mmap: unexpected EOF")),
        ("v1-edges-2^58", head(1) + q(1) + b"\0" * 4 + q(2**58) + b"\0" * 32,
         ("Failed to read vector data", "mmap: unexpected EOF")),
        ("coords-2^55", head(2, 1) + q(1) + b"\0" * 4 + q(0) + q(0) + q(2**55),
         ("Failed to read vector data", "mmap: unexpected EOF")),
        ("last-offset-not-m", trvk(offsets=[0, 2, 2, 2], targets=[1, 2, 0], weights=[1, 2, 3])[0], bad_graph),
        ("target-out-of-range", trvk(offsets=[0, 2, 3, 3], targets=[1, 3, 0], weights=[1, 2, 3])[0], bad_graph),
        ("target-invalid-node", trvk(offsets=[0, 1], targets=[0xFFFFFFFF], weights=[1])[0], bad_graph),
        ("offsets-decrease", trvk(offsets=[0, 3, 2, 3], targets=[1, 2, 0], weights=[1, 2, 3])[0], bad_graph),
        ("offsets-start-1", trvk(offsets=[1, 2, 3, 3], targets=[1, 2, 0], weights=[1, 2, 3])[0], bad_graph),
        ("offsets-empty", trvk(offsets=[], targets=[], weights=[])[0], bad_graph),
        ("weights-short", trvk(offsets=[0, 2, 3, 3], targets=[1, 2, 0], weights=[1, 2])[0], bad_graph),
        ("coords-count-wrong", trvk(has_coords=1, coords=TRI_COORDS[:2], **TRI)[0], bad_graph),
    ]


@pytest.mark.parametrize("name,data,msgs", _hostile(), ids=[c[0] for c in _hostile()])
def test_hostile_files(tmp_path, name, data, msgs):
    p = write(tmp_path, data)
    for load, msg in zip((t.Graph.load, th.load_graph_mmap), msgs):
        with pytest.raises(RuntimeError) as e:
            load(p)
        assert str(e.value).startswith(msg), (load, str(e.value))


@pytest.mark.parametrize("count", [(2**63 - 1) // 4 + 1, 2**64 - 1])
def test_count_beyond_any_array_is_a_length_error(tmp_path, count):
    p = write(tmp_path, head() + struct.pack("<Q", count))
    for load in (t.Graph.load, th.load_graph_mmap):
        with pytest.raises(ValueError):
            load(p)


def test_open_and_write_failures(tmp_path, triangle):
    missing = str(tmp_path / "missing.trvk")
    with pytest.raises(RuntimeError) as e:
        t.Graph.load(missing)
    assert str(e.value) == "Cannot open file for reading: " + missing
    with pytest.raises(RuntimeError) as e:
        th.load_graph_mmap(missing)
    assert str(e.value) == f"MappedFile: cannot open {missing}: No such file or directory"
    bad = str(tmp_path / "no-dir" / "g.trvk")
    with pytest.raises(RuntimeError) as e:
        triangle.save(bad)
    assert str(e.value) == "Cannot open file for writing: " + bad
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
            triangle.save("/dev/full")


def test_random_corruption_never_crashes(tmp_path):
    # Flipped bytes anywhere in a valid file give a graph that passes every check or an error.
    rng = random.Random(11)
    data, _ = trvk(has_coords=1, coords=TRI_COORDS, **TRI)
    p = str(tmp_path / "fuzz.trvk")
    for _ in range(300):
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        with open(p, "wb") as f:
            f.write(b)
        for load in (t.Graph.load, th.load_graph_mmap):
            try:
                load(p)
            except (RuntimeError, ValueError):
                pass
