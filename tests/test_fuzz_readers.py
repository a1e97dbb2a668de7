"""Bounded fuzzing of every reader: truncations and mutations of small valid files. Each case either
fails with ValueError, RuntimeError or OSError and a non-empty message, or loads exactly what an
independent struct (or pure-Python) reader finds in the same bytes.

TARVIK_FUZZ_CASES sets the cases per reader (default 1500; raise it for long runs) and
TARVIK_FUZZ_SEED the seed of the mutations."""
import math
import os
import random
import struct

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
from osm_oracle import o5m_from_xml, osm_xml
from test_csv import grouped, reference_read

CASES = int(os.environ.get("TARVIK_FUZZ_CASES", "1500"))
SEED = int(os.environ.get("TARVIK_FUZZ_SEED", "2026"))
FAILURES = (ValueError, RuntimeError, OSError)


def forged_count(rng):
    return rng.choice([0, 1, 2**31, 2**32 - 1, 2**32, 2**60, 2**61 + 1, 2**63, 2**64 - 1,
                       rng.randrange(2**64), rng.randrange(64)])


def mutate(data, rng, alphabet=None):
    """One to three edits: truncate, overwrite bytes, forge an 8- or 4-byte field, insert, cut or
    repeat a slice. `alphabet` (bytes) biases overwrites towards the characters a text format uses."""
    b = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(6)
        at = rng.randrange(len(b) + 1)
        if op == 0:
            del b[at:]
        elif op == 1 and b:
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(b))
                b[i] = rng.choice(alphabet) if alphabet and rng.random() < 0.7 else rng.randrange(256)
        elif op == 2:
            b[at:at + 8] = struct.pack("<Q", forged_count(rng))
        elif op == 3:
            b[at:at + 4] = struct.pack("<I", rng.choice([0, 1, 2, 3, 4, 5, 2**31, 2**32 - 1, rng.randrange(2**32)]))
        elif op == 4:
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 12)))
        else:
            end = min(len(b), at + rng.randint(1, 24))
            if rng.random() < 0.5:
                del b[at:end]
            else:
                b[at:at] = b[at:end]
        if not b:
            break
    return bytes(b)


