"""Closure risk: the Part's worked cases, a table-driven Python re-implementation on random graphs,
elevations and labels, the enum protocol, and a real closure-risk map when the shared data exists."""
import math
import os
import pickle

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
from shared_data import data_path, requires

T = t.ClosureRiskTier
NAN = float("nan")
RANKS = {"motorway": 0, "motorway_link": 0, "trunk": 1, "trunk_link": 1, "primary": 2, "primary_link": 2,
         "secondary": 3, "secondary_link": 3, "tertiary": 4, "tertiary_link": 4, "residential": 5,
         "unclassified": 5, "service": 6, "living_street": 6}
DATA = data_path()


def oracle(sources, targets, elev, labels, ranks, thresholds):
    """Tier per edge (ints), written from the rule tables."""
    moderate, high, severe = thresholds
    out = []
    for i, (u, v) in enumerate(zip(sources, targets)):
        a = elev[u] if u < len(elev) else NAN
        b = elev[v] if v < len(elev) else NAN
        x = NAN if (u >= len(elev) or v >= len(elev)) else (b if math.isnan(a) else a if math.isnan(b) else max(a, b))
        label = labels[i] if i < len(labels) else ""
        r = ranks.get(label) if label else None
        if r is None:
            rules = [(math.isnan(x), 1), (x >= severe, 3), (x >= high, 2), (x >= moderate, 1)]
        else:
            rules = [(math.isnan(x), 1 if r > 4 else 0), (x >= severe and r > 3, 3), (x >= high and r > 2, 2),
                     (x >= moderate, 1)]
        out.append(next((tier for hit, tier in rules if hit), 0))
    return out


def two_nodes(u_elev, v_elev=NAN):
    """One edge 0 -> 1 and its elevation table."""
    g = t.Graph([0, 1, 1], [1], [1.0])
    return g, t.elevation_from_array([u_elev, v_elev])


@pytest.mark.parametrize("label,elev,want", [
    ("motorway", 2000.0, T.MODERATE),
    ("secondary", 2000.0, T.HIGH),
    ("tertiary", 1500.0, T.SEVERE),          # thresholds are inclusive
    ("tertiary", 1499.9, T.HIGH),
    ("primary", 899.9, T.LOW),
    ("primary", 900.0, T.MODERATE),
    ("residential", NAN, T.MODERATE),
    ("service", NAN, T.MODERATE),
    ("tertiary", NAN, T.LOW),
    ("motorway", NAN, T.LOW),
    ("", NAN, T.MODERATE),
    ("", 2000.0, T.SEVERE),
    ("footway", 2000.0, T.SEVERE),           # unknown label
    ("Motorway", 2000.0, T.SEVERE),          # exact match only
    ("motorway ", 2000.0, T.SEVERE),
    ("living_street", 1300.0, T.HIGH),
])
def test_default_table(label, elev, want):
    g, e = two_nodes(elev)
    tiers = t.classify_closure_risk(g, e, [label]).edge_tiers
    assert tiers == [want] and type(tiers[0]) is T
    explicit = t.classify_closure_risk(graph=g, elevation=e, edge_labels=[label], config=t.ClosureRiskConfig.defaults())
    assert explicit.edge_tiers == [want]


@pytest.mark.parametrize("elev,want", [(1600.0, T.SEVERE), (1300.0, T.HIGH), (1000.0, T.MODERATE),
                                       (500.0, T.LOW), (NAN, T.MODERATE)])
def test_plain_config_has_no_ranks(elev, want):
    g, e = two_nodes(elev)
    for labels in (["motorway"], ["residential"], []):
        assert t.classify_closure_risk(g, e, labels, t.ClosureRiskConfig()).edge_tiers == [want]


def test_config_records():
    plain, d = t.ClosureRiskConfig(), t.ClosureRiskConfig.defaults()
    for c in (plain, d):
        assert (c.moderate_elevation, c.high_elevation, c.severe_elevation) == (900.0, 1200.0, 1500.0)
        assert not hasattr(c, "road_ranks")
    plain.severe_elevation = 100.0
    assert plain.severe_elevation == 100.0 and t.ClosureRiskConfig().severe_elevation == 1500.0
    with pytest.raises(TypeError, match=r"_tarvik\.ClosureRiskData: No constructor defined!$"):
        t.ClosureRiskData()
    doc = t.classify_closure_risk.__doc__
    assert "edge_labels: list[str] = []" in doc and doc.endswith("Classify closure risk tier for every edge\n")
    assert t.seasonal_weight_multipliers.__doc__.endswith("Compute seasonal weight multipliers from closure risk tiers\n")


def test_changed_thresholds_and_nan_threshold():
    g, e = two_nodes(1000.0, 10.0)
    c = t.ClosureRiskConfig.defaults()
    c.severe_elevation = NAN                   # never matches
    c.high_elevation = 950.0
    assert t.classify_closure_risk(g, e, ["tertiary"], c).edge_tiers == [T.HIGH]
    # A changed config of the caller's own leaves the default argument as it was.
    assert t.classify_closure_risk(g, e, ["tertiary"]).edge_tiers == [T.MODERATE]


