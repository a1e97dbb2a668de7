"""Edge tag tables of loaded road graphs, and the capacity and confidence estimates built on them."""
import pytest

import _tarvik as t
import _tarvik_testing as h
from osm_oracle import CAR, osm_xml

#   1 ---- 2        every way below is one two-way segment between these two nodes,
#   so each way gives two edges (forward, then reverse) in CSR order by source node
NODES = [(1, "45.0000000", "7.0000000"), (2, "45.0000000", "7.0010000")]


def load_ways(tmp_path, way_tags, **kw):
    """One way per tag list, each over nodes 1-2; returns (graph, metadata)."""
    ways = [(10 + i, [1, 2], tags) for i, tags in enumerate(way_tags)]
    p = tmp_path / "m.osm"
    p.write_text(osm_xml(NODES, ways), encoding="utf-8")
    return t.load_osm_graph_with_metadata(str(p), **kw)


def per_way(values, graph):
    """Values of the forward edge of each way: node 1's edges are the forward ones, in way order."""
    src = graph.to_coo()[0]
    first = src[0]
    return [v for v, s in zip(values, src) if s == first]


# --- EdgeMetadata ---------------------------------------------------------------------------------

def test_keys_sorted_and_columns_aligned(tmp_path):
    g, md = load_ways(tmp_path, [
        [("highway", "residential"), ("tunnel", "yes"), ("name", "A"), ("ref", "R1"), ("oneway", "no")],
        [("highway", "primary"), ("surface", "asphalt"), ("bridge", "yes"), ("maxspeed", "50"), ("lanes", "2")],
        [("highway", "service"), ("name", "B"), ("name", "B2"), ("highway", "motorway"), ("foot", "no")],
    ])
    assert md.keys == ["bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel"]
    assert repr(md) == ("EdgeMetadata(keys=['bridge', 'highway', 'lanes', 'maxspeed', 'name', 'ref', "
                        "'surface', 'tunnel'])")
    assert all(len(md.get(k)) == g.edge_count == 6 for k in md.keys)
    assert per_way(md.get("highway"), g) == ["residential", "primary", "service"]  # first highway tag only
    assert per_way(md["name"], g) == ["A", "", "B"]                               # first occurrence
    assert per_way(md.get("lanes"), g) == ["", "2", ""]
    # forward and reverse edge of a way carry the same values
    src, dst, _ = g.to_coo()
    for k in md.keys:
        col = md.get(k)
        fwd = [col[i] for i in range(6) if src[i] == src[0]]
        rev = [col[i] for i in range(6) if src[i] != src[0]]
        assert fwd == rev


def test_lookup_methods_and_copies(tmp_path):
    g, md = load_ways(tmp_path, [[("highway", "residential"), ("name", "A")]])
    assert repr(md) == "EdgeMetadata(keys=['highway', 'name'])"
    assert md.get("surface") == [] and md.get("oneway") == []
    with pytest.raises(KeyError) as e:
        md["surface"]
    assert e.value.args == ("surface",)
    assert md.has("name") and "name" in md and not md.has("Name") and "surface" not in md
    keys, col = md.keys, md.get("name")
    keys.append("x")
    col[0] = "changed"
    assert md.keys == ["highway", "name"] and md.get("name") == ["A", "A"]
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.EdgeMetadata()
    with pytest.raises(AttributeError):
        md.keys = []


def test_empty_value_keeps_its_key(tmp_path):
    g, md = load_ways(tmp_path, [[("highway", "residential"), ("name", "")]])
    assert md.keys == ["highway", "name"] and md["name"] == ["", ""]


def test_repr_prints_keys_raw(tmp_path):
    # keys are fixed by the loader; the repr of a real table with the three common keys
    g, md = load_ways(tmp_path, [[("highway", "primary"), ("lanes", "2"), ("name", "Rue de l'Église")]])
    assert repr(md) == "EdgeMetadata(keys=['highway', 'lanes', 'name'])"
    assert md["name"][0] == "Rue de l'Église"


# --- SpeedProfile, OSMConfig, binding surface ---------------------------------------------------------

def test_speed_profile_and_config_records():
    assert t.SpeedProfile.car() == CAR
    d = t.SpeedProfile.car()
    d["motorway"] = 1.0
    assert t.SpeedProfile.car()["motorway"] == 110.0
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.SpeedProfile()
    c = t.OSMConfig()
    assert (c.pbf_path, c.speed_profile, c.bidirectional) == ("", {}, True)
    c.speed_profile = {"residential": 30.0}
    c.speed_profile["service"] = 5.0  # a copy: the record is unchanged
    c.pbf_path, c.bidirectional = "a.osm.pbf", False
    assert (c.pbf_path, c.speed_profile, c.bidirectional) == ("a.osm.pbf", {"residential": 30.0}, False)
    with pytest.raises(AttributeError):
        c.other = 1


