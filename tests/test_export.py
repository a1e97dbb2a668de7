"""GeoJSON and JSON Lines export: exact text for hand-made results, json round trips for real ones."""
import json
import math

import numpy as np
import pytest

import _tarvik as t
from shared_data import data_path, requires

hook = pytest.importorskip("_tarvik_testing")

INF = math.inf
ENTRIES = [(0, 1, 150.0, 1.25), (1, 2, INF, INF)]
COORDS3 = [(52.5, 13.25), (52.6, 13.4), (52.75, 13.5)]


@pytest.mark.parametrize(
    "n, coords, path, primary, entries, text",
    [
        (1, [], [], None, [],
         '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"path_length":0},"type":"Feature"}'),
        # The infinite ratio wins the scan; its ratio is not finite, so no bottleneck_ratio.
        (2, [(52.5, 13.25), (52.75, 13.5)], [0, 7, 1], 120.0, ENTRIES,
         '{"geometry":{"coordinates":[[13.25,52.5],[13.5,52.75]],"type":"LineString"},"properties":'
         '{"bottleneck_source":1,"bottleneck_target":2,"path_length":3,"primary_distance":120.0},"type":"Feature"}'),
        # No route: nothing from the result, even with entries.
        (3, COORDS3, [0, 1], INF, ENTRIES,
         '{"geometry":{"coordinates":[[13.25,52.5],[13.4,52.6]],"type":"LineString"},"properties":'
         '{"path_length":2},"type":"Feature"}'),
        (3, [], [0, 1, 2], 3.25, [],
         '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"path_length":3,"primary_distance":3.25},'
         '"type":"Feature"}'),
        # Equal largest ratios: the earlier entry; NaN never replaces.
        (3, [], [0, 1, 2], 2.0, [(0, 1, 3.0, 1.5), (1, 2, 3.0, 1.5), (2, 3, math.nan, math.nan)],
         '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"bottleneck_ratio":1.5,'
         '"bottleneck_source":0,"bottleneck_target":1,"path_length":3,"primary_distance":2.0},"type":"Feature"}'),
        # A NaN first entry stays the candidate: nothing is strictly greater than NaN.
        (3, [], [0, 1, 2], 2.0, [(0, 1, math.nan, math.nan), (1, 2, 3.0, 1.5)],
         '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"bottleneck_source":0,'
         '"bottleneck_target":1,"path_length":3,"primary_distance":2.0},"type":"Feature"}'),
    ],
)
def test_route_feature_text(n, coords, path, primary, entries, text):
    assert hook.route_geojson(n, coords, path, primary, entries) == text


@pytest.mark.parametrize(
    "value, text",
    [(100.0, "100.0"), (3.25, "3.25"), (0.000125, "0.000125"), (0.001, "0.001"), (1e15, "1e+15"),
     (1.5e16, "1.5e+16"), (1e-05, "1e-05"), (2.5e-07, "2.5e-07"), (-0.0, "-0.0"), (0.0, "0.0"),
     (0.1, "0.1"), (123456789012345.0, "123456789012345.0"), (math.nan, "null"), (-INF, "null")],
)
def test_number_form(value, text, tmp_path):
    f = tmp_path / "n.jsonl"
    hook.write_jsonl([(value, [0], [])], [], str(f))
    line = f.read_text()
    assert line == f'{{"path_length":1,"primary_distance":{text},"source":0,"target":0}}\n'
    back = json.loads(line)["primary_distance"]
    assert back is None if text == "null" else (back == value and math.copysign(1, back) == math.copysign(1, value))


def test_write_geojson_indented(tmp_path):
    f = tmp_path / "route.geojson"
    hook.write_route_geojson([], str(f))
    assert f.read_bytes() == (
        b'{\n  "geometry": {\n    "coordinates": [],\n    "type": "LineString"\n  },\n'
        b'  "properties": {\n    "path_length": 0\n  },\n  "type": "Feature"\n}\n')
    bad = str(tmp_path / "missing" / "route.geojson")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: " + bad + "$"):
        hook.write_route_geojson([], bad)


