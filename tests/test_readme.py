"""The README's quick start runs as written, through the demonstration that runs it: on a generated
town always, and on a real extract when one is present. The Conventions' statements about arguments
taken as given, damaged files, region assignments and the county index's betweenness hold."""
import math
import os
import pathlib
import re
import struct
import sys
import threading

import numpy as np
import pytest

import _tarvik as t
from shared_data import data_path, requires

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import demo  # noqa: E402

MONACO = data_path("osm", "monaco-2012.osm.pbf")


@pytest.mark.parametrize("extract, nodes", [
    ("town", 1606),
    pytest.param(MONACO, 3050, marks=requires(MONACO)),
])
def test_quick_start_runs_as_written(extract, nodes, tmp_path, capsys):
    if extract == "town":
        extract = tmp_path / "town.osm"
        demo.write_town(extract)
    scope = demo.run_quick_start(extract, tmp_path)
    out = capsys.readouterr().out
    # The story an analyst reads: the route with its bottleneck, the share of edges without a detour
    # and the worst detour that exists; no infinite figure anywhere.
    assert "bottleneck: edge" in out and "edges with no detour:" in out and "worst detour: edge" in out
    assert not re.search(r"\binf\b", out)
    assert len(out.splitlines()) == len(set(out.splitlines()))
    # The reloaded files are the ones the block saved, and they describe the same network.
    assert (tmp_path / "region.trvk").exists() and (tmp_path / "region.tach").exists()
    assert scope["g"].node_count == nodes and scope["ch"].num_nodes == nodes
    assert scope["r"].distance > 0 and len(scope["f"].edge_fragilities) == len(scope["r"].path) - 1


# --- Conventions: arguments taken as given ------------------------------------------------------
# Each row runs one argument the README lists as not refused and checks what the README says it does,
# against the same call with an ordinary argument or against a count made here.

NAN, INF = math.nan, math.inf


def coord_graph(rows, cols, lat0=42.5, step=0.001):
    """A two-way grid of unit arcs with a (lat, lon) per node."""
    src, dst, coords = [], [], []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            coords.append((lat0 + r * step, 1.5 + c * step))
            for v in ([u + 1] if c + 1 < cols else []) + ([u + cols] if r + 1 < rows else []):
                src += [u, v]
                dst += [v, u]
    return t.Graph.from_coo(rows * cols, np.array(src, dtype=np.uint32), np.array(dst, dtype=np.uint32),
                            np.ones(len(src)), np.array(coords, dtype=float))


def ring_polygon(lat0, lat1, lon0, lon1):
    p = t.Polygon()
    p.vertices = [t.Coord(lat0, lon0), t.Coord(lat0, lon1), t.Coord(lat1, lon1), t.Coord(lat1, lon0)]
    return p


@pytest.fixture(scope="module")
def town():
    g = coord_graph(6, 6)
    ch = t.build_ch(g)
    return g, ch, t.ShortcutIndex(ch)


def location(town, **fields):
    g, ch, _ = town
    c = t.LocationFragilityConfig()
    c.center = t.Coord(42.5025, 1.5025)
    c.radius_meters = 250.0
    for k, v in fields.items():
        setattr(c, k, v)
    r = t.location_fragility(g, ch, c)
    return r.subgraph_nodes, r.sp_edges_total, r.sp_edges_removed, r.isolation_risk


def negative_radius(town):
    assert location(town, radius_meters=-250.0) == location(town)
    assert location(town)[0] > 0 and location(town, radius_meters=0.0)[0] == 0


def removal_fraction(town):
    nodes, total, removed, _ = location(town, removal_fraction=5.0)
    assert total > 1 and removed == total
    assert location(town, removal_fraction=1.0) == location(town, removal_fraction=5.0)
    assert location(town, removal_fraction=-1.0)[2] == total
    assert location(town, removal_fraction=-0.5 / total)[2] == 1


def cascade(town, alpha, triggers=None):
    c = t.CascadeFragilityConfig()
    c.alpha = alpha
    if triggers is not None:
        c.trigger_edges = triggers
    r = t.cascade_fragility(town[0], c)
    return r.cascade_size, r.trigger_size, r.iterations