def test_loader_signatures_and_docstrings():
    assert t.load_osm_graph.__doc__.splitlines()[0].startswith("load_osm_graph(pbf_path: str, speed_profile: dict")
    assert "Load a road network from an OSM .pbf file" in t.load_osm_graph.__doc__
    doc = t.load_osm_graph_with_metadata.__doc__
    assert "bidirectional: bool = True" in doc
    assert doc.rstrip().endswith("Load an OSM .pbf, returning (Graph, EdgeMetadata). The metadata preserves per-edge "
                                 "OSM tags (highway, lanes, maxspeed, name, surface, bridge, tunnel, ref) in CSR edge "
                                 "order, aligned with Graph.to_coo().")
    with pytest.raises(TypeError):
        t.load_osm_graph("x.osm")  # speed_profile is required


# --- capacity ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls,lanes,want", [
    ("motorway", None, 4400.0),
    ("residential", "2", 1600.0), ("residential", "2.5", 2000.0), ("residential", "2;3", 1600.0),
    ("residential", " 3", 2400.0), ("residential", "+2", 1600.0),
    ("primary", "0", 3400.0), ("primary", "100", 3400.0), ("primary", "-1", 3400.0), ("primary", "x", 3400.0),
    ("primary", "99", 99 * 1700.0), ("primary", "", 3400.0), ("primary", "1e400", 3400.0),
    ("primary", "inf", 3400.0), ("primary", "nan", 3400.0), ("primary", "0x2", 3400.0),
    ("primary", "1e-310", 3400.0), ("primary", "4.9e-324", 3400.0),  # subnormal: an underflow
    ("track", "3", 600.0), ("Motorway", None, 600.0),
    ("service", "2", 800.0), ("living_street", None, 300.0), ("trunk", None, 4000.0),
])
def test_capacity_under_hcm(tmp_path, cls, lanes, want):
    tags = [("highway", cls)] + ([("lanes", lanes)] if lanes is not None else [])
    g, md = load_ways(tmp_path, [tags], speed_profile={cls: 30.0})
    m = g.edge_count  # motorways are one-way
    assert t.estimate_capacity(md) == [want] * m
    assert t.estimate_capacity(md, t.CapacityConfig.hcm()) == [want] * m
    assert t.estimate_capacity(metadata=md, config=t.CapacityConfig()) == [600.0] * m


def test_capacity_config_record():
    c = t.CapacityConfig()
    assert (c.per_lane_capacity, c.default_lanes, c.fallback_capacity) == ({}, {}, 600.0)
    hcm = t.CapacityConfig.hcm()
    assert hcm.per_lane_capacity == {
        "motorway": 2200, "motorway_link": 1800, "trunk": 2000, "trunk_link": 1600, "primary": 1700,
        "primary_link": 1400, "secondary": 1400, "secondary_link": 1200, "tertiary": 1100, "tertiary_link": 1000,
        "residential": 800, "unclassified": 800, "service": 400, "living_street": 300}
    assert hcm.default_lanes == {k: (2.0 if k in ("motorway", "trunk", "primary") else 1.0)
                                 for k in hcm.per_lane_capacity}
    d = hcm.per_lane_capacity
    d["motorway"] = 1.0
    assert hcm.per_lane_capacity["motorway"] == 2200.0
    assert t.CapacityConfig.per_lane_capacity.__doc__ == "PCE/hour/lane by OSM highway class (overridable / sweepable)."
    assert t.CapacityConfig.default_lanes.__doc__ == (
        "Assumed lane count by highway class when the `lanes` tag is absent.")
    assert t.CapacityConfig.fallback_capacity.__doc__ == "Capacity for unmapped highway classes."
    with pytest.raises(TypeError):
        t.estimate_capacity(None)


def test_capacity_with_custom_tables(tmp_path):
    g, md = load_ways(tmp_path, [[("highway", "track")], [("highway", "track"), ("lanes", "3")],
                                 [("highway", "path")]], speed_profile={"track": 20.0, "path": 5.0})
    c = t.CapacityConfig()
    c.per_lane_capacity = {"track": 150.0}   # no default lanes for track: one lane
    c.fallback_capacity = 42.0
    assert per_way(t.estimate_capacity(md, c), g) == [150.0, 450.0, 42.0]
    c.default_lanes = {"track": 1.5}
    assert per_way(t.estimate_capacity(md, c), g) == [225.0, 450.0, 42.0]


def test_capacity_of_tables_without_highway_column():
    assert h.capacity_from_columns([], [], t.CapacityConfig.hcm()) == []
    assert h.capacity_from_columns(["lanes"], [["2", "3"]], t.CapacityConfig.hcm()) == []
    # a lanes column shorter than the highway column: missing entries take the default lanes
    assert h.capacity_from_columns(["highway", "lanes"], [["primary", "primary", "bogus"], ["3"]],
                                   t.CapacityConfig.hcm()) == [5100.0, 3400.0, 600.0]


