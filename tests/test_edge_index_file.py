"""The edge-index file: layout checked by an independent struct reader and writer, round trips,
and hostile files."""
import struct

import numpy as np
import pytest

import _tarvik_testing as th

NODE = struct.Struct("<4dIIB7s")  # 48 bytes, reserved bytes kept to check they are zero


def build_input(seed=0, n=40, m=300):
    rng = np.random.default_rng(seed)
    coords = np.column_stack([rng.uniform(41.1, 41.2, n), rng.uniform(-8.7, -8.6, n)])
    src = np.sort(rng.integers(0, n, m))
    tgt = rng.integers(0, n, m).astype(np.uint32)
    offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.uint32)
    return coords, offsets, tgt


def parse(data):
    """Independent reader of the whole file."""
    assert data[:4] == b"TATR"
    assert struct.unpack_from("<I", data, 4)[0] == 1
    pos = 8
    out = {}
    for name, size, fmt in [("edges", 12, "<3I"), ("bboxes", 32, "<4d"), ("coords", 16, "<2d"), ("nodes", 48, None)]:
        (n,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        recs = []
        for i in range(n):
            recs.append(NODE.unpack_from(data, pos) if fmt is None else struct.unpack_from(fmt, data, pos))
            pos += size
        out[name] = recs
    assert pos == len(data)
    return out


def arrays_of(d):
    return {
        "edges": list(zip(d["edge_source"].tolist(), d["edge_target"].tolist(), d["edge_edge"].tolist())),
        "bboxes": [tuple(r) for r in d["bboxes"].tolist()],
        "coords": list(zip(d["coord_lat"].tolist(), d["coord_lon"].tolist())),
        "nodes": [(*d["node_bbox"][i].tolist(), int(d["node_first"][i]), int(d["node_count"][i]),
                   int(d["node_is_leaf"][i])) for i in range(len(d["node_first"]))],
    }


def encode(edges=(), bboxes=(), coords=(), nodes=(), version=1, magic=b"TATR", reserved=b"\0" * 7):
    """Independent writer."""
    def arr(fmt, recs):
        return struct.pack("<Q", len(recs)) + b"".join(struct.pack(fmt, *r) for r in recs)
    return (magic + struct.pack("<I", version) + arr("<3I", edges) + arr("<4d", bboxes) + arr("<2d", coords)
            + struct.pack("<Q", len(nodes)) + b"".join(NODE.pack(*n, reserved) for n in nodes))


@pytest.mark.parametrize("m", [300, 20])
def test_round_trip_and_layout(tmp_path, m):
    coords, offsets, tgt = build_input(m=m)
    p = str(tmp_path / "idx.tatr")
    th.edge_index_save(coords, offsets, tgt, p)
    built = arrays_of(th.edge_index_build(coords, offsets, tgt))
    on_disk = parse(open(p, "rb").read())
    assert all(n[-1] == b"\0" * 7 for n in on_disk["nodes"])  # no stray padding in the file
    assert {k: [tuple(r[:7]) if k == "nodes" else tuple(r) for r in v] for k, v in on_disk.items()} == built
    assert arrays_of(th.edge_index_load(p)) == built
    for lat, lon, k in [(41.15, -8.65, 16), (41.0, -8.0, 5), (41.12, -8.61, 1000)]:
        assert th.edge_index_load_query(p, lat, lon, k) == th.edge_index_query(coords, offsets, tgt, lat, lon, k)


def test_empty_indexes(tmp_path):
    p = str(tmp_path / "a")
    th.edge_index_save(np.zeros((0, 2)), np.array([0, 0, 0], np.uint32), np.array([], np.uint32), p)
    assert open(p, "rb").read() == b"TATR" + struct.pack("<I", 1) + b"\0" * 32  # 40 bytes
    th.edge_index_save(np.ones((3, 2)), np.array([0, 0, 0, 0], np.uint32), np.array([], np.uint32), p)
    assert parse(open(p, "rb").read()) == {"edges": [], "bboxes": [], "coords": [(1.0, 1.0)] * 3, "nodes": []}
    assert th.edge_index_load_query(p, 1.0, 1.0, 4) == []


def test_reserved_bytes_are_ignored_on_load(tmp_path):
    good = dict(edges=[(0, 1, 0)], bboxes=[(0, 1, 0, 1)], coords=[(0, 0), (1, 1)], nodes=[(0, 1, 0, 1, 0, 1, 1)])
    p = tmp_path / "r"
    p.write_bytes(encode(**good, reserved=b"\xff" * 7) + b"trailing bytes are ignored")
    got = th.edge_index_load(str(p))
    assert arrays_of(got)["nodes"] == [(0.0, 1.0, 0.0, 1.0, 0, 1, 1)]
    assert [c[:3] for c in th.edge_index_load_query(str(p), 0.5, 0.5, 3)] == [(0, 1, 0)]


def test_write_failures(tmp_path):
    coords, offsets, tgt = build_input(m=5)
    bad = str(tmp_path / "missing-dir" / "x")
    with pytest.raises(RuntimeError) as e:
        th.edge_index_save(coords, offsets, tgt, bad)
    assert str(e.value) == "Cannot open file for writing: " + bad
    with pytest.raises(RuntimeError) as e:  # a full disk is reported, not a truncated file
        th.edge_index_save(coords, offsets, tgt, "/dev/full")
    assert str(e.value) == "Failed to write file: /dev/full"
    with pytest.raises(RuntimeError) as e:
        th.edge_index_load(bad)
    assert str(e.value) == "Cannot open file for reading: " + bad


def _leaf(first, count, box=(0, 1, 0, 1)):
    return (*box, first, count, 1)


def _inner(first, count, box=(0, 1, 0, 1)):
    return (*box, first, count, 0)


# A valid two-level tree over three entries: leaves 0 and 1, root 2.
BASE = dict(edges=[(0, 1, 0), (1, 2, 1), (2, 0, 2)], bboxes=[(0, 1, 0, 1)] * 3, coords=[(0, 0), (1, 1), (0, 1)],
            nodes=[_leaf(0, 2), _leaf(2, 1), _inner(0, 2)])


def _with(**kw):
    return encode(**{**BASE, **kw})


def _hostile():
    full = _with()
    cases = [
        ("empty", b"", "Invalid magic: expected TATR"),
        ("short-magic", b"TAT", "Invalid magic: expected TATR"),
        ("graph-magic", b"TRVK" + full[4:], "Invalid magic: expected TATR"),
        ("no-version", b"TATR\x01\x00", "Failed to read uint32"),
        ("version-2", encode(version=2), "Unsupported rtree version: 2"),
        ("version-all-ones", encode(version=0xFFFFFFFF), "Unsupported rtree version: 4294967295"),
        ("edges-count-cut", full[:12], "Failed to read vector size"),
        ("edges-body-cut", full[:16 + 30], "Failed to read vector data"),
        ("nodes-body-cut", full[:-5], "Failed to read vector data"),
        ("nodes-count-cut", full[:len(full) - 3 * 48 - 2], "Failed to read vector size"),
        ("nodes-count-2^50", full[:len(full) - 3 * 48 - 8] + struct.pack("<Q", 2**50), "Failed to read vector data"),
    ]
    bad = "Invalid edge index file {path}: "
    cases += [
        ("self-cycle", _with(nodes=[_leaf(0, 3), _inner(0, 2)]), bad + "node 1 has a child that does not precede it"),
        ("child-after", _with(nodes=[_inner(1, 1), _leaf(0, 3)]), bad + "node 0 has a child that does not precede it"),
        ("shared-child", _with(nodes=[_leaf(0, 3), _inner(0, 1), _inner(0, 2)]), bad + "node 0 has two parents"),
        ("count-0", _with(nodes=[_leaf(0, 0)]), bad + "node 0 has 0 items"),
        ("count-129", _with(nodes=[_leaf(0, 129)]), bad + "node 0 has 129 items"),
        ("leaf-past-entries", _with(nodes=[_leaf(2, 2)]), bad + "node 0 holds entries past the end"),
        ("leaf-wraps", _with(nodes=[_leaf(0xFFFFFFFF, 2)]), bad + "node 0 holds entries past the end"),
        ("leaf-flag-2", _with(nodes=[(0, 1, 0, 1, 0, 3, 2)]), bad + "node 0 has leaf flag 2"),
        ("boxes-short", _with(bboxes=[(0, 1, 0, 1)] * 2), bad + "entry and box counts differ"),
        ("entry-node-id", _with(edges=[(0, 1, 0), (1, 3, 1), (2, 0, 2)]),
         bad + "entry 1 names a node without a coordinate"),
        ("entries-no-tree", _with(nodes=[]), bad + "entries without tree nodes"),
        ("tree-no-entries", _with(edges=[], bboxes=[]), bad + "tree nodes without entries"),
    ]
    return cases


@pytest.mark.parametrize("name,data,msg", _hostile(), ids=[c[0] for c in _hostile()])
def test_hostile_files(tmp_path, name, data, msg):
    p = tmp_path / "h.tatr"
    p.write_bytes(data)
    with pytest.raises(RuntimeError) as e:
        th.edge_index_load(str(p))
    assert str(e.value) == msg.format(path=str(p))


def test_valid_hand_written_tree_loads(tmp_path):
    p = tmp_path / "ok"
    p.write_bytes(_with())
    got = th.edge_index_load_query(str(p), 0.0, 0.0, 10)
    assert sorted(c[2] for c in got) == [0, 1, 2]