def test_writers_report_a_full_disk():
    with pytest.raises(RuntimeError, match="Failed to write file: /dev/full"):
        hook.write_route_geojson([], "/dev/full")
    with pytest.raises(RuntimeError, match="Failed to write file: /dev/full"):
        hook.write_jsonl([(1.0, [0], [])] * 5000, [], "/dev/full")


def test_jsonl_records(tmp_path):
    f = tmp_path / "out.jsonl"
    results = [
        (120.0, [0, 1, 2], ENTRIES),
        (INF, [], []),
        (7.5, [3, 4], []),
        (20.0, [0, 1], [(0, 1, 30.0, 1.5)]),
    ]
    hook.write_jsonl(results, [(0, 2)], str(f))
    assert f.read_text().split("\n") == [
        '{"bottleneck_ratio":null,"bottleneck_source":1,"bottleneck_target":2,"path_length":3,'
        '"primary_distance":120.0,"replacement_distance":null,"source":0,"target":2}',
        '{"path_length":0,"primary_distance":null,"source":0,"target":0}',
        '{"path_length":2,"primary_distance":7.5,"source":0,"target":0}',
        '{"bottleneck_ratio":1.5,"bottleneck_source":0,"bottleneck_target":1,"path_length":2,'
        '"primary_distance":20.0,"replacement_distance":30.0,"source":0,"target":0}',
        "",
    ]


@pytest.fixture
def detour_graph():
    r"""0 -60-> 1 -60-> 2, and a way round the first street: 0 -45-> 3 -45-> 1.

        0 ---60---> 1 ---60---> 2
         \         ^
          45      45
           v      /
             3 --
    """
    s = np.array([0, 0, 1, 3], dtype=np.uint32)
    d = np.array([1, 3, 2, 1], dtype=np.uint32)
    w = np.array([60.0, 45.0, 60.0, 45.0])
    coords = np.array([[41.0, -8.0], [41.1, -8.1], [41.2, -8.2], [40.9, -8.05]])
    return t.Graph.from_coo(4, s, d, w, coords)


def test_python_writers_on_real_results(detour_graph, tmp_path):
    g = detour_graph
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    f = t.route_fragility(ch, idx, g, 0, 2)
    assert f.primary_path == [0, 1, 2]
    doc = json.loads(t.route_to_geojson(g, f.primary_path, f))
    assert doc["geometry"]["coordinates"] == [[-8.0, 41.0], [-8.1, 41.1], [-8.2, 41.2]]
    assert doc["properties"] == {"path_length": 3, "primary_distance": 120.0,
                                 "bottleneck_source": 1, "bottleneck_target": 2}
    assert t.route_to_geojson(g, [], None) == t.route_to_geojson(g, [])

    pairs = [(0, 2), (2, 0), (0, 1)]
    out = tmp_path / "batch.jsonl"
    results = t.batch_fragility(ch, idx, g, pairs)
    t.write_fragility_jsonl(results, pairs + [(9, 9)], str(out))
    records = [json.loads(line) for line in out.read_text().splitlines()]
    assert [(r["source"], r["target"]) for r in records] == pairs
    assert records[0]["replacement_distance"] is None and records[0]["bottleneck_ratio"] is None
    assert records[1] == {"path_length": 0, "primary_distance": None, "source": 2, "target": 0}
    assert records[2]["primary_distance"] == 60.0 and records[2]["replacement_distance"] == 90.0
    assert records[2]["bottleneck_ratio"] == 1.5

    t.write_fragility_jsonl([], [], str(out))
    assert out.read_bytes() == b""
    bad = str(tmp_path / "nope" / "x.jsonl")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: " + bad + "$"):
        t.write_fragility_jsonl(results, pairs, bad)
    with pytest.raises(TypeError):
        t.write_fragility_jsonl("abc", pairs, str(out))
    with pytest.raises(TypeError):
        t.route_to_geojson(g, [2**32])