def cascade_alpha(town):
    g = town[0]
    loaded = int(np.count_nonzero(np.asarray(t.edge_betweenness(g).edge_scores) > 0))
    assert cascade(town, NAN) == cascade(town, INF) == (1, 1, 0)
    size, _, rounds = cascade(town, -0.1)
    assert rounds == 1 and size > g.edge_count // 2
    assert cascade(town, -1.0) == cascade(town, -3.0) == (loaded, 1, 1)
    assert cascade(town, -1.0, [(0, 35)]) == (loaded, 0, 1)  # no trigger found, every loaded edge fails
    assert [p.cascade_fraction for p in t.cascade_vs_alpha(g, t.CascadeFragilityConfig(), [NAN, -1.0])] == \
        [1 / g.edge_count, loaded / g.edge_count]


def hazard_probabilities(town):
    g = town[0]
    zone = ring_polygon(42.4995, 42.5025, 1.4995, 1.5025)  # the 3 x 3 corner: 24 arcs inside
    inside = t.hazard_edge_probabilities(g, [(zone, 1.0)], 0.0) == 1.0
    assert inside.sum() == 24
    for p, baseline, want_in, want_out in [(1.5, 0.1, 1.5, 0.1), (INF, 0.1, INF, 0.1), (-0.3, 0.1, 0.1, 0.1),
                                           (NAN, 0.1, 0.1, 0.1), (0.5, -0.3, 0.5, -0.3), (0.5, 2.0, 2.0, 2.0)]:
        got = t.hazard_edge_probabilities(g, [(zone, p)], baseline)
        assert (set(got[inside]), set(got[~inside])) == ({want_in}, {want_out}), (p, baseline)
    assert np.isnan(t.hazard_edge_probabilities(g, [(zone, 0.5)], NAN)).all()


def stochastic(town, probabilities, **fields):
    g, ch, idx = town
    c = t.StochasticFragilityConfig()
    c.monte_carlo_runs = 8
    for k, v in fields.items():
        setattr(c, k, v)
    r = t.stochastic_fragility(g, ch, idx, probabilities, c)
    return r.probe_pairs, list(r.edge_failure_frequency), r.mean_disconnected_fraction, list(r.run_values)


def stochastic_probabilities(town):
    m = town[0].edge_count
    assert stochastic(town, [1.7] * m)[1:3] == ([1.0] * m, 1.0) == stochastic(town, [1.0] * m)[1:3]
    assert stochastic(town, [-3.0] * m)[1:3] == stochastic(town, [NAN] * m)[1:3] == ([0.0] * m, 0.0)
    seq = t.failure_sequence_from_probabilities([0.5, 1.5, -0.2, NAN, 0.1, INF], -1, 0, 1, True)
    assert [x if x == x else None for x in seq.tolist()] == [3.0, 2.0, None, None, 4.0, 1.0]


def stochastic_od_pairs(town):
    m, target = town[0].edge_count, t.StochasticTarget.INTER_REGION
    p = [0.2] * m
    assert stochastic(town, p, target=target, od_pairs=[(0, 35), (0, 99), (99, 1), (5, 5)]) == \
        stochastic(town, p, target=target, od_pairs=[(0, 35)])
    assert stochastic(town, p, target=target, od_pairs=[(0, 99)])[0] == 0
    centre = t.StochasticTarget.LOCATION_ISOLATION
    assert stochastic(town, p, target=centre, center=99) == stochastic(town, p, target=centre, center=0)