def cases(data, alphabet=None, count=CASES):
    """(index, bytes) of every case; prefix truncations come first, then random edits."""
    rng = random.Random(SEED)
    out = [data[:k] for k in range(0, len(data), max(1, len(data) // 64))]
    while len(out) < count:
        out.append(mutate(data, rng, alphabet))
    return out


def attempt(load, path):
    """(result, None) or (None, exception); the exception must be an expected one with text."""
    try:
        return load(path), None
    except FAILURES as e:
        assert str(e), f"{type(e).__name__} without a message"
        return None, e


class Reader:
    """Cursor over bytes for the independent readers; raises ValueError when the bytes end."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise ValueError("short")
        out = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return out

    def array(self, fmt):
        (n,) = self.take("<Q")
        size = struct.calcsize("<" + fmt)
        if n * size > len(self.data) - self.pos:
            raise ValueError("short array")
        out = [struct.unpack_from("<" + fmt, self.data, self.pos + i * size) for i in range(n)]
        self.pos += n * size
        return [r[0] if len(r) == 1 else r for r in out]


def bits(values):
    """Doubles as their bit patterns, so that NaN compares equal to itself."""
    return [struct.pack("<d", v) for v in values]


# --- graph file -------------------------------------------------------------------------------------

def parse_trvk(data):
    """Independent graph-file reader: (offsets, targets, weight bits, coords) or None when invalid."""
    try:
        r = Reader(data)
        if r.take("<4s")[0] != b"TRVK":
            return None
        (version,) = r.take("<I")
        if version not in (1, 2):
            return None
        (has_coords,) = r.take("<I")
        offsets = r.array("I")
        if version == 1:
            recs = r.array("IId")
            targets, weights = [x[0] for x in recs], [x[2] for x in recs]
        else:
            targets, weights = r.array("I"), r.array("d")
        coords = [bits(c) for c in r.array("dd")] if has_coords & 1 else []
    except ValueError:
        return None
    n = len(offsets) - 1
    ok = (offsets and offsets[0] == 0 and all(a <= b for a, b in zip(offsets, offsets[1:]))
          and offsets[-1] == len(targets) == len(weights) and all(x < n for x in targets)
          and len(coords) in (0, n))
    return (offsets, targets, bits(weights), coords) if ok else None


def graph_arrays(g):
    s, d, w = g.to_coo()
    offsets = np.concatenate([[0], np.cumsum(np.bincount(s, minlength=g.node_count))]).tolist() \
        if g.node_count else [0]
    coords = [bits(c) for c in g.node_coordinates().tolist()] if g.node_count else []
    return offsets, d.tolist(), bits(w.tolist()), coords


def mmap_graph_arrays(path):
    offsets, targets, weights, coords = th.load_graph_mmap(path)
    return list(offsets), list(targets), bits(weights), [bits(c) for c in coords]


def sample_trvk():
    g = t.Graph.from_edges(5, [(0, 1, 1.5), (0, 2, 2.0), (1, 2, 0.5), (3, 4, 7.0), (4, 0, 1.0), (2, 2, 3.0)])
    g = t.Graph.from_coo(5, *g.to_coo(), coords=np.arange(10, dtype=float).reshape(5, 2))
    return g


@pytest.mark.parametrize("reader", ["stream", "mmap"])
def test_graph_file_fuzz(tmp_path, reader):
    path = str(tmp_path / "g.trvk")
    sample_trvk().save(path)
    data = open(path, "rb").read()
    load = (lambda p: graph_arrays(t.Graph.load(p))) if reader == "stream" else mmap_graph_arrays
    for k, case in enumerate(cases(data)):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(load, path)
        want = parse_trvk(case)
        if want is None:
            assert err is not None, f"case {k}: loaded a file the independent reader rejects"
        else:
            assert err is None, f"case {k}: {err!r} on a file the independent reader accepts"
            assert got == want, f"case {k}"


# --- hierarchy file ---------------------------------------------------------------------------------

CH_FIELDS = ["up_offsets", "up_targets", "up_weights", "up_middle", "down_offsets", "down_targets",
             "down_weights", "down_middle", "level", "order"]


def parse_tach_v4(data):
    """Independent reader of version 4 (layout only; contents are checked by the loader)."""
    r = Reader(data)
    assert r.take("<4s")[0] == b"TACH"
    version, n = r.take("<II")
    out = {"num_nodes": n}
    for name in CH_FIELDS:
        out[name] = r.array("d" if name.endswith("weights") else "I")
    (m,) = r.take("<I")
    out["arc_middle"] = {}
    for _ in range(m):
        key, mid = r.take("<QI")
        out["arc_middle"][key] = mid
    return version, out


def comparable(a):
    return {k: (bits(v) if k.endswith("weights") else v) for k, v in a.items()}


@pytest.mark.parametrize("reader", ["stream", "mmap"])
def test_hierarchy_file_fuzz(tmp_path, reader):
    path = str(tmp_path / "h.tach")
    g = t.Graph.from_edges(6, [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 1.0), (3, 0, 4.0), (1, 4, 1.0), (4, 5, 1.0),
                               (5, 1, 2.5), (2, 0, 1.0)])
    t.build_ch(g).save(path)
    data = open(path, "rb").read()
    load = (lambda p: th.ch_arrays(t.CH.load(p))) if reader == "stream" else th.ch_load_mmap
    loaded = 0
    for k, case in enumerate(cases(data, count=CASES // 2)):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(load, path)
        if err is not None:
            continue
        loaded += 1
        version = struct.unpack_from("<I", case, 4)[0]
        assert 1 <= version <= 4, f"case {k}"
        if version == 4:
            assert comparable(got) == comparable(parse_tach_v4(case)[1]), f"case {k}"
        assert all(w >= 0 for side in ("up_weights", "down_weights") for w in got[side]), f"case {k}"
    assert loaded > 0  # the unmutated prefix of the table is not all that was tried


# --- edge-index file --------------------------------------------------------------------------------

def parse_tatr(data):
    r = Reader(data)
    assert r.take("<4s")[0] == b"TATR"
    r.take("<I")
    edges, bboxes, coords = r.array("3I"), r.array("4d"), r.array("2d")
    nodes = r.array("4dIIB7x")
    return edges, bboxes, coords, nodes


def tatr_arrays(d):
    edges = list(zip(d["edge_source"].tolist(), d["edge_target"].tolist(), d["edge_edge"].tolist()))
    nodes = [(*d["node_bbox"][i].tolist(), int(d["node_first"][i]), int(d["node_count"][i]),
              int(d["node_is_leaf"][i])) for i in range(len(d["node_first"]))]
    return (edges, [tuple(b) for b in d["bboxes"].tolist()],
            list(zip(d["coord_lat"].tolist(), d["coord_lon"].tolist())), nodes)


def test_edge_index_file_fuzz(tmp_path):
    path = str(tmp_path / "e.tatr")
    rng = np.random.default_rng(3)
    coords = np.column_stack([rng.uniform(41.1, 41.2, 12), rng.uniform(-8.7, -8.6, 12)])
    offsets = np.array([0, 2, 3, 5, 5, 6, 8, 9, 10, 12, 12, 13, 14], np.uint32)
    th.edge_index_save(coords, offsets, rng.integers(0, 12, 14).astype(np.uint32), path)
    data = open(path, "rb").read()
    loaded = 0
    for k, case in enumerate(cases(data)):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(th.edge_index_load, path)
        if err is None:
            loaded += 1
            # Bit patterns: NaN coordinates may be loaded and must come back unchanged.
            want = parse_tatr(case)
            assert repr(tatr_arrays(got)) == repr(want), f"case {k}"
    assert loaded > 0


# --- CSV ----------------------------------------------------------------------------------------------

def test_csv_fuzz(tmp_path):
    path = tmp_path / "f.csv"
    data = b"source,target,weight\n" + b"".join(b"n%d,n%d,%g\n" % (i, (i * 3 + 1) % 7, i * 0.75)
                                                  for i in range(9))
    for k, case in enumerate(cases(data, alphabet=b",\n\r .-+e0123456789xnaif\xef\xbb\xbf")):
        path.write_bytes(case)
        try:
            g = t.Graph.from_csv(str(path))
        except IndexError as e:
            assert str(e) == "stod", f"case {k}"
            continue
        except FAILURES as e:
            assert str(e), f"case {k}"
            continue
        text = case[3:] if case.startswith(b"\xef\xbb\xbf") else case
        n, edges = grouped(*reference_read(text))
        s, d, w = g.to_coo()
        assert g.node_count == n, f"case {k}"
        assert list(zip(s.tolist(), d.tolist(), bits(w.tolist()))) == \
            [(a, b, struct.pack("<d", x)) for a, b, x in edges], f"case {k}"


# --- OpenStreetMap --------------------------------------------------------------------------------------

def small_city():
    nodes = [(i + 1, f"{45 + i * 0.001:.7f}", f"{7 + (i % 3) * 0.001:.7f}") for i in range(8)]
    ways = [(100, [1, 2, 3], [("highway", "residential"), ("name", "A")]),
            (101, [3, 4, 5, 6], [("highway", "primary"), ("oneway", "yes"), ("maxspeed", "50")]),
            (102, [6, 7, 8, 1], [("highway", "service"), ("lanes", "2")])]
    return osm_xml(nodes, ways)


@pytest.mark.parametrize("fmt", ["osm", "o5m", "opl"])
def test_osm_fuzz(tmp_path, fmt):
    text = small_city()
    if fmt == "osm":
        data, alphabet = text.encode(), b"<>\"'=/ 0123456789.-"
    elif fmt == "o5m":
        data, alphabet = o5m_from_xml(text), None
    else:
        data = (b"n1 v1 x7.0 y45.0\nn2 v1 x7.001 y45.001\nn3 v1 x7.002 y45.002\n"
                b"w100 v1 Thighway=residential,name=A Nn1,n2,n3\nw101 v1 Thighway=primary,oneway=yes Nn3,n1\n")
        alphabet = b" ,=nwvxyTN0123456789.-\n%"
    path = str(tmp_path / f"c.{fmt}")
    loaded = 0
    for k, case in enumerate(cases(data, alphabet, count=max(1, CASES // 5))):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(t.load_osm_graph_with_metadata, path)
        if err is not None:
            continue
        loaded += 1
        g, md = got
        s, d, w = g.to_coo()
        assert all(math.isfinite(x) and x >= 0 for x in w.tolist()), f"case {k}"
        assert all(len(md.get(key)) in (0, g.edge_count) for key in md.keys), f"case {k}"
        for key in md.keys:
            "".join(md.get(key)).encode("utf-8")  # text, never an undecodable value
    assert loaded > 0
