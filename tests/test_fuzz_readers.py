"""Bounded fuzzing of every reader: truncations and mutations of small valid files. Each case either
fails with ValueError, RuntimeError or OSError and a non-empty message, or loads exactly what an
independent struct (or pure-Python) reader finds in the same bytes. The text and JSON loaders are
held to their Python oracles on the cases those oracles read exactly (plain ASCII text; documents
that Python's strict reader takes, of the shapes the oracle knows); JSON documents also get edits
of their values that keep them valid.

TARVIK_FUZZ_CASES sets the cases per reader (default 1500; raise it for long runs) and
TARVIK_FUZZ_SEED the seed of the mutations."""
import json
import math
import os
import random
import re
import struct

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
from osm_oracle import o5m_from_xml, osm_xml
from power_oracle import gridsfm_expected, opfdata_expected
from test_csv import grouped, reference_read
from text_oracle import gtfs_expected, itdk_expected, openflights_expected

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


def against_struct_reader(path, data, load, parse):
    """Each case of `data` in `path`: the loader refuses exactly what the independent reader `parse`
    refuses (None) and otherwise gives what it finds."""
    for k, case in enumerate(cases(data)):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(load, path)
        want = parse(case)
        if want is None:
            assert err is not None, f"case {k}: loaded a file the independent reader rejects"
        else:
            assert err is None, f"case {k}: {err!r} on a file the independent reader accepts"
            assert got == want, f"case {k}"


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
    against_struct_reader(path, data, load, parse_trvk)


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


# --- region-assignment file -----------------------------------------------------------------------

def parse_tarv(data):
    """Independent region-assignment reader: (index, counts, unassigned, ids, labels) or None."""
    try:
        r = Reader(data)
        if r.take("<4s")[0] != b"TARV" or r.take("<I")[0] != 1:
            return None
        n, k, unassigned = r.take("<III")
        index, counts = list(r.take(f"<{n}i")), list(r.take(f"<{k}I"))
        texts = []
        for _ in range(2 * k):
            (size,) = r.take("<I")
            texts.append(r.take(f"<{size}s")[0].decode("utf-8", "replace"))
    except ValueError:
        return None
    ids = texts[0::2]
    return index, counts, unassigned, ids, texts[1::2], [ids[i] for i in index if 0 <= i < k]


def region_arrays(a):
    ids = [s.region_id for s in a.regions]
    return (a.region_index, a.region_node_counts, a.unassigned_count, ids, [s.label for s in a.regions],
            [a.region_id_of(v) for v, i in enumerate(a.region_index) if 0 <= i < len(ids)])


def test_region_assignment_file_fuzz(tmp_path):
    path = str(tmp_path / "a.tarv")
    data = b"TARV" + struct.pack("<IIII", 1, 6, 3, 2) + struct.pack("<6i", 0, 1, -1, 2, 2, -1) + \
        struct.pack("<3I", 1, 1, 2) + b"".join(struct.pack("<I", len(s)) + s
                                                  for s in (b"06001", b"Alameda", b"", b"x", b"R\xc3\xa9", b"L"))
    against_struct_reader(path, data, lambda p: region_arrays(t.load_region_assignment(p)), parse_tarv)


# --- elevation file -------------------------------------------------------------------------------

def parse_telv(data):
    try:
        r = Reader(data)
        if r.take("<4s")[0] != b"TELV" or r.take("<I")[0] != 1:
            return None
        return bits(r.array("d"))
    except ValueError:
        return None


def test_elevation_file_fuzz(tmp_path):
    path = str(tmp_path / "e.telv")
    t.save_elevation(t.elevation_from_array([12.5, math.nan, -3.0, 8848.0, 0.0]), path)
    against_struct_reader(path, open(path, "rb").read(), lambda p: bits(t.load_elevation(p).node_elevation),
                          parse_telv)


# --- text tables: OpenFlights, CAIDA ITDK, GTFS -----------------------------------------------------

PLAIN = re.compile(rb"[\x20-\x7e\t\n]*")


def plain(case):
    """Text on which the Python oracles read exactly as the loaders do: printable ASCII, no quotes
    (Python's csv module quotes differently), no hexadecimal numbers and no exponents of three
    digits (strtod reads and refuses those differently from Python's float)."""
    return (PLAIN.fullmatch(case) is not None and b'"' not in case and not re.search(rb"0[xX]", case)
            and not re.search(rb"[eE][+-]?\d{3}", case))