@pytest.mark.parametrize("seed", range(6))
def test_random_graphs_against_the_rule_tables(seed):
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(1, 40)), int(rng.integers(0, 300))
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    g = t.Graph.from_coo(n, src, dst, rng.random(m))
    s, d, _ = g.to_coo()
    elev = rng.choice([NAN, 0.0, 899.9, 900.0, 1199.0, 1200.0, 1500.0, 2500.0, -5.0], n).tolist()
    elev = [x if rng.random() < 0.5 else float(rng.uniform(0, 2500)) for x in elev]
    vocab = list(RANKS) + ["", "path", "Primary", "tertiary "]
    labels = rng.choice(vocab, int(rng.integers(0, m + 5))).tolist()  # shorter or longer than the edges
    e = t.elevation_from_array(elev)
    got = [int(x) for x in t.classify_closure_risk(g, e, labels).edge_tiers]
    assert got == oracle(s, d, elev, labels, RANKS, (900.0, 1200.0, 1500.0))
    c = t.ClosureRiskConfig()
    c.moderate_elevation, c.high_elevation, c.severe_elevation = sorted(rng.uniform(0, 2500, 3))[::int(rng.choice([1, -1]))]
    got = [int(x) for x in t.classify_closure_risk(g, e, labels, c).edge_tiers]
    assert got == oracle(s, d, elev, labels, {}, (c.moderate_elevation, c.high_elevation, c.severe_elevation))


def test_label_list_shorter_than_edges():
    g = t.Graph([0, 5, 5], [1] * 5, [1.0] * 5)
    e = t.elevation_from_array([2000.0, NAN])
    tiers = t.classify_closure_risk(g, e, ["motorway", "secondary", "tertiary"]).edge_tiers
    assert tiers == [T.MODERATE, T.HIGH, T.SEVERE, T.SEVERE, T.SEVERE]


def test_elevation_table_must_belong_to_the_graph():
    g = t.Graph([0, 1, 1], [1], [1.0])
    for table in ([], [1.0], [1.0, 2.0, 3.0]):
        with pytest.raises(ValueError) as err:
            t.classify_closure_risk(g, t.elevation_from_array(table))
        assert str(err.value) == (f"classify_closure_risk: elevation table ({len(table)} nodes) "
                                  "does not match graph (2 nodes)")
    for args in ((None, t.elevation_from_array([1.0, 2.0])), (g, None), (g, t.elevation_from_array([1.0, 2.0]), [], None)):
        with pytest.raises(TypeError):
            t.classify_closure_risk(*args)


def test_fractions_and_multipliers():
    g = t.Graph([0, 4, 4, 4, 4], [1, 2, 3, 3], [1.0] * 4)
    e = t.elevation_from_array([NAN, 500.0, 1300.0, 1600.0])
    r = t.classify_closure_risk(g, e, [], t.ClosureRiskConfig())
    assert r.edge_tiers == [T.LOW, T.HIGH, T.SEVERE, T.SEVERE]
    assert r.edge_tiers is not r.edge_tiers
    assert [r.tier_fraction(x) for x in (T.LOW, T.MODERATE, T.HIGH, T.SEVERE)] == [0.25, 0.0, 0.25, 0.5]
    assert r.tier_fraction(tier=T(200)) == 0.0
    assert t.seasonal_weight_multipliers(r) == [1.0, 1.5, 3.0, 3.0]
    assert t.seasonal_weight_multipliers(risk=r, tier1_multiplier=9.0, tier2_multiplier=2.0,
                                         tier3_multiplier=NAN)[:2] == [1.0, 2.0]
    one = t.classify_closure_risk(*two_nodes(1000.0), [], t.ClosureRiskConfig())
    assert one.edge_tiers == [T.MODERATE] and t.seasonal_weight_multipliers(one) == [1.0]
    assert t.seasonal_weight_multipliers(one, 4.0) == [4.0]
    empty = t.classify_closure_risk(t.Graph([0, 0], [], []), t.elevation_from_array([5000.0]))
    assert empty.edge_tiers == [] and t.seasonal_weight_multipliers(empty) == []
    assert all(empty.tier_fraction(x) == 0.0 for x in (T.LOW, T.SEVERE))


@pytest.mark.parametrize("tiers,path,want", [
    ([], [], 0), ([3, 1], [], 0), ([1, 0, 0, 0, 0, 0, 0, 0, 0, 0], [0, 99999], 1),
    ([0, 2, 3, 1], [0, 1, 3], 2), ([0, 2, 3, 1], [3, 2, 3], 3), ([2], [5, 2**32 - 1], 0),
])
def test_max_tier_on_path(tiers, path, want):
    assert th.max_tier_on_path(tiers, path) == want


def test_enum_protocol():
    assert [(x.name, int(x)) for x in T.__members__.values()] == [("LOW", 0), ("MODERATE", 1), ("HIGH", 2), ("SEVERE", 3)]
    assert repr(T.SEVERE) == "<ClosureRiskTier.SEVERE: 3>" and str(T.HIGH) == "ClosureRiskTier.HIGH"
    assert T(2) == T.HIGH and T.HIGH != 2 and T.HIGH.value == 2 and [0, 1, 2][T.HIGH] == 2
    assert pickle.loads(pickle.dumps(T.MODERATE)) == T.MODERATE
    assert T(255).name == "???" and not hasattr(t, "SEVERE")
    for bad in (256, -1):
        with pytest.raises(TypeError):
            T(bad)


@requires(os.path.join(DATA, "srtm", "N43E007.hgt"), os.path.join(DATA, "osm", "monaco-2012.osm.pbf"))
def test_real_closure_risk_map():
    g, md = t.load_osm_graph_with_metadata(os.path.join(DATA, "osm", "monaco-2012.osm.pbf"))
    e = t.load_srtm_elevation(g, os.path.join(DATA, "srtm"))
    elev = e.node_elevation
    assert len(elev) == g.node_count and sum(not math.isnan(x) for x in elev) > 0.99 * len(elev)
    labels = md["highway"]
    r = t.classify_closure_risk(g, e, labels)
    s, d, _ = g.to_coo()
    assert [int(x) for x in r.edge_tiers] == oracle(s, d, elev, labels, RANKS, (900.0, 1200.0, 1500.0))
    assert sum(r.tier_fraction(x) for x in T.__members__.values()) == pytest.approx(1.0)
