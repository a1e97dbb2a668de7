"""Region assignment, GeoJSON regions, region borders and the region-assignment file."""
import json
import os
import struct

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as hook
from region_oracle import assign, borders
from shared_data import data_path, need, requires

CENSUS = data_path("census")
COUNTIES = os.path.join(CENSUS, "us_counties_contiguous_cb2021_simplified.geojson")
VIRGINIA = os.path.join(CENSUS, "us_counties_VA_subset.geojson")
COLUMBUS = data_path("osm", "columbus-oh.osm.pbf")


def region(rid, ring, label=""):
    r = t.RegionSpec()
    r.region_id = rid
    r.label = label
    p = t.Polygon()
    p.vertices = [t.Coord(lat, lon) for lat, lon in ring]
    r.boundary = p
    return r


def random_graph(n, m, seed, coords=True):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    w = rng.uniform(1.0, 10.0, m)
    xy = np.column_stack([rng.uniform(0, 10, n), rng.uniform(0, 10, n)]) if coords else None
    return t.Graph.from_coo(n, src, dst, w, xy), xy


def random_rings(k, seed):
    """Star-shaped (often concave) rings, some closed, some overlapping, one degenerate."""
    rng = np.random.default_rng(seed)
    rings = []
    for j in range(k):
        c = rng.uniform(1, 9, 2)
        m = int(rng.integers(3, 12))
        ang = np.sort(rng.uniform(0, 2 * np.pi, m))
        rad = rng.uniform(0.5, 3.0, m)
        ring = [(c[0] + r * np.sin(a), c[1] + r * np.cos(a)) for a, r in zip(ang, rad)]
        if j % 2:
            ring.append(ring[0])
        rings.append(ring)
    rings.append([(0, 0), (10, 10), (0, 0)])  # a, b, a: contains nothing
    return rings