def blocked_pairs(town):
    g, ch, idx = town

    def scenario(blocked):
        c = t.ScenarioConfig()
        c.baseline.boundary = ring_polygon(42.0, 43.0, 1.0, 2.0)
        c.baseline.od_sample_count = 20
        c.blocked_edges = blocked
        r = t.scenario_fragility(g, ch, idx, c)
        return r.edges_blocked, r.scenario.composite_index - r.baseline.composite_index

    assert scenario([(0, 35), (3, 17), (100, 200), (0, 35)]) == (4, 0.0)
    q = t.BlockedCHQuery(ch, idx, g)
    assert q.distance_blocking(0, 35, [(0, 35), (500, 600)]) == q.distance_blocking(0, 35, []) == 10.0
    assert cascade(town, 0.2, [(0, 35), (100, 200)]) == (0, 0, 0)
    rounds = t.edge_failure_round(g, [(0, 35), (0, 1), (999, 1000), (0, 6)]).tolist()
    src, dst, _ = g.to_coo()
    assert {(int(src[e]), int(dst[e])): r for e, r in enumerate(rounds) if r == r} == {(0, 1): 2.0, (0, 6): 4.0}


def thread_counts(town):
    seen = {}

    def cap(n):
        t.set_max_threads(n)
        seen[n] = t.max_threads()

    for n in (0, -5, 3, 10**6):  # in threads of their own: the cap belongs to the calling thread
        worker = threading.Thread(target=cap, args=(n,))
        worker.start()
        worker.join()
    assert seen[0] == seen[-5] == 1 and seen[3] == 3
    if "OMP_THREAD_LIMIT" not in os.environ:
        assert seen[10**6] == max(256, 8 * len(os.sched_getaffinity(0)))


def betweenness_options(town):
    g = town[0]

    def total(**fields):
        c = t.BetweennessConfig()
        for k, v in fields.items():
            setattr(c, k, v)
        r = t.edge_betweenness(g, c)
        return sum(r.edge_scores), r.sources_used

    whole = total()
    assert total(range_limit=-1.0) == total(range_limit=NAN) == whole != total(range_limit=2.0)
    assert total(sample_sources=36) == total(sample_sources=1000) == whole == (whole[0], 36)


def weights_as_given(town):
    src, dst = np.array([0, 1, 1, 2], dtype=np.uint32), np.array([1, 0, 2, 1], dtype=np.uint32)
    negative = t.Graph.from_coo(3, src, dst, np.array([1.0, 1.0, -1.0, -1.0]))
    for call in (lambda: t.dijkstra(negative, 0), lambda: t.dijkstra_pair(negative, 0, 2),
                 lambda: t.build_ch(negative), lambda: t.edge_betweenness(negative),
                 lambda: t.cascade_fragility(negative, t.CascadeFragilityConfig())):
        with pytest.raises(ValueError, match="negative edge weight"):
            call()
    ones = t.Graph.from_coo(3, src, dst, np.ones(4))
    assert t.algebraic_connectivity(negative) == t.algebraic_connectivity(ones)
    assert t.natural_connectivity(negative) == t.natural_connectivity(ones)
    a, b = t.bridge_edge_info(negative), t.bridge_edge_info(ones)
    assert (a.is_bridge.tolist(), a.cut_size.tolist()) == (b.is_bridge.tolist(), b.cut_size.tolist())
    # A NaN arc 1 -> 2 beside a longer way round through node 3: the searches go round.
    g = t.Graph.from_coo(4, np.array([0, 1, 1, 2, 0, 3, 3, 2], dtype=np.uint32),
                         np.array([1, 0, 2, 1, 3, 0, 2, 3], dtype=np.uint32), np.array([1, 1, NAN, NAN, 5, 5, 5, 5.0]))
    assert t.dijkstra(g, 0).distances[2] == t.CHQuery(t.build_ch(g)).distance(0, 2) == 10.0


def probes_beyond_exact_path(town):
    def ring(n):
        s = np.arange(n, dtype=np.uint32)
        d = (s + 1) % n
        return t.Graph.from_coo(n, np.concatenate([s, d]), np.concatenate([d, s]), np.ones(2 * n))

    none = t.KirchhoffConfig()
    none.num_probes = 0
    g = ring(64)  # exact: Kirchhoff index of a ring (n^3 - n) / 12, natural connectivity from its spectrum
    lam = 2 * np.cos(2 * np.pi * np.arange(64) / 64)
    assert t.kirchhoff_index(g, none) == pytest.approx((64**3 - 64) / 12, rel=1e-12)
    assert t.natural_connectivity(g, 0) == pytest.approx(math.log(np.exp(lam).mean()), rel=1e-12)
    g = ring(65)
    assert math.isnan(t.kirchhoff_index(g, none)) and math.isnan(t.natural_connectivity(g, 0))
    assert math.isfinite(t.kirchhoff_index(g)) and math.isfinite(t.natural_connectivity(g))