def test_location_collection_text():
    text = hook.location_geojson(0.25, 0.5, 0.125, 1.0, 0.0, 120, 300, 30, 40.0, -105.25)
    assert text == (
        '{"features":[{"geometry":{"coordinates":[-105.25,40.0],"type":"Point"},"properties":{"auc_normalized":0.5,'
        '"baseline_isolation_risk":0.125,"directional_asymmetry":0.0,"directional_coverage":1.0,'
        '"isolation_risk":0.25,"reachable_nodes":120,"sp_edges_removed":30,"sp_edges_total":300,"type":"center"},'
        '"type":"Feature"}],"type":"FeatureCollection"}')
    nan = hook.location_geojson(0.25, 0.5, 0.125, 1.0, math.nan, 1, 2, 1, 0.0, 0.0)
    assert '"directional_asymmetry":null' in nan


def test_location_collection_of_a_real_analysis():
    g = t.make_grid_graph(5, 5)
    s, d, w = g.to_coo()
    lat_lon = np.array([[40.0 + (i // 5) * 0.001, -105.0 + (i % 5) * 0.001] for i in range(25)])
    g = t.Graph.from_coo(25, s, d, w, lat_lon)
    cfg = t.LocationFragilityConfig()
    cfg.center = t.Coord(40.002, -104.998)
    cfg.radius_meters = 5000.0
    r = t.location_fragility(g, t.build_ch(g), cfg)
    doc = json.loads(t.location_fragility_to_geojson(r, t.Coord(40.0, -105.25)))
    assert doc["type"] == "FeatureCollection" and len(doc["features"]) == 1
    feature = doc["features"][0]
    assert feature["geometry"] == {"type": "Point", "coordinates": [-105.25, 40.0]}
    props = feature["properties"]
    assert props["type"] == "center"
    for key in ("isolation_risk", "auc_normalized", "baseline_isolation_risk", "directional_coverage",
                "directional_asymmetry", "reachable_nodes", "sp_edges_total", "sp_edges_removed"):
        assert props[key] == pytest.approx(getattr(r, key)), key
    assert props["reachable_nodes"] == 25
    with pytest.raises(TypeError):
        t.location_fragility_to_geojson(None, t.Coord(0.0, 0.0))


MONACO = data_path("osm", "monaco-2012.osm.pbf")


@requires(MONACO)
def test_real_routes_round_trip(tmp_path):
    g = t.load_osm_graph(MONACO, t.SpeedProfile.car())
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    rng = np.random.default_rng(3)
    pairs = [tuple(int(x) for x in p) for p in rng.integers(0, g.node_count, (200, 2))]
    results = t.batch_fragility(ch, idx, g, pairs)
    out = tmp_path / "monaco.jsonl"
    t.write_fragility_jsonl(results, pairs, str(out))
    lines = out.read_text().splitlines()
    assert len(lines) == len(results)
    lat_lon = g.node_coordinates()
    for line, (s, d), r in zip(lines, pairs, results):
        rec = json.loads(line)
        assert (rec["source"], rec["target"], rec["path_length"]) == (s, d, len(r.primary_path))
        if math.isinf(r.primary_distance):
            assert rec["primary_distance"] is None
            continue
        assert rec["primary_distance"] == r.primary_distance
        feature = json.loads(t.route_to_geojson(g, r.primary_path, r))
        coords = feature["geometry"]["coordinates"]
        assert coords == [[lat_lon[v][1], lat_lon[v][0]] for v in r.primary_path]
        if r.edge_fragilities:
            b = r.edge_fragilities[[e.fragility_ratio for e in r.edge_fragilities].index(
                max(e.fragility_ratio for e in r.edge_fragilities))]
            assert (rec["bottleneck_source"], rec["bottleneck_target"]) == (b.source, b.target)
            assert (feature["properties"]["bottleneck_source"], feature["properties"]["bottleneck_target"]) == (
                b.source, b.target)