def node_grid(rows, cols, lat0=0.0, lon0=0.0, step=1.0):
    """Two-way grid graph with coordinates; node r * cols + c at (lat0 + r * step, lon0 + c * step)."""
    src, dst = [], []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            for v in ([u + 1] if c + 1 < cols else []) + ([u + cols] if r + 1 < rows else []):
                src += [u, v]
                dst += [v, u]
    n = rows * cols
    xy = np.array([[lat0 + (i // cols) * step, lon0 + (i % cols) * step] for i in range(n)], dtype=float)
    w = np.arange(1, len(src) + 1, dtype=float)
    return t.Graph.from_coo(n, np.array(src, np.uint32), np.array(dst, np.uint32), w, xy)


# --- assignment --------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_assignment_matches_even_odd_oracle(seed):
    g, xy = random_graph(400, 1200, seed)
    rings = random_rings(8, seed)
    a = t.assign_nodes_to_regions(g, [region(str(j), r) for j, r in enumerate(rings)])
    expect = assign(xy, rings)
    assert a.region_index == expect.tolist()
    assert a.region_node_counts == [int((expect == j).sum()) for j in range(len(rings))]
    assert a.unassigned_count == int((expect < 0).sum())
    assert a.region_node_counts[-1] == 0
    for v in range(0, 400, 37):
        assert a.region_id_of(v) == ("" if expect[v] < 0 else str(expect[v]))


def test_assignment_on_points_at_ring_vertices_and_edges():
    # Nodes exactly on vertices, on horizontal and vertical edges, and just outside: the half-open
    # rules decide, and a box pre-test must not change any answer.
    ring = [(0, 0), (0, 4), (4, 4), (2, 2), (4, 0)]
    pts = [(lat, lon) for lat in np.arange(-1, 5.01, 0.5) for lon in np.arange(-1, 5.01, 0.5)]
    pts += [(2.0, 4.0 + 1e-12), (2.0, -1e-12), (4.0, 1.0), (0.0, 1.0)]
    xy = np.array(pts, dtype=float)
    g = t.Graph.from_coo(len(xy), np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0), xy)
    a = t.assign_nodes_to_regions(g, [region("r", ring)])
    assert a.region_index == assign(xy, [ring]).tolist()


@pytest.mark.parametrize("case", ["no_regions", "no_coords", "no_nodes"])
def test_assignment_edge_cases(case):
    g, _ = random_graph(50, 100, 1, coords=case != "no_coords")
    regions = [region("a", [(0, 0), (0, 10), (10, 10), (10, 0)]), region("b", [(1, 1), (2, 2)])]
    if case == "no_regions":
        regions = []
    if case == "no_nodes":
        g = t.Graph([0], [], [])
    a = t.assign_nodes_to_regions(g, regions)
    n = g.node_count
    assert a.region_index == [-1] * n
    assert a.region_node_counts == [0] * len(regions)
    assert a.unassigned_count == n


def test_overlap_first_region_wins_and_duplicate_ids_stay_apart():
    g = node_grid(3, 3)  # nodes at integer (lat, lon) 0..2
    big = [(-0.5, -0.5), (-0.5, 2.5), (2.5, 2.5), (2.5, -0.5)]
    small = [(-0.5, -0.5), (-0.5, 0.5), (0.5, 0.5), (0.5, -0.5)]
    a = t.assign_nodes_to_regions(g, [region("x", small), region("x", big)], t.AssignmentConfig())
    assert a.region_index == [0] + [1] * 8
    assert a.region_node_counts == [1, 8]
    assert a.region_id_of(0) == a.region_id_of(5) == "x"
    cfg = t.AssignmentConfig()
    cfg.seed = 2**64 - 1
    assert t.assign_nodes_to_regions(g, [region("x", small), region("x", big)], cfg).region_index == a.region_index


def test_region_views_are_live_and_copies_are_independent():
    g = node_grid(2, 2)
    spec = region("a", [(-1, -1), (-1, 3), (3, 3), (3, -1)], "A")
    a = t.assign_nodes_to_regions(g, [spec])
    spec.region_id = "changed"  # the caller's record is copied, not referenced
    spec.boundary.vertices = []
    assert a.regions[0].region_id == "a" and len(a.regions[0].boundary.vertices) == 4
    view = a.regions[0]
    del a
    view.region_id = "b"  # the view keeps the assignment alive and writes into it
    bnd = view.boundary
    bnd.vertices = [t.Coord(0, 0)]
    assert len(view.boundary.vertices) == 1
    assert view.region_id == "b"
    assert spec.boundary.vertices == []


def test_region_spec_defaults_and_config_types():
    r = t.RegionSpec()
    assert (r.region_id, r.label, r.boundary.vertices) == ("", "", [])
    assert t.AssignmentConfig().seed == 42
    with pytest.raises(TypeError):
        t.RegionAssignment()
    g = node_grid(1, 2)
    for bad in [lambda: t.assign_nodes_to_regions(None, []), lambda: t.assign_nodes_to_regions(g, [1]),
                lambda: t.assign_nodes_to_regions(g, [], None), lambda: t.assign_nodes_to_regions(g, "ab")]:
        with pytest.raises(TypeError):
            bad()


# --- GeoJSON -----------------------------------------------------------------------------------

SQUARE = [[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]  # [lon, lat]


def feature(geometry, properties=None, with_props=True):
    f = {"type": "Feature", "geometry": geometry}
    if with_props:
        f["properties"] = properties
    return f


def collection(*features):
    return {"type": "FeatureCollection", "features": list(features)}


def load_text(doc, id_property="GEOID", label_property="NAMELSAD"):
    text = doc if isinstance(doc, str) else json.dumps(doc)
    return hook.load_regions_geojson_string(text, id_property, label_property)


def load_file(tmp_path, doc, config=None):
    p = tmp_path / "r.geojson"
    p.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
    return t.load_regions_geojson(str(p), config) if config else t.load_regions_geojson(str(p))


POLY = {"type": "Polygon", "coordinates": [SQUARE]}


@pytest.mark.parametrize("doc, expect", [
    (collection(), []),
    (feature(POLY, {"GEOID": "1"}), []),  # a root that is a single Feature
    (POLY, []),
    ({"features": {"0": feature(POLY, {})}}, []),
    (collection(feature({"type": "Point", "coordinates": [0, 0]}, {"GEOID": "p"}),
                feature({"type": "LineString", "coordinates": SQUARE}, {"GEOID": "l"}),
                feature(None, {"GEOID": "n"}),
                feature({"coordinates": [SQUARE]}, {"GEOID": "no type"}),
                feature({"type": "Polygon", "coordinates": []}, {"GEOID": "e"}),
                feature({"type": "MultiPolygon", "coordinates": [[]]}, {"GEOID": "e2"}),
                feature(POLY, with_props=False),
                feature({"type": "Polygon", "coordinates": [[[0, 0], [1, 1], [5], [], None, "ab"]]}, {}),
                5, "feature"), []),
    (collection(feature(POLY, None)), [("", "", 5)]),
    (collection(feature(POLY, {"GEOID": 6037, "NAMELSAD": 12})), [("6037", "", 5)]),
    (collection(feature(POLY, {"GEOID": 1.5, "NAMELSAD": "x"})), [("1.5", "x", 5)]),
    (collection(feature(POLY, {"GEOID": True})), [("true", "", 5)]),
    (collection(feature(POLY, {"GEOID": {"a": [1, "é"]}})), [('{"a":[1,"é"]}', "", 5)]),
    (collection(feature(POLY, {"GEOID": None, "NAMELSAD": "n"})), [("", "n", 5)]),
    (collection(feature(POLY, [1, 2])), [("", "", 5)]),
    (collection(feature({"type": "Polygon", "coordinates": [SQUARE, [[0.5, 0.5], [1, 0.5], [1, 1]]]},
                        {"GEOID": "hole"})), [("hole", "", 5)]),
    (collection(feature({"type": "MultiPolygon",
                         "coordinates": [[[[0, 0], [1, 0], [1, 1]]], [SQUARE], [SQUARE]]}, {"GEOID": "m"})),
     [("m", "", 3)]),
    (collection(feature({"type": "Polygon", "coordinates": [[[0, 0, 9], [1, 0, 9], [1, 1, 9], [5], []]]},
                        {"GEOID": "z"})), [("z", "", 3)]),
])
def test_geojson_walk(doc, expect):
    got = load_text(doc)
    assert [(rid, label, len(ring)) for rid, label, ring in got] == expect


def test_geojson_positions_are_lon_lat_and_kept_in_order(tmp_path):
    doc = collection(feature({"type": "Polygon", "coordinates": [[[10, 1], [11, 2.5], [-3, 7, 100]]]},
                             {"GEOID": "a"}), feature(POLY, {"GEOID": "b"}))
    regions = load_file(tmp_path, doc)
    assert [r.region_id for r in regions] == ["a", "b"]
    assert [(c.lat, c.lon) for c in regions[0].boundary.vertices] == [(1, 10), (2.5, 11), (7, -3)]


def test_geojson_file_reads_first_value_only_text_loader_is_strict(tmp_path):
    doc = json.dumps(collection(feature(POLY, {"GEOID": "a"}))) + " trailing {junk"
    assert [r.region_id for r in load_file(tmp_path, doc)] == ["a"]
    with pytest.raises(RuntimeError, match="parse error"):
        load_text(doc)


@pytest.mark.parametrize("text, fragment", [
    ("", "parse error"),
    ("{\"features\": [", "parse error"),
    ("{/* c */}", "parse error"),
    (b'{"features": [], "x": "caf\xe9"}', "parse error"),  # Latin-1, not UTF-8
    (json.dumps(collection(feature({"type": 5, "coordinates": [SQUARE]}, {}))), "type_error"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": [[["0", "1"], [1, 1], [1, 0]]]}, {}))),
     "type must be number"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": [[[True, 0], [1, 1], [1, 0]]]}, {}))),
     "type must be number"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": [[[[0, 0], [1, 1]], [1, 1], [1, 0]]]},
                                   {}))), "type must be number"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": "abc"}, {}))), "type_error"),
    (json.dumps(collection(feature({"type": "MultiPolygon", "coordinates": [5]}, {}))), "type_error"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": {"a": 1}}, {}))), "type_error"),
    (json.dumps(collection(feature({"type": "Polygon", "coordinates": [[{"a": 1, "b": 2}, [1, 1], [1, 0]]]},
                                   {}))), "type_error"),
    # A coordinate beyond the range of a double, or NaN, would be a non-finite vertex: refused.
    *[(json.dumps(collection(feature({"type": "Polygon", "coordinates": [[[0, 0], [1, "X"], [1, 0]]]}, {})))
       .replace('"X"', value), fragment)
      for value, fragment in [("1e999", "number overflow"), ("-1e400", "number overflow"),
                              ("1" + "0" * 400, "number overflow"), ("NaN", "parse error"),
                              ("-Infinity", "parse error")]],
])
def test_geojson_errors_carry_the_library_message(tmp_path, text, fragment):
    p = tmp_path / "bad.geojson"
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(RuntimeError, match=fragment):
        t.load_regions_geojson(str(p))


def test_geojson_deep_nesting_is_refused_or_ignored_without_crashing(tmp_path):
    deep = "[" * 200000 + "]" * 200000
    ok = '{"features": [{"geometry": {"type": "Polygon", "coordinates": [%s, [[0,0],[1,0],[1,1]]]},' \
         ' "properties": {"GEOID": "a", "other": %s}}]}' % (deep, deep)
    p = tmp_path / "deep.geojson"
    p.write_text(ok)
    # element 0 of the coordinates is the deep array: its one element has fewer than two entries
    assert t.load_regions_geojson(str(p)) == []
    p.write_text('{"features": [{"geometry": %s, "properties": {"GEOID": %s}}]}' % (json.dumps(POLY), deep))
    with pytest.raises(RuntimeError, match="nested deeper"):
        t.load_regions_geojson(str(p))


def test_geojson_missing_file_and_presets(tmp_path):
    for missing in (str(tmp_path / "nope.geojson"), str(tmp_path)):
        with pytest.raises(RuntimeError) as e:
            t.load_regions_geojson(missing)
        assert str(e.value) == "Cannot open GeoJSON file: " + missing
    props = {"GEOID": "g", "NAMELSAD": "gl", "STATEFP": "s", "NAME": "n", "CBSAFP": "c", "UACE10": "u",
             "NAME10": "u10"}
    p = tmp_path / "all.geojson"
    p.write_text(json.dumps(collection(feature(POLY, props))))
    presets = {"load_tiger_counties": ("g", "gl"), "load_tiger_states": ("s", "n"), "load_tiger_cbsas": ("c", "n"),
               "load_tiger_places": ("g", "gl"), "load_tiger_urban_areas": ("u", "u10")}
    for name, (rid, label) in presets.items():
        [r] = getattr(t, name)(geojson_path=str(p))
        assert (r.region_id, r.label) == (rid, label)
        assert len(r.boundary.vertices) == 5
    cfg = t.GeoJSONLoadConfig()
    assert (cfg.region_id_property, cfg.label_property) == ("GEOID", "NAMELSAD")
    cfg.region_id_property, cfg.label_property = "NAME10", "CBSAFP"
    [r] = t.load_regions_geojson(str(p), cfg)
    assert (r.region_id, r.label) == ("u10", "c")
    assert t.load_tiger_states.__doc__.strip().endswith("Load TIGER state boundaries (STATEFP/NAME)")
    p.write_text(json.dumps(collection(feature(POLY, {"STATEFP": "39", "NAME": "Ohio"}))))
    assert [(r.region_id, r.label) for r in t.load_tiger_counties(str(p))] == [("", "")]


# --- borders -----------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(4))
def test_borders_match_oracle(seed):
    g, xy = random_graph(300, 1500, seed)
    rings = random_rings(6, seed + 10)
    a = t.assign_nodes_to_regions(g, [region(str(j), r) for j, r in enumerate(rings)])
    boundary, summaries, unassigned = borders(g, a.region_index)
    assert t.boundary_nodes(g, a) == boundary
    res = t.summarize_border_edges(g, a)
    assert res.connected_pairs == len(summaries)
    assert res.total_border_edges == sum(s[0] for s in summaries.values())
    assert res.unassigned_edges == unassigned


def one_way(n, arcs, region_index):
    """A graph without coordinates and an assignment loaded from a file holding `region_index`."""
    src, dst, w = zip(*arcs) if arcs else ((), (), ())
    g = t.Graph.from_coo(n, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w, float))
    return g, region_index


def assignment_of(tmp_path, region_index, regions=None, name="a.tarv"):
    regions = regions if regions is not None else max(region_index + [-1]) + 1
    blob = struct.pack("<4s4I", b"TARV", 1, len(region_index), regions, region_index.count(-1))
    blob += struct.pack(f"<{len(region_index)}i", *region_index) + struct.pack(f"<{regions}I", *([0] * regions))
    blob += b"".join(struct.pack("<I", 1) + bytes([65 + r]) + struct.pack("<I", 0) for r in range(regions))
    p = tmp_path / name
    p.write_bytes(blob)
    return t.load_region_assignment(str(p))


def test_border_cases(tmp_path):
    # node 0 (region 0) -> 1 (region 1) first, then -> 2 (region 2): 2 is not added by node 0
    g, _ = one_way(3, [(0, 1, 1.0), (0, 2, 2.0)], None)
    a = assignment_of(tmp_path, [0, 1, 2])
    assert t.boundary_nodes(g, a) == {0, 1}
    # two-way road between regions 3 and 1, plus an arc 3 -> 1 alone, plus region <-> unassigned
    g = t.Graph.from_coo(5, np.array([0, 1, 0, 2, 4], np.uint32), np.array([1, 0, 1, 3, 2], np.uint32),
                         np.array([4.0, 6.0, 1.5, 2.0, 3.0]))
    a = assignment_of(tmp_path, [3, 1, 0, -1, -1], regions=4)
    res = t.summarize_border_edges(g, a)
    assert (res.total_border_edges, res.connected_pairs, res.unassigned_edges) == (3, 1, 2)
    boundary, summaries, _ = borders(g, a.region_index)
    assert summaries == {(1, 3): [3, 11.5, 1.5, 6.0]}
    assert t.boundary_nodes(g, a) == boundary == {0, 1, 2, 3, 4}
    # all unassigned / all in one region
    for idx, expect in (([-1, -1, -1, -1, -1], set(range(5))), ([0] * 5, set())):
        a = assignment_of(tmp_path, idx, regions=1)
        assert t.boundary_nodes(g, a) == expect
        res = t.summarize_border_edges(g, a)
        assert (res.total_border_edges, res.connected_pairs, res.unassigned_edges) == (0, 0, 0)
    assert t.boundary_nodes(t.Graph([0], [], []), assignment_of(tmp_path, [])) == set()
    pair = t.RegionPair()
    assert (pair.region_a, pair.region_b) == (0, 0)
    with pytest.raises(TypeError):
        t.BorderEdgeResult()


@pytest.mark.parametrize("fn", ["boundary_nodes", "summarize_border_edges"])
@pytest.mark.parametrize("index, regions, fragment", [
    ([0, 1], 2, "assignment has 2 entries, graph has 3 nodes"),
    ([0, 1, 0, 1], 2, "assignment has 4 entries, graph has 3 nodes"),
    ([0, 5, 0], 2, "region index 5 of node 1 is out of range (2 regions)"),
])
def test_borders_refuse_an_assignment_of_another_graph(tmp_path, fn, index, regions, fragment):
    g, _ = one_way(3, [(0, 1, 1.0), (1, 2, 1.0)], None)
    a = assignment_of(tmp_path, index, regions)
    with pytest.raises(ValueError) as e:
        getattr(t, fn)(g, a)
    assert str(e.value) == f"{fn}: {fragment}"


def test_region_id_of_never_reads_outside_the_lists(tmp_path):
    a = assignment_of(tmp_path, [0, 7, -1, 1], regions=2)
    assert [a.region_id_of(v) for v in range(6)] == ["A", "", "", "B", "", ""]
    assert a.region_id_of(2**32 - 1) == ""
    with pytest.raises(TypeError):
        a.region_id_of(-1)


# --- region-assignment file --------------------------------------------------------------------


def read_tarv(path):
    """Independent reader of the file layout; returns (unassigned, index, counts, [(id, label)])."""
    data = open(path, "rb").read()
    magic, version, n, r, unassigned = struct.unpack_from("<4s4I", data, 0)
    assert (magic, version) == (b"TARV", 1)
    off = 20
    index = list(struct.unpack_from(f"<{n}i", data, off))
    off += 4 * n
    counts = list(struct.unpack_from(f"<{r}I", data, off))
    off += 4 * r
    records = []
    for _ in range(r):
        texts = []
        for _ in range(2):
            (k,) = struct.unpack_from("<I", data, off)
            texts.append(data[off + 4: off + 4 + k].decode())
            off += 4 + k
        records.append(tuple(texts))
    assert off == len(data)
    return unassigned, index, counts, records


def test_file_round_trip_and_layout(tmp_path):
    g = node_grid(3, 4)
    regions = [region("39049", [(-0.5, -0.5), (-0.5, 1.5), (1.5, 1.5), (1.5, -0.5)], "Franklin Cöunty"),
               region("", [(1.5, 1.5), (1.5, 3.5), (2.5, 3.5), (2.5, 1.5)], ""),
               region("empty", [(10, 10), (11, 10), (11, 11)], "E")]
    a = t.assign_nodes_to_regions(g, regions)
    path = str(tmp_path / "a.tarv")
    assert t.save_region_assignment(a, path) is None
    assert read_tarv(path) == (a.unassigned_count, a.region_index, a.region_node_counts,
                               [("39049", "Franklin Cöunty"), ("", ""), ("empty", "E")])
    b = t.load_region_assignment(path)
    assert (b.region_index, b.region_node_counts, b.unassigned_count) == \
        (a.region_index, a.region_node_counts, a.unassigned_count)
    assert [(r.region_id, r.label, r.boundary.vertices) for r in b.regions] == \
        [("39049", "Franklin Cöunty", []), ("", "", []), ("empty", "E", [])]
    assert t.summarize_border_edges(g, b).total_border_edges == t.summarize_border_edges(g, a).total_border_edges
    # an empty assignment is the 20-byte header alone; trailing bytes after the last record are ignored
    empty = t.assign_nodes_to_regions(t.Graph([0], [], []), [])
    t.save_region_assignment(empty, path)
    assert open(path, "rb").read() == struct.pack("<4s4I", b"TARV", 1, 0, 0, 0)
    with open(path, "ab") as f:
        f.write(b"extra")
    e = t.load_region_assignment(path)
    assert (e.region_index, e.regions, e.region_node_counts, e.unassigned_count) == ([], [], [], 0)


def header(n=1, r=1, unassigned=0, version=1, magic=b"TARV"):
    return struct.pack("<4s4I", magic, version, n, r, unassigned)


GOOD = header(2, 1) + struct.pack("<2i", 0, -1) + struct.pack("<I", 1) + struct.pack("<I", 2) + b"id" + \
    struct.pack("<I", 3) + b"lab"


@pytest.mark.parametrize("blob, message", [
    (b"", "Invalid region assignment file (bad magic): {}"),
    (b"TAR", "Invalid region assignment file (bad magic): {}"),
    (b"TRVK" + GOOD[4:], "Invalid region assignment file (bad magic): {}"),
    (header(version=2), "Unsupported version 2"),
    (header(version=0xFFFFFFFF), "Unsupported version 4294967295"),
    (header(2**32 - 1, 0), "Truncated region assignment file: {}"),
    (header(0, 2**32 - 1), "Truncated region assignment file: {}"),
    (header(0, 1) + struct.pack("<I", 0) + struct.pack("<I", 2**32 - 1), "Truncated region assignment file: {}"),
    (header(0, 1) + struct.pack("<I", 0) + struct.pack("<2I", 0, 2**32 - 1) + b"x",
     "Truncated region assignment file: {}"),
] + [(GOOD[:k], "Truncated region assignment file: {}") for k in range(4, len(GOOD))])
def test_hostile_region_files(tmp_path, blob, message):
    p = tmp_path / "bad.tarv"
    p.write_bytes(blob)
    with pytest.raises(RuntimeError) as e:
        t.load_region_assignment(str(p))
    assert str(e.value) == message.format(p)


def test_file_open_and_write_failures(tmp_path):
    a = t.assign_nodes_to_regions(node_grid(2, 2), [region("a" * 5000, [(0, 0), (0, 9), (9, 9)])])
    missing = str(tmp_path / "missing.tarv")
    for path in (missing, str(tmp_path)):
        with pytest.raises(RuntimeError) as e:
            t.load_region_assignment(path)
        assert str(e.value) == "Cannot open for reading: " + path
    d = str(tmp_path / "no" / "such" / "dir.tarv")
    with pytest.raises(RuntimeError) as e:
        t.save_region_assignment(a, d)
    assert str(e.value) == "Cannot open for writing: " + d
    if os.path.exists("/dev/full"):  # opens fine, every write fails: a full disk
        with pytest.raises(RuntimeError) as e:
            t.save_region_assignment(a, "/dev/full")
        assert str(e.value).endswith("/dev/full")
    with pytest.raises(TypeError):
        t.save_region_assignment(None, missing)


# --- real data ---------------------------------------------------------------------------------

needs_census = requires(COUNTIES)


@needs_census
def test_counties_load_and_keep_the_first_outer_ring():
    regions = t.load_tiger_counties(COUNTIES)
    assert len(regions) == 3108
    assert len(t.load_regions_geojson(COUNTIES, t.GeoJSONLoadConfig())) == 3108
    with open(COUNTIES, encoding="utf-8") as f:
        features = json.load(f)["features"]
    by_id = {r.region_id: r for r in regions}
    multi = [f for f in features if len(f["geometry"]["coordinates"]) > 1]
    assert multi
    for f in multi:  # islands are dropped: only the first polygon's outer ring survives
        r = by_id[f["properties"]["GEOID"]]
        assert r.label == f["properties"]["NAMELSAD"]
        assert [(c.lon, c.lat) for c in r.boundary.vertices] == [tuple(p[:2]) for p in f["geometry"]["coordinates"][0][0]]


@requires(VIRGINIA)
def test_virginia_holes_fall_to_the_surrounding_county():
    regions = t.load_tiger_counties(VIRGINIA)
    with open(VIRGINIA, encoding="utf-8") as f:
        features = json.load(f)["features"]
    holed = next(f for f in features if f["properties"]["GEOID"] == "51059")
    hole = holed["geometry"]["coordinates"][0][1]
    # Points around the hole's centroid and on a lattice over the state
    lat = np.mean([p[1] for p in hole])
    lon = np.mean([p[0] for p in hole])
    grid = np.array([(la, lo) for la in np.linspace(36.5, 39.5, 40) for lo in np.linspace(-83.5, -75.5, 60)])
    xy = np.vstack([[[lat, lon]], grid])
    g = t.Graph.from_coo(len(xy), np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0), xy)
    a = t.assign_nodes_to_regions(g, regions)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in regions]
    assert a.region_index == assign(xy, rings).tolist()
    # The hole is not represented: the county's outer ring holds the point, and the first region
    # in file order whose outer ring holds it takes it.
    holders = [r.region_id for r, ring in zip(regions, rings) if assign(xy[:1], [ring])[0] == 0]
    assert "51059" in holders
    assert a.region_id_of(0) == holders[0]