def county_weights(town):
    g, ch, idx = town

    def composite(scale):
        c = t.CountyFragilityConfig()
        c.boundary = ring_polygon(42.0, 43.0, 1.0, 2.0)
        c.od_sample_count = 10
        w = c.weights
        w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight = \
            (scale * x for x in (w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight))
        return t.county_fragility_index(g, ch, idx, c).composite_index

    assert composite(1.0) > 0 and composite(-1.0) == -composite(1.0)
    assert composite(3.0) == pytest.approx(3 * composite(1.0))


TAKEN_AS_GIVEN = [negative_radius, removal_fraction, cascade_alpha, hazard_probabilities,
                  stochastic_probabilities, stochastic_od_pairs, blocked_pairs, thread_counts,
                  betweenness_options, county_weights, weights_as_given, probes_beyond_exact_path]


@pytest.mark.parametrize("check", TAKEN_AS_GIVEN, ids=[f.__name__ for f in TAKEN_AS_GIVEN])
def test_arguments_taken_as_given_do_what_the_readme_says(town, check):
    check(town)


# --- Conventions: damaged files ------------------------------------------------------------------

@pytest.mark.parametrize("flip, weight", [(0x80, -1.0), (0x01, 1.0000000000000002)])
def test_changed_weight_in_a_graph_file_loads_unnoticed(tmp_path, flip, weight):
    g = t.make_grid_graph(3, 3)
    path = tmp_path / "g.trvk"
    g.save(str(path))
    data = bytearray(path.read_bytes())
    n, m = g.node_count, g.edge_count
    # magic, version, coordinate flag; then offsets, targets and weights, each after its 8-byte size
    first_weight = 12 + 8 + 4 * (n + 1) + 8 + 4 * m + 8
    assert struct.unpack_from("<d", data, first_weight)[0] == 1.0
    data[first_weight + (7 if flip == 0x80 else 0)] ^= flip
    path.write_bytes(bytes(data))
    s, d, w = t.Graph.load(str(path)).to_coo()
    s0, d0, w0 = g.to_coo()
    assert (s.tolist(), d.tolist(), w[1:].tolist()) == (s0.tolist(), d0.tolist(), w0[1:].tolist())
    assert w[0] == weight


@pytest.mark.parametrize("row, exc, weights", [
    (b"A,B,abc\n", ValueError, "from_csv: weight 'abc' on line 2 of {} is not a number"),
    (b"A,B,1e999\n", IndexError, "from_csv: weight '1e999' on line 2 of {} is out of the range of a double"),
    (b"A,B,12abc\n", None, [12.0]),
    (b"A,B,0x10\n", None, [16.0]),
    (b"A,B\nC,D,2\n", None, [2.0]),
])
def test_csv_weights_as_the_readme_says(tmp_path, row, exc, weights):
    path = tmp_path / "e.csv"
    path.write_bytes(b"source,target,weight\n" + row)
    if exc is None:
        assert t.Graph.from_csv(str(path)).to_coo()[2].tolist() == weights
        return
    with pytest.raises(exc) as e:
        t.Graph.from_csv(str(path))
    assert str(e.value) == "stod" and isinstance(e.value.__cause__, RuntimeError)
    assert str(e.value.__cause__) == weights.format(path)


# --- Conventions: region assignments and elevation tables -----------------------------------------

def region(rid, lat0, lat1, lon0, lon1):
    s = t.RegionSpec()
    s.region_id, s.label, s.boundary = rid, rid.lower(), ring_polygon(lat0, lat1, lon0, lon1)
    return s


