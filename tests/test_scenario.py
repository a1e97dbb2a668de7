"""Scenario fragility against its oracles: the engine called directly with the closed edges as its
removed list (the test hook), edges_in_polygon for footprints, and networkx bridges for the count."""
import gc
import math
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
from bridge_oracle import bridge_keys
from lock_probe import assert_holds, assert_releases
from shared_data import data_path, requires
from test_county import BOX, INF, composite_of_terms, graph, polygon, replay_fragility, reported_percentiles


def box(lat0, lat1, lon0, lon1):
    return [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0)]


def two_way(edges):
    return [a for u, v, w in edges for a in ((u, v, w), (v, u, w))]


# Two two-way squares joined by the two-way bridge 1 = 4 (coordinates as (lat, lon)):
#
#   lat 1   0 --- 1 ===== 4 --- 5
#           |     |       |     |
#   lat 0   3 --- 2       7 --- 6
#         lon 0   1       3     4
BARBELL_COORDS = [(1, 0), (1, 1), (0, 1), (0, 0), (1, 3), (1, 4), (0, 4), (0, 3)]
BARBELL_EDGES = [(0, 1, 2.0), (1, 2, 1.0), (2, 3, 2.0), (3, 0, 1.0), (1, 4, 3.0),
                 (4, 5, 1.0), (5, 6, 2.0), (6, 7, 1.0), (7, 4, 2.0)]
BRIDGE_RING = box(0.5, 1.5, 0.5, 3.5)   # holds nodes 1 and 4 only
ROAD_01_RING = box(0.5, 1.5, -0.5, 1.5)  # holds nodes 0 and 1 only
LEFT_RING = box(-0.5, 1.5, -0.5, 1.5)    # the left square


@pytest.fixture(scope="module")
def barbell():
    g = graph(8, two_way(BARBELL_EDGES), BARBELL_COORDS)
    ch = t.build_ch(g)
    return g, ch, t.ShortcutIndex(ch)


def scenario_config(blocked=(), footprint=None, ring=BOX, od=200, seed=42):
    cfg = t.ScenarioConfig()
    cfg.baseline.boundary = polygon(ring)
    cfg.baseline.od_sample_count = od
    cfg.baseline.seed = seed
    cfg.blocked_edges = list(blocked)
    if footprint is not None:
        cfg.hazard_footprint = polygon(footprint)
    return cfg


def ratios(result):
    return [[e.fragility_ratio for e in r.edge_fragilities] for r in result.sampled_fragilities]


def check_against_engine(g, ch, idx, cfg, closed):
    """The result equals two direct engine runs; returns it."""
    r = t.scenario_fragility(g, ch, idx, cfg)
    base = t.county_fragility_index(g, ch, idx, cfg.baseline)
    scen = th.county_fragility_native(g, ch, idx, cfg.baseline, closed)
    assert r.baseline.composite_index == base.composite_index
    assert r.scenario.composite_index == scen.composite_index
    assert ratios(r.baseline) == ratios(base) and ratios(r.scenario) == ratios(scen)
    assert r.delta_composite == scen.composite_index - base.composite_index
    expected = r.delta_composite / base.composite_index if base.composite_index > 0 else 0.0
    assert r.relative_change == expected
    keys = bridge_keys(g)
    assert r.edges_blocked == len(closed)
    assert r.bridges_blocked == sum((u, v) in keys for u, v in closed) // 2
    return r


@pytest.mark.parametrize("blocked, footprint, closed, edges, bridges", [
    ([], None, [], 0, 0),
    ([], BRIDGE_RING, [(1, 4), (4, 1)], 2, 1),  # footprint around the bridge: both directions close
    ([(1, 4)], None, [(1, 4)], 1, 0),  # one direction of a bridge alone counts nothing
    ([(4, 1), (1, 4)], None, [(4, 1), (1, 4)], 2, 1),
    ([(1, 4), (1, 4)], None, [(1, 4), (1, 4)], 2, 1),  # a pair listed twice counts twice
    ([(1, 4), (4, 1), (1, 4)], None, [(1, 4), (4, 1), (1, 4)], 3, 1),  # odd counts round down
    ([(0, 1)], BRIDGE_RING, [(0, 1)], 1, 0),  # an explicit list wins over the footprint
    ([], ROAD_01_RING, [(0, 1), (1, 0)], 2, 0),  # a road on a cycle: a detour, no bridge
    ([(0, 2), (99, 100)], None, [(0, 2), (99, 100)], 2, 0),  # no edge / no node: passed on, counted
])
def test_closed_edges_and_counts(barbell, blocked, footprint, closed, edges, bridges):
    g, ch, idx = barbell
    if footprint is not None and not blocked:
        assert t.edges_in_polygon(g, polygon(footprint)) == closed
    r = check_against_engine(g, ch, idx, scenario_config(blocked, footprint), closed)
    assert (r.edges_blocked, r.bridges_blocked) == (edges, bridges)
    if not closed:
        assert (r.delta_composite, r.relative_change) == (0.0, 0.0)