def test_capacity_metadata_of_empty_graph(tmp_path):
    g, md = load_ways(tmp_path, [[("highway", "residential")]], speed_profile={})
    assert t.estimate_capacity(md) == []


# --- confidence ----------------------------------------------------------------------------------------

ALL3 = [("surface", "asphalt"), ("lanes", "2"), ("maxspeed", "50")]


@pytest.mark.parametrize("tags,want", [
    ([("highway", "residential")], 0.2),
    ([("highway", "residential"), ("name", "A")], 0.4),
    ([("highway", "residential"), ("name", "A")] + ALL3, 0.75),
    ([("highway", "secondary"), ("name", "A")] + ALL3, 1.0),
    ([("highway", "tertiary"), ("name", "A")] + ALL3, 0.75),
    ([("highway", "primary")] + ALL3, 0.7999999999999999),
    ([("highway", "motorway_link")], 0.45),
    ([("highway", "trunk"), ("name", "A"), ("surface", "x")], 0.65 + 0.15),
    ([("highway", "track"), ("name", "A"), ("lanes", "1")], 0.4 + 0.1),
    ([("highway", "residential"), ("name", ""), ("surface", "")], 0.2),
])
def test_confidence_scores(tmp_path, tags, want):
    cls = tags[0][1]
    g, md = load_ways(tmp_path, [tags], speed_profile={cls: 30.0})
    c = t.estimate_osm_confidence(g, md)
    assert c.scores == [want] * g.edge_count
    assert c.weight_multiplier(0) == 2.0 - want
    assert c.weight_multiplier(g.edge_count) == 1.0 and c.weight_multiplier(2**32 - 1) == 1.0


def test_confidence_sums_follow_the_stated_order():
    # computed in Python in the same order, not restated constants
    assert h.confidence_from_columns(1, ["highway", "lanes", "maxspeed", "surface"],
                                     [["primary"], ["2"], ["50"], ["x"]]) == [0.45 + 0.15 + 0.1 + 0.1]
    assert h.confidence_from_columns(1, ["highway", "maxspeed", "name"],
                                     [["service"], ["50"], ["A"]]) == [0.4 + 0.1]


def test_confidence_with_short_or_missing_columns(tmp_path):
    # columns shorter than the edge count: the missing entries count as absent tags
    assert h.confidence_from_columns(4, ["highway", "name"], [["primary", "primary"], ["A"]]) == [
        0.65, 0.45, 0.2, 0.2]
    assert h.confidence_from_columns(3, [], []) == [0.2, 0.2, 0.2]
    assert h.confidence_from_columns(0, ["highway"], [["primary"]]) == []
    # from Python: a metadata without keys against a graph with edges
    big, _ = load_ways(tmp_path, [[("highway", "primary")]])
    _, empty_md = load_ways(tmp_path, [[("highway", "primary")]], speed_profile={})
    assert t.estimate_osm_confidence(big, empty_md).scores == [0.2, 0.2]
    assert t.estimate_osm_confidence(graph=t.Graph([0], [], []), metadata=empty_md).scores == []


def test_confidence_record_and_array_wrapper():
    c = t.confidence_from_array([0.5, 1.5])
    assert c.scores == [0.5, 1.5] and c.weight_multiplier(1) == 0.5 and c.weight_multiplier(0) == 1.5
    assert t.confidence_from_array(values=(0.8, 0.0)).weight_multiplier(0) == pytest.approx(1.2)
    assert t.confidence_from_array([0.0]).weight_multiplier(0) == 2.0
    s = c.scores
    s.append(9.0)
    assert c.scores == [0.5, 1.5]
    for bad in (-1, 2**32):
        with pytest.raises(TypeError):
            c.weight_multiplier(bad)
    with pytest.raises(TypeError):
        c.weight_multiplier(1.0)
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.EdgeConfidence()
    with pytest.raises(AttributeError):
        c.scores = []
    assert t.estimate_osm_confidence.__doc__.rstrip().endswith("Estimate per-edge confidence from OSM metadata heuristics")
    assert t.confidence_from_array.__doc__.rstrip().endswith("Create EdgeConfidence from a flat array")
    with pytest.raises(TypeError):
        t.estimate_osm_confidence(None, None)


@pytest.mark.parametrize("text,want", [
    ("2", 2.0), ("2.5", 2.5), ("2;3", 2.0), ("  4 lanes", 4.0), ("\t1e1", 10.0), ("+3", 3.0), ("-1", -1.0),
    (".5", 0.5), ("0x10", 0.0), ("x", None), ("", None), ("+-2", None), ("1e400", None), ("+", None),
])
def test_lane_count_reading(text, want):
    assert h.lane_count(text) == want