@pytest.fixture(scope="module")
def halves():
    """A 4 x 4 grid cut into a west and an east half, its assignment, and another graph of 16 nodes."""
    g = coord_graph(4, 4)
    regions = [region("W", 42.0, 43.0, 1.0, 1.5015), region("E", 42.0, 43.0, 1.5015, 2.0)]
    a = t.assign_nodes_to_regions(g, regions)
    assert a.region_index == [0, 0, 1, 1] * 4
    return g, a, coord_graph(2, 8, lat0=50.0)


def test_assignment_and_elevation_of_another_graph_of_the_same_size_are_accepted(halves):
    g, a, other = halves
    assert len(t.boundary_nodes(g, a)) == 8
    assert sorted(t.boundary_nodes(other, a)) != sorted(t.boundary_nodes(g, a))  # read as this graph's
    border = t.summarize_border_edges(other, a)
    t.coarsen_graph(other, a, border)
    ch = t.build_ch(other)
    assert t.build_reduced_geography_graph(other, ch, a, border).valid()
    heights = t.elevation_from_array([float(300 * i) for i in range(16)])
    for graph in (g, other):
        d = t.classify_closure_risk(graph, heights)
        assert sum(d.tier_fraction(x) for x in t.ClosureRiskTier.__members__.values()) == pytest.approx(1.0)
    small = coord_graph(3, 3)
    with pytest.raises(ValueError, match=r"^boundary_nodes: assignment has 16 entries, graph has 9 nodes$"):
        t.boundary_nodes(small, a)
    with pytest.raises(ValueError, match=r"^classify_closure_risk: elevation table \(16 nodes\) does not match "
                                         r"graph \(9 nodes\)$"):
        t.classify_closure_risk(small, heights)


def test_assignment_read_back_has_no_boundaries(halves, tmp_path):
    g, a, _ = halves
    t.save_region_assignment(a, str(tmp_path / "a.reg"))
    back = t.load_region_assignment(str(tmp_path / "a.reg"))
    assert (back.region_index, back.region_node_counts) == (a.region_index, a.region_node_counts)
    assert [(r.region_id, r.label, r.boundary.vertices) for r in back.regions] == [("W", "w", []), ("E", "e", [])]
    ch = t.build_ch(g)
    border = t.summarize_border_edges(g, back)
    fresh = t.build_reduced_geography_graph(g, ch, a, border)
    assert sorted(fresh.central_of) == ["E", "W"]
    r = t.build_reduced_geography_graph(g, ch, back, border)
    # The border nodes (columns 1 and 2) and the arcs between them that cross from one half to the other.
    assert (r.valid(), r.central_of, any(r.is_central)) == (True, {}, False)
    assert sorted(r.reduced_to_original) == [1, 2, 5, 6, 9, 10, 13, 14] and r.graph.edge_count == 8
    config = t.ReducedGraphConfig()
    config.method = t.ReducedGraphConfig.Centrality.HIGHEST_DEGREE
    assert sorted(t.build_reduced_geography_graph(g, ch, back, border, config).central_of) == ["E", "W"]
    config.method = t.ReducedGraphConfig.Centrality.PROVIDED
    config.precomputed_centrals = [4, 7]
    r = t.build_reduced_geography_graph(g, ch, back, border, config)
    assert {k: r.reduced_to_original[v] for k, v in r.central_of.items()} == {"W": 4, "E": 7}


# --- Conventions: the county index's betweenness ---------------------------------------------------

def test_county_betweenness_samples_leave_the_composite_alone(town):
    g, ch, idx = town
    results = {}
    for samples in (0, 5, 100):
        c = t.CountyFragilityConfig()
        c.boundary = ring_polygon(42.0, 43.0, 1.0, 2.0)
        c.od_sample_count = 30
        c.betweenness_samples = samples
        results[samples] = t.county_fragility_index(g, ch, idx, c)
    exact, sampled = results[0].betweenness, results[5].betweenness
    assert (exact.sources_used, sampled.sources_used, results[100].betweenness.sources_used) == (36, 5, 36)
    assert list(exact.edge_scores) == list(t.edge_betweenness(g).edge_scores)
    assert list(sampled.edge_scores) != list(exact.edge_scores)
    assert results[0].composite_index == results[5].composite_index == results[100].composite_index