def test_a_detour_and_a_cut_bridge_raise_the_index(barbell):
    g, ch, idx = barbell
    detour = t.scenario_fragility(g, ch, idx, scenario_config([(0, 1), (1, 0)]))
    assert detour.delta_composite > 0.0 and detour.relative_change > 0.0
    # Pairs cut apart by the bridge keep their infinite ratio in the fragility term, so the
    # composite rises although every other pair keeps ratio 1.
    cut = t.scenario_fragility(g, ch, idx, scenario_config([(1, 4), (4, 1)]))
    assert cut.delta_composite > 0.0 and cut.relative_change > 0.0
    assert not any(math.isinf(x) for row in ratios(cut.baseline) for x in row)
    assert any(math.isinf(x) for row in ratios(cut.scenario) for x in row)


def check_fragility_replay(r, weights):
    """Both runs' percentiles and F replayed from their own sample records, their composites from
    the four weights; returns the scenario's sorted sample values, percentiles and F."""
    for run in (r.baseline, r.scenario):
        p, F = replay_fragility(run)
        assert reported_percentiles(run) == p
        assert run.composite_index == composite_of_terms(run, weights, F)
    values = sorted(max(row) for row in ratios(r.scenario) if row)
    return values, *replay_fragility(r.scenario)


@pytest.mark.parametrize("footprint, cuts", [(BRIDGE_RING, True), (ROAD_01_RING, False)])
def test_cut_trips_count_in_the_fragility_term(barbell, footprint, cuts):
    """The footprint on the bridge cuts every pair across it; the one on road 0 = 1 only forces
    detours, and then every figure follows the rule without cut trips: F = 1 - 1 / (mean + 1)."""
    g, ch, idx = barbell
    cfg = scenario_config([], footprint)
    r = t.scenario_fragility(g, ch, idx, cfg)
    values, p, F = check_fragility_replay(r, cfg.baseline.weights)
    across = sum((a < 4) != (b < 4) for a, b in (s.primary_path for s in r.scenario.sampled_fragilities))
    n = len(values)
    assert n == len(r.scenario.sampled_fragilities)  # every pair of the barbell has a route
    d = sum(map(math.isinf, values))
    assert d == (across if cuts else 0) and 0 < across < n
    assert r.delta_composite > 0.0
    if cuts:
        assert F == (n - d) / n * (1.0 - 1.0 / (sum(values[:n - d]) / (n - d) + 1.0)) + d / n
        assert p[-1] == INF
    else:
        assert F == 1.0 - 1.0 / (sum(values) / n + 1.0)
        assert p == [values[25 * n // 100], values[n // 2], values[75 * n // 100], values[9 * n // 10],
                     values[99 * n // 100]]


def test_closures_outside_the_area_change_nothing(barbell):
    g, ch, idx = barbell
    cfg = scenario_config([(4, 5), (5, 4), (1, 4), (4, 1)], ring=LEFT_RING)
    r = check_against_engine(g, ch, idx, cfg, cfg.blocked_edges)
    assert r.scenario.composite_index == r.baseline.composite_index
    assert (r.edges_blocked, r.bridges_blocked, r.delta_composite) == (4, 1, 0.0)


@pytest.mark.parametrize("weights, relative", [
    ((0.0, 0.0, 0.0, 1.0), "ratio"),
    ((0.0, 0.0, 0.0, -1.0), 0.0),  # negative baseline composite
    ((0.0, 0.0, 0.0, math.nan), 0.0),  # NaN baseline composite
    ((0.0, 0.0, -0.5, 1.0), 0.0),  # baseline composite exactly 0 (no entry points, every ratio 1)
])
def test_relative_change_only_over_a_positive_baseline(barbell, weights, relative):
    g, ch, idx = barbell
    cfg = scenario_config([(0, 1), (1, 0)])
    w = cfg.baseline.weights
    w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight = weights
    r = t.scenario_fragility(g, ch, idx, cfg)
    if relative == "ratio":
        assert r.relative_change == r.delta_composite / r.baseline.composite_index != 0.0
    else:
        assert r.relative_change == relative
        assert math.isnan(r.delta_composite) or r.delta_composite != 0.0
        assert not r.baseline.composite_index > 0.0


def random_roads(seed, n=40):
    """A random tree of two-way roads with some cycle-closing roads, one-way arcs and parallel arcs."""
    rng = np.random.default_rng(seed)
    arcs = []
    for v in range(1, n):
        u = int(rng.integers(0, v))
        w = float(rng.integers(1, 9))
        kind = rng.random()
        arcs += [(u, v, w), (v, u, w)] if kind < 0.7 else [(u, v, w), (u, v, w + 1)] if kind < 0.85 else [(u, v, w)]
    for _ in range(n // 4):
        a, b = (int(x) for x in rng.integers(0, n, 2))
        if a != b:
            arcs += [(a, b, 3.0), (b, a, 3.0)]
    coords = [(float(rng.uniform(0, 10)), float(rng.uniform(0, 10))) for _ in range(n)]
    return graph(n, arcs, coords), arcs


@pytest.mark.parametrize("seed", range(5))
def test_random_graphs_against_networkx_bridges(seed):
    g, arcs = random_roads(seed)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    rng = np.random.default_rng(100 + seed)
    keys = sorted(bridge_keys(g))
    assert keys
    # Some bridges closed both ways, some one way, plus random arcs (repeats possible).
    closed = [keys[int(i)] for i in rng.integers(0, len(keys), 6)]
    closed += [(v, u) for u, v in closed[:3]]
    closed += [(a, b) for a, b, _ in (arcs[int(i)] for i in rng.integers(0, len(arcs), 8))]
    check_against_engine(g, ch, idx, scenario_config(closed, ring=box(2, 8, 2, 8), seed=seed), closed)
    footprint = box(1, 6, 1, 9)
    check_against_engine(g, ch, idx, scenario_config([], footprint, ring=box(0, 7, 0, 7)),
                         t.edges_in_polygon(g, polygon(footprint)))


def test_hidden_engine_options_reach_both_runs(barbell):
    g, ch, idx = barbell
    plain = scenario_config()
    # Removed edges the given options already hold serve the baseline run only; skip_spectral both.
    hidden = th.county_config_with_hidden(plain.baseline, [(1, 2), (2, 1)], True)
    cfg = scenario_config([(0, 1)])
    cfg.baseline = hidden
    assert th.county_config_hidden(cfg.baseline) == ([(1, 2), (2, 1)], True)
    r = t.scenario_fragility(g, ch, idx, cfg)
    base = th.county_fragility_native(g, ch, idx, plain.baseline, [(1, 2), (2, 1)], skip_spectral=True)
    scen = th.county_fragility_native(g, ch, idx, plain.baseline, [(0, 1)], skip_spectral=True)
    assert (r.baseline.composite_index, r.scenario.composite_index) == (base.composite_index, scen.composite_index)
    assert r.baseline.algebraic_connectivity == 0.0
    assert th.county_config_hidden(cfg.baseline) == ([(1, 2), (2, 1)], True)  # the caller's options stay


def test_records():
    cfg = t.ScenarioConfig()
    assert cfg.blocked_edges == [] and cfg.hazard_footprint.vertices == []
    default = t.CountyFragilityConfig()
    b = cfg.baseline
    assert (b.od_sample_count, b.seed, b.betweenness_samples) == (default.od_sample_count, 42, 0)
    b.seed = 7  # a view: writes through
    assert cfg.baseline.seed == 7
    other = t.CountyFragilityConfig()
    other.seed = 11
    cfg.baseline = other  # assignment copies
    other.seed = 12
    assert (cfg.baseline.seed, b.seed) == (11, 11)
    cfg.blocked_edges = [(1, 2), (3, 4)]
    got = cfg.blocked_edges
    got.append((5, 6))  # a new list on every read
    assert cfg.blocked_edges == [(1, 2), (3, 4)]
    fp = cfg.hazard_footprint
    fp.vertices = [t.Coord(0, 0), t.Coord(0, 1), t.Coord(1, 1)]
    assert len(cfg.hazard_footprint.vertices) == 3
    del cfg
    gc.collect()
    assert b.seed == 11 and len(fp.vertices) == 3  # views keep the config alive
    with pytest.raises(TypeError):
        t.ScenarioResult()
    assert t.scenario_fragility.__doc__.splitlines()[-1] == "Compare baseline vs scenario fragility with blocked edges"
    assert "scenario_fragility(graph: _tarvik.Graph, ch: _tarvik.CH, shortcut_index: _tarvik.ShortcutIndex, " \
           "config: _tarvik.ScenarioConfig) -> _tarvik.ScenarioResult" in t.scenario_fragility.__doc__


def test_result_views_keep_the_result_alive(barbell):
    g, ch, idx = barbell
    r = t.scenario_fragility(g, ch, idx, scenario_config([(1, 4), (4, 1)]))
    expected = r.scenario.composite_index
    scen = r.scenario
    del r
    gc.collect()
    assert scen.composite_index == expected and len(scen.sampled_fragilities) > 0


@pytest.mark.parametrize("fn, config", [
    ("scenario_fragility", t.ScenarioConfig),
    ("ensemble_fragility", t.EnsembleConfig),
    ("weight_sensitivity", t.WeightSensitivityConfig),
])
def test_hierarchy_of_another_graph_is_refused(barbell, fn, config):
    g, ch, idx = barbell
    small = graph(3, two_way([(0, 1, 1.0), (1, 2, 1.0)]), [(0, 0), (0, 1), (0, 2)])
    small_ch = t.build_ch(small)
    with pytest.raises(ValueError, match=rf"^{fn}: hierarchy \(3 nodes\) does not match graph \(8 nodes\)$"):
        getattr(t, fn)(g, small_ch, t.ShortcutIndex(small_ch), config())
    with pytest.raises(ValueError, match=rf"^{fn}: shortcut index was built over another hierarchy$"):
        getattr(t, fn)(g, ch, t.ShortcutIndex(t.build_ch(g)), config())
    with pytest.raises(TypeError):
        getattr(t, fn)(g, ch, idx, None)


def grid_roads(side):
    """A two-way side x side grid with unit spacing in degrees and uneven weights."""
    arcs, coords = [], [(float(i // side), float(i % side)) for i in range(side * side)]
    for i in range(side * side):
        if i % side + 1 < side:
            arcs += two_way([(i, i + 1, 1.0 + (i * 7) % 5)])
        if i + side < side * side:
            arcs += two_way([(i, i + side, 1.0 + (i * 3) % 4)])
    return graph(side * side, arcs, coords)


@pytest.mark.parametrize("fn, config, releases", [
    ("scenario_fragility", t.ScenarioConfig, True),
    ("ensemble_fragility", t.EnsembleConfig, False),
    ("weight_sensitivity", t.WeightSensitivityConfig, False),
])
def test_interpreter_lock(fn, config, releases):
    g = grid_roads(30)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    cfg = config()
    area = cfg.baseline if releases else cfg.base_config
    area.boundary = polygon(BOX)
    if fn == "ensemble_fragility":
        cfg.num_runs = 2
    if fn == "weight_sensitivity":
        cfg.grid_points = 2
    # While a call keeps the lock no other Python thread runs; one that lets it go lets them.
    (assert_releases if releases else assert_holds)(lambda: getattr(t, fn)(g, ch, idx, cfg))


ANDORRA = data_path("osm", "andorra-2025-01-19.osm.pbf")


@requires(ANDORRA)
def test_flood_footprint_on_andorra():
    g, _ = t.load_osm_graph_with_metadata(ANDORRA)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    flood = box(42.500, 42.515, 1.505, 1.540)  # the valley road through Andorra la Vella
    closed = t.edges_in_polygon(g, polygon(flood))
    assert len(closed) > 10
    cfg = scenario_config([], flood, ring=box(42.49, 42.52, 1.49, 1.55), od=100)
    cfg.baseline.betweenness_samples = 50
    r = check_against_engine(g, ch, idx, cfg, closed)
    assert r.scenario.subgraph_nodes == r.baseline.subgraph_nodes > 100


@requires(ANDORRA)
def test_footprint_that_cuts_trips_on_andorra():
    """A footprint over the south-west corner of an area closes thousands of edges and strands a
    good share of the sampled trips: each counts in the index rather than dropping out of it."""
    g = t.load_osm_graph(ANDORRA, t.SpeedProfile.car())
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    cfg = scenario_config([], box(42.50, 42.52, 1.51, 1.54), ring=box(42.50, 42.58, 1.53, 1.66), od=100)
    cfg.baseline.betweenness_samples = 50  # only the intact-area terms, the same in both runs, depend on it
    r = t.scenario_fragility(g, ch, idx, cfg)
    assert r.edges_blocked > 1000
    values, p, F = check_fragility_replay(r, cfg.baseline.weights)
    cut = sum(map(math.isinf, values))
    assert 0.1 * len(values) < cut < len(values)
    assert p[3:] == [INF, INF] and F > 0.5
    assert r.delta_composite > 0.0
    assert r.delta_composite == r.scenario.composite_index - r.baseline.composite_index