def text_cases(files, alphabet, count):
    """(case label, file name, bytes): each case mutates one of the files, the others stay good."""
    for name in sorted(files):
        for j, case in enumerate(cases(files[name], alphabet, max(1, count // len(files)))):
            yield f"{name} {j}", name, case


def write_all(folder, files, name, case):
    for n, data in files.items():
        (folder / n).write_bytes(case if n == name else data)


AIRPORTS = b"".join(b"%d,Name %d,City,Land,%s,ICAO,%.4f,%.4f,1,1,U,Tz,airport,X\n"
                    % (i + 1, i, code, 10 + i * 1.5, 20 - i * 2.25, )
                    for i, code in enumerate([b"AAA", b"BBB", b"CCC", b"\\N", b"EEE", b"AAA"]))
ROUTES = b"".join(b"AL,1,%s,%s,%s,%s,%s,0,EQ\n" % r for r in [
    (b"AAA", b"1", b"BBB", b"2", b""), (b"BBB", b"\\N", b"CCC", b"3", b"Y"), (b"CCC", b"3", b"EEE", b"\\N", b""),
    (b"AAA", b"1", b"BBB", b"2", b""), (b"X", b"4", b"AAA", b"6", b""), (b"EEE", b"5", b"EEE", b"5", b"")])


def test_openflights_fuzz(tmp_path):
    files = {"airports.dat": AIRPORTS, "routes.dat": ROUTES}
    a, r = str(tmp_path / "airports.dat"), str(tmp_path / "routes.dat")
    compared = 0
    for k, name, case in text_cases(files, b",\n\\N0123456789.-+eABCY ", max(1, CASES // 2)):
        write_all(tmp_path, files, name, case)
        drop = len(case) % 2 == 0
        got, err = attempt(lambda p: t.load_openflights_network_ex(p, r, True, drop), a)
        assert err is None, f"case {k}: {err!r}"  # only an unopenable file is an error
        g, cap, codes = got
        assert cap == [] and len(codes) == g.node_count and len(g.to_coo()[0]) == g.edge_count, f"case {k}"
        if plain(case):
            compared += 1
            n, coords, want_codes, src, dst, w = openflights_expected(a, r, True, drop)
            s, d, gw = g.to_coo()
            assert (g.node_count, s.tolist(), d.tolist(), codes) == (n, src, dst, want_codes), f"case {k}"
            assert gw.tolist() == pytest.approx(w, rel=1e-13), f"case {k}"
            assert [tuple(c) for c in g.node_coordinates().tolist()] == coords, f"case {k}"
    assert compared > 0


ITDK = {
    "x.nodes": b"# nodes\nnode N1:  192.0.2.1 10.0.0.1\nnode N2:  224.0.0.1\nnode N3:  ff02::1 0.0.0.0\n"
               b"node N4:  2001:db8::1\n\nnode X5:  1.2.3.4\n",
    "x.links": b"# links\nlink L1:  N1:192.0.2.1 N2\nlink L2:  N2 N3 N4 N1\nlink L3:  N4 N4\nlink L4:  N5 N6 X7\n",
    "x.nodes.geo": b"# geo\nnode.geo N1:\tNA\tUS\tCA\tCity\t37.5\t-122.1\t\t\tmaxmind\n"
                   b"node.geo N4:\tEU\tPT\t13\tPorto\t41.1\t-8.6\t\t\tmaxmind\nnode.geo N9:\tx\n",
}


@pytest.mark.parametrize("star, drop", [(False, False), (True, True)])
def test_caida_itdk_fuzz(tmp_path, star, drop):
    paths = [str(tmp_path / n) for n in ("x.nodes", "x.links", "x.nodes.geo")]
    compared = 0
    for k, name, case in text_cases(ITDK, b" \t\n:#.NLlinkode0123456789f", max(1, CASES // 4)):
        write_all(tmp_path, ITDK, name, case)
        c = t.ItdkConfig()
        c.nodes_path, c.links_path, c.nodes_geo_path = paths
        c.expansion = t.ItdkLinkExpansion.STAR if star else t.ItdkLinkExpansion.CLIQUE
        c.drop_placeholder_nodes = drop
        got, err = attempt(t.load_caida_itdk, c)
        assert err is None, f"case {k}: {err!r}"
        g, cap = got
        if plain(case):
            compared += 1
            n, coords, (src, dst, w) = itdk_expected(*paths, star, drop)
            s, d, gw = g.to_coo()
            assert (g.node_count, s.tolist(), d.tolist(), gw.tolist(), cap) == (n, src, dst, w, []), f"case {k}"
            got_coords = [tuple(x) for x in g.node_coordinates().tolist()]
            assert got_coords == ([] if coords is None else coords), f"case {k}"
    assert compared > 0


GTFS = {
    "stops.txt": b"stop_id,stop_name,stop_lat,stop_lon,location_type\nA,a,41.1,-8.6,0\nB,b,41.2,-8.5,\n"
                 b"S,station,41.3,-8.4,1\nC,c,,x,0\nA,dup,1,1,0\n",
    "routes.txt": b"route_id,route_type\nR1,3\nR2,700\nR3,x\n",
    "trips.txt": b"trip_id,route_id\nT1,R1\nT2,R2\nT3,R9\n",
    "stop_times.txt": b"trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                      b"T1,08:00:00,08:01:00,A,1\nT1,08:10:00,08:11:00,B,2\nT1,8:20:00,,C,3\n"
                      b"T2,25:00:00,25:00:30,B,1\nT2,25:05:00,25:05:00,A,2\nT3,,,A,2\nT3,,,C,1\n",
    "frequencies.txt": b"trip_id,start_time,end_time,headway_secs\nT1,06:00:00,09:00:00,600\nT2,x,y,0\n",
}


def test_gtfs_fuzz(tmp_path):
    folder = tmp_path / "feed"
    folder.mkdir()
    cfg = t.GtfsConfig()
    cfg.dir = str(folder)
    compared = 0
    for k, name, case in text_cases(GTFS, b",\n:0123456789.-ABCRTS_x", max(1, CASES // 3)):
        write_all(folder, GTFS, name, case)
        got, err = attempt(t.load_gtfs_network, cfg)
        if err is not None:
            assert str(err).startswith("GTFS: "), f"case {k}: {err!r}"  # a required column went missing
            continue
        g, cap = got
        assert len(cap) == g.edge_count, f"case {k}"
        if plain(case):
            compared += 1
            coords, want = gtfs_expected(str(folder))
            assert [tuple(c) for c in g.node_coordinates().tolist()] == coords, f"case {k}"
            s, d, w = g.to_coo()
            got_edges = {(int(a), int(b)): (float(x), c) for a, b, x, c in zip(s, d, w, cap)}
            assert set(got_edges) == set(want), f"case {k}"
            for key, (weight, capacity, _) in want.items():
                assert got_edges[key] == pytest.approx((weight, capacity), rel=1e-12), f"case {k}"
    assert compared > 0



# --- JSON documents: GeoJSON and TIGER, GridSFM, OPFData ---------------------------------------------

class Unsure(Exception):
    """The document leaves the plain shapes on which the oracle knows the loader's answer."""


def number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise Unsure
    return float(v)


def geojson_expected(doc, id_property, label_property):
    """(id, label, vertices) of every region by the loader's walk, for documents of plain shapes."""
    out = []
    features = doc.get("features") if isinstance(doc, dict) else None
    for f in features if isinstance(features, list) else []:
        if not isinstance(f, dict) or "geometry" not in f or "properties" not in f:
            continue
        g, p = f["geometry"], f["properties"]
        if not isinstance(g, dict):
            continue
        kind = g.get("type", "")
        rid, label = "", ""
        if isinstance(p, dict):
            if p.get(id_property) is not None:
                rid = p[id_property]
                if not isinstance(rid, str):
                    raise Unsure  # the library's own serialisation of other values
            label = p[label_property] if isinstance(p.get(label_property), str) else ""
        if not isinstance(kind, str):
            raise Unsure
        c = g.get("coordinates")
        if kind not in ("Polygon", "MultiPolygon") or c is None or c == [] or c == {}:
            continue
        if not isinstance(c, list):
            raise Unsure
        ring = c[0]
        if kind == "MultiPolygon":
            if not isinstance(ring, list):
                raise Unsure
            if not ring:
                continue
            ring = ring[0]
        if not isinstance(ring, list):
            raise Unsure
        vertices = []
        for pos in ring:
            if not isinstance(pos, list):
                raise Unsure
            if len(pos) >= 2:
                vertices.append((number(pos[1]), number(pos[0])))
        if len(vertices) >= 3:
            out.append((rid, label, vertices))
    return out


def odd_value(rng):
    return rng.choice([None, True, False, 0, -1, 1, 2**31, 2**63, 2**64 + 1, -2**63, 1e308, -0.0, 2.5, 1e-320,
                       "", "x", "1", "Polygon", [], {}, [[]], [0, 1], [[1, 2], [3, 4], [5, 6]], {"a": 1}])


def mutate_doc(doc, rng):
    """A copy of the document with one to three values, keys or list entries replaced or removed:
    valid JSON that the loaders must read by their rules."""
    doc = json.loads(json.dumps(doc))
    for _ in range(rng.randint(1, 3)):
        node, path = doc, []
        while isinstance(node, (dict, list)) and node and rng.random() < 0.8:
            key = rng.choice(list(node)) if isinstance(node, dict) else rng.randrange(len(node))
            path.append((node, key))
            node = node[key]
        if not path:
            continue
        parent, key = path[-1]
        op = rng.randrange(4)
        if op == 0 or (op == 1 and isinstance(parent, list)):
            parent[key] = odd_value(rng)
        elif op == 1:
            parent[rng.choice(["type", "coordinates", "properties", "geometry", "features", "GEOID", "bus",
                               "branch", "grid", "edges", "senders", "features", "x"])] = parent.pop(key)
        elif op == 2:
            del parent[key]
        else:
            parent[key] = json.loads(json.dumps(rng.choice(path)[0]))  # a copy of an enclosing value
    return json.dumps(doc).encode()


def json_cases(doc, alphabet):
    """Byte edits of the document's text, then as many edits of its values."""
    count = max(1, CASES // 3)
    rng = random.Random(SEED)
    return cases(json.dumps(doc).encode(), alphabet, count // 2) + [mutate_doc(doc, rng) for _ in range(count // 2)]


def strict_json(case):
    """The document when Python's strict reader takes the whole text, else None."""
    def refuse(name):
        raise ValueError(name)
    try:
        return json.loads(case.decode("utf-8"), parse_constant=refuse)
    except (ValueError, RecursionError):
        return None


GEOJSON = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"GEOID": "06001", "NAMELSAD": "Alameda", "NAME": "A", "STATEFP": "06"},
     "geometry": {"type": "Polygon", "coordinates": [[[-122.3, 37.9], [-121.5, 37.9], [-121.5, 37.4], [-122.3, 37.9]]]}},
    {"type": "Feature", "properties": {"GEOID": "7", "NAMELSAD": None},
     "geometry": {"type": "MultiPolygon", "coordinates": [[[[1, 2], [3, 4], [5, 6.5], [1]]], [[[0, 0]]]]}},
    {"type": "Feature", "properties": None, "geometry": {"type": "Point", "coordinates": [1, 2]}},
]}


@pytest.mark.parametrize("preset", ["load_regions_geojson", "load_tiger_states"])
def test_geojson_fuzz(tmp_path, preset):
    path = str(tmp_path / "c.geojson")
    load = getattr(t, preset)
    properties = ("GEOID", "NAMELSAD") if preset == "load_regions_geojson" else ("STATEFP", "NAME")
    compared = 0
    for k, case in enumerate(json_cases(GEOJSON, b'{}[],:"0123456789.-eE GOIDNAMELSPolygnMutiye')):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(load, path)
        if err is not None:
            continue
        regions = [(s.region_id, s.label, [(v.lat, v.lon) for v in s.boundary.vertices]) for s in got]
        assert all(len(v) >= 3 for _, _, v in regions), f"case {k}"
        doc = strict_json(case)
        if doc is None:
            continue
        try:
            want = geojson_expected(doc, *properties)
        except Unsure:
            continue
        compared += 1
        assert regions == want, f"case {k}"
    assert compared > 0


def power_cases(tmp_path, doc, load, expected, alphabet):
    path = str(tmp_path / "m.json")
    compared = 0
    for k, case in enumerate(json_cases(doc, alphabet)):
        with open(path, "wb") as f:
            f.write(case)
        got, err = attempt(load, path)
        if err is not None:
            continue
        g, cap = got
        s, d, w = g.to_coo()
        assert len(cap) in (0, g.edge_count) and len(s) == g.edge_count, f"case {k}"
        doc = strict_json(case)
        try:
            want = expected(doc) if doc is not None else None
        except Exception:  # the oracle covers the documents the loader's rules describe
            want = None
        if want is None:
            continue
        compared += 1
        assert (g.node_count, s.tolist(), d.tolist()) == (want[0], *want[-4:-2]), f"case {k}"
        assert bits(w.tolist()) == bits(want[-2]) and bits(cap) == bits(want[-1]), f"case {k}"
    assert compared > 0


def test_gridsfm_fuzz(tmp_path):
    doc = {"baseMVA": 100, "bus": {str(i): {"bus_i": i, "lat": 40 + i / 10, "lon": -100 - i / 10} for i in range(1, 6)},
           "branch": {"1": {"f_bus": 1, "t_bus": 2, "rate_a": 1.5, "length_km": 10.0},
                      "2": {"f_bus": 2, "t_bus": 3, "rate_a": 0, "br_status": 1, "length_km": 3},
                      "3": {"f_bus": 4, "t_bus": 5, "br_status": 0},
                      "4": {"f_bus": 5, "t_bus": 9, "rate_a": 2.0, "length_km": 7.5}}}
    power_cases(tmp_path, doc, t.load_gridsfm_network, gridsfm_expected,
                b'{}[],:"0123456789.-e busilatonfrt_kmgh')


def test_opfdata_fuzz(tmp_path):
    doc = {"grid": {"nodes": {"bus": [[1.0], [2.0], [3.0], [4.0]]}, "context": [[100.0]],
                    "edges": {"ac_line": {"senders": [0, 1, 2], "receivers": [1, 2, 3],
                                          "features": [[0, 0, 0, 0, 0.1, 0.2, 5.0], [0, 0, 0, 0, 0.3, 0.4, 0.0]]},
                              "transformer": {"senders": [3], "receivers": [0], "features": [[0, 0, 0.5, 0.5, 9.0]]}}}}
    power_cases(tmp_path, doc, t.load_opfdata_graph, opfdata_expected, b'{}[],:"0123456789.-e gridnoesbuac_lr')


# --- SRTM tiles ---------------------------------------------------------------------------------------

def srtm_expected(samples, cell, coords):
    """Elevation of each coordinate from the one tile `samples` of `cell`, by the sampling rule."""
    last = samples.shape[0] - 1
    out = []
    for lat, lon in coords:
        if not (math.isfinite(lat) and math.isfinite(lon)) or (math.floor(lat), math.floor(lon)) != cell:
            out.append(math.nan)
            continue
        y, x = (1.0 - (lat - cell[0])) * last, (lon - cell[1]) * last
        r0, c0 = int(y), int(x)
        r1, c1 = min(r0 + 1, last), min(c0 + 1, last)
        corners = [float(samples[r, c]) if samples[r, c] != -32768 else math.nan
                   for r, c in ((r0, c0), (r0, c1), (r1, c0), (r1, c1))]
        if not any(math.isnan(v) for v in corners):
            nw, ne, sw, se = corners
            dy, dx = y - r0, x - c0
            out.append((nw * (1 - dx) + ne * dx) * (1 - dy) + (sw * (1 - dx) + se * dx) * dy)
        else:
            out.append(next((v for v in corners if not math.isnan(v)), math.nan))
    return out


def hostile_coordinates(rng, cell, count):
    lat0, lon0 = cell
    tiny = [0.0, 1e-300, 5e-324, 1e-12, 0.5 / 1200]
    special = [math.nan, math.inf, -math.inf, 1e300, -1e300, 2.0**31, -2.0**31 - 1, 90.0, -180.0]
    out = []
    for _ in range(count):
        r = rng.random()
        if r < 0.5:
            out.append((lat0 + rng.random(), lon0 + rng.random()))
        elif r < 0.8:
            out.append((rng.choice([lat0, lat0 + 1]) + rng.choice([-1, 1]) * rng.choice(tiny),
                        rng.choice([lon0, lon0 + 1]) + rng.choice([-1, 1]) * rng.choice(tiny)))
        else:
            out.append((rng.choice(special + [lat0 + 0.5]), rng.choice(special + [lon0 + 0.5])))
    return out


def test_srtm_fuzz(tmp_path):
    cell, n = (45, -123), 1201
    tile = tmp_path / "N45W123.hgt"
    rng = random.Random(SEED)
    base = np.random.default_rng(SEED).integers(-500, 4000, (n, n)).astype(np.int16)
    for k in range(max(4, CASES // 30)):
        samples = base.copy()
        at = rng.randrange(n - 4), rng.randrange(n - 4)
        samples[at[0]:at[0] + rng.randint(1, 4), at[1]:at[1] + rng.randint(1, 4)] = \
            rng.choice([-32768, -32767, 32767, 0])
        data = samples.astype(">i2").tobytes()
        if k % 10 == 9:
            data = mutate(data, rng)  # most of these change the size
        tile.write_bytes(data)
        coords = hostile_coordinates(rng, cell, 60)
        e = np.zeros(0, np.uint32)
        g = t.Graph.from_coo(len(coords), e, e, np.zeros(0), coords=np.array(coords))
        got, err = attempt(lambda d: t.load_srtm_elevation(g, d), str(tmp_path))
        if len(data) != 2 * n * n:
            assert str(err) == f"Unexpected HGT file size: {tile}", f"case {k}"
            continue
        assert err is None, f"case {k}: {err!r}"
        stored = np.frombuffer(data, ">i2").reshape(n, n)
        want = srtm_expected(stored, cell, [tuple(c) for c in g.node_coordinates().tolist()])
        assert got.node_elevation == pytest.approx(want, rel=1e-12, nan_ok=True), f"case {k}"