@pytest.fixture(scope="module")
def columbus():
    return t.load_osm_graph(need(COLUMBUS), t.SpeedProfile.car())


@needs_census
def test_columbus_lies_in_franklin_county(columbus):
    regions = t.load_tiger_counties(COUNTIES)
    a = t.assign_nodes_to_regions(columbus, regions)
    xy = columbus.node_coordinates()
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in regions]
    assert a.region_index == assign(xy, rings).tolist()
    assert a.unassigned_count == 0
    assert {a.region_id_of(v) for v in range(columbus.node_count)} == {"39049"}


def quadrants(graph):
    xy = graph.node_coordinates()
    lo, hi = xy.min(axis=0) - 1e-6, xy.max(axis=0) + 1e-6
    mid = (lo + hi) / 2
    cells = []
    for i, (a0, a1) in enumerate([(lo[0], mid[0]), (mid[0], hi[0])]):
        for j, (o0, o1) in enumerate([(lo[1], mid[1]), (mid[1], hi[1])]):
            cells.append(region(f"q{i}{j}", [(a0, o0), (a0, o1), (a1, o1), (a1, o0)]))
    return cells


def test_columbus_quadrant_borders(columbus):
    cells = quadrants(columbus)
    a = t.assign_nodes_to_regions(columbus, cells)
    xy = columbus.node_coordinates()
    assert a.region_index == assign(xy, [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]).tolist()
    boundary, summaries, unassigned = borders(columbus, a.region_index)
    assert t.boundary_nodes(columbus, a) == boundary
    res = t.summarize_border_edges(columbus, a)
    assert (res.total_border_edges, res.connected_pairs, res.unassigned_edges) == \
        (sum(s[0] for s in summaries.values()), len(summaries), unassigned)
    assert res.connected_pairs >= 3
