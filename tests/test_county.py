"""County fragility index, its records and analysis contexts, against independent oracles:
networkx bridges / betweenness / Dijkstra and numpy spectra on the extracted area, origin-destination
draws replayed with the Python MT19937-64, accessibility replayed from route_fragility."""
import gc
import json
import math
import random

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
import mt64
from test_metrics import undirected_laplacian
from area_fixtures import BOX, graph, polygon, prepared
from lock_probe import CHURN_ROUNDS, LockProbe
from shared_data import data_path, requires

INF = math.inf
INVALID = 4294967295
UNREACHABLE = th.unreachable()



def config(ring=BOX, **fields):
    c = t.CountyFragilityConfig()
    c.boundary = polygon(ring)
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def two_way_path(n, w=1.0):
    arcs = [(i, i + 1, w) for i in range(n - 1)] + [(i + 1, i, w) for i in range(n - 1)]
    return graph(n, arcs, [(0.0, float(i)) for i in range(n)])


# ---------------------------------------------------------------------------------------------
# records


def test_config_defaults_and_views():
    c = t.CountyFragilityConfig()
    assert c.boundary.vertices == []
    assert (c.betweenness_samples, c.od_sample_count, c.seed) == (0, 100, 42)
    w = c.weights
    assert (w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight) == (0.3, 0.25, 0.25, 0.2)
    w.fragility_weight = 0.9  # a view: writes through
    assert c.weights.fragility_weight == 0.9
    fresh = t.CountyFragilityWeights()
    fresh.bridge_weight = -2.0
    c.weights = fresh  # assignment copies; the earlier view shows the new values
    fresh.bridge_weight = 5.0
    assert (c.weights.bridge_weight, w.bridge_weight, w.fragility_weight) == (-2.0, -2.0, 0.2)
    b = c.boundary
    b.vertices = [t.Coord(0, 0), t.Coord(0, 1), t.Coord(1, 1)]
    assert len(c.boundary.vertices) == 3
    del c
    gc.collect()
    assert len(b.vertices) == 3 and w.bridge_weight == -2.0  # views keep the config alive
    a = t.AnalysisContextConfig()
    assert a.boundary.vertices == [] and a.simplify is True
    a.boundary.vertices = [t.Coord(0, 0)]
    assert len(a.boundary.vertices) == 1


@pytest.mark.parametrize("field", ["betweenness_samples", "od_sample_count"])
@pytest.mark.parametrize("value", [-1, 2**32])
def test_u32_fields_refuse_out_of_range(field, value):
    c = t.CountyFragilityConfig()
    with pytest.raises(TypeError):
        setattr(c, field, value)
    setattr(c, field, 2**32 - 1)
    assert getattr(c, field) == 2**32 - 1


@pytest.mark.parametrize("cls", ["CountyFragilityResult", "AnalysisContext"])
def test_result_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        getattr(t, cls)()


def test_function_surface():
    assert t.county_fragility_index.__doc__.splitlines()[-1] == "Compute county-level fragility index within polygon"
    assert t.build_analysis_context.__doc__.splitlines()[-1] == \
        "Build cached analysis context for repeated fragility computations"
    assert t.county_fragility_with_context.__doc__.splitlines()[-1] == \
        "County fragility using pre-built analysis context"
    assert "-> tarvik::BridgeResult" in t.CountyFragilityResult.bridges.fget.__doc__
    g, ch, idx = prepared(two_way_path(3))
    c = config()
    r = t.county_fragility_index(graph=g, ch=ch, shortcut_index=idx, config=c)
    ctx = t.build_analysis_context(graph=g, ch=ch, shortcut_index=idx, config=t.AnalysisContextConfig())
    t.county_fragility_with_context(graph=g, ch=ch, shortcut_index=idx, config=c, context=ctx)
    for fn, args in [(t.county_fragility_index, (g, ch, idx)),
                     (t.build_analysis_context, (g, ch, idx))]:
        with pytest.raises(TypeError):
            fn(*args)  # config is required
        with pytest.raises(TypeError):
            fn(*args, None)
    with pytest.raises(TypeError):
        t.county_fragility_with_context(g, ch, idx, c, None)
    # Views into the result: fresh lists, shared records, the result kept alive.
    a, b = r.sampled_fragilities, r.sampled_fragilities
    assert a is not b and len(a) == len(b) > 0
    bridges, betw = r.bridges, r.betweenness
    del r
    gc.collect()
    assert a[0].primary_distance == b[0].primary_distance
    assert bridges.bridges == [(0, 1), (1, 2)] and len(betw.edge_scores) == 4


# ---------------------------------------------------------------------------------------------
# the engine against oracles


def replay_pairs(n, count, seed):
    g = mt64.MT64(seed)
    pairs = []
    for _ in range(count):
        s = mt64.uniform_below(g, n)
        d = mt64.uniform_below(g, n)
        if s != d:
            pairs.append((s, d))
    return pairs


def geo_area_graph(seed, n=60):
    """Nodes on the unit square joined to near neighbours: most pairs two-way, some one-way, at most
    two arcs per pair (so the undirected simple view decides bridges)."""
    rng = random.Random(seed)
    coords = [(rng.random(), rng.random()) for _ in range(n)]
    arcs = []
    for u in range(n):
        near = sorted(range(n), key=lambda v: (coords[u][0] - coords[v][0]) ** 2 + (coords[u][1] - coords[v][1]) ** 2)
        # the nearest earlier node keeps the undirected view connected (unless a pair stays one-way)
        joined = near[1:rng.randint(1, 3)] + [v for v in near if v < u][:1]
        for v in joined:
            if not any({a[0], a[1]} == {u, v} for a in arcs):
                w = round(rng.uniform(0.5, 5.0), 3)
                arcs.append((u, v, w))
                if rng.random() < 0.8:
                    arcs.append((v, u, w if rng.random() < 0.7 else round(rng.uniform(0.5, 5.0), 3)))
    return graph(n, arcs, coords), coords, arcs


def oracle_result(g, ch, idx, c, removed=()):
    """Every component of the index recomputed independently on the extracted area."""
    sub = t.extract_subgraph(g, c.boundary)
    n2o = sub.new_to_original
    n = len(n2o)
    src, dst, w = sub.graph.to_coo()
    arcs = list(zip(src.tolist(), dst.tolist(), w.tolist()))
    und = nx.Graph()
    und.add_nodes_from(range(n))
    und.add_edges_from((u, v) for u, v, _ in arcs if u != v)
    bridges = sorted(tuple(sorted(e)) for e in nx.bridges(und))
    dg = nx.DiGraph()
    dg.add_nodes_from(range(n))
    for u, v, x in arcs:
        if not dg.has_edge(u, v) or dg[u][v]["weight"] > x:
            dg.add_edge(u, v, weight=x)
    betw = nx.edge_betweenness_centrality(dg, normalized=False, weight="weight")
    lam = np.linalg.eigvalsh(undirected_laplacian(n, arcs)) if n else np.zeros(0)
    fiedler = lam[1] if n >= 2 else 0.0
    kirchhoff = n * sum(1.0 / x for x in lam[1:] if x > 1e-10) if n >= 2 else 0.0

    # entry points and accessibility (small area: routes between entry points in pair order)
    fs, fd, _ = g.to_coo()
    inside = set(n2o)
    entries = []
    for i, o in enumerate(n2o):
        out = [int(d) for s_, d in zip(fs, fd) if s_ == o and int(d) not in inside]
        if out:
            entries.append((o, i, out))
    routes = []
    f = len(entries)
    P = f * (f - 1) // 2
    for a in range(f):
        for b in range(a + 1, f):
            if len(routes) >= min(P, 10):
                break
            r = t.route_fragility(ch, idx, g, entries[a][0], entries[b][0])
            if r.primary_distance <= 1.7976931348623157e308:
                routes.append(r)
    kept = [max(e.fragility_ratio for e in r.edge_fragilities) for r in routes]
    kept = [x for x in kept if math.isfinite(x)]
    A = 1.0 / (sum(kept) / len(kept) + 1.0) if f > 1 and kept else 0.0

    # origin-destination sample
    samples = []
    if c.od_sample_count and n >= 2:
        local = {o: i for i, o in enumerate(n2o)}
        blocked = {frozenset((local[u], local[v])) for u, v in removed if u in local and v in local}
        cut = nx.DiGraph()
        cut.add_nodes_from(range(n))
        cut.add_weighted_edges_from((u, v, d["weight"]) for u, v, d in dg.edges(data=True)
                                    if frozenset((u, v)) not in blocked)
        for s, d in replay_pairs(n, c.od_sample_count, c.seed):
            try:
                base = nx.dijkstra_path_length(dg, s, d)
            except nx.NetworkXNoPath:
                samples.append(None)
                continue
            try:
                cur = nx.dijkstra_path_length(cut, s, d)
            except nx.NetworkXNoPath:
                cur = INF
            samples.append((n2o[s], n2o[d], base, cur))
    values = sorted(x for x in (cur / base for (_, _, base, cur) in filter(None, samples)) if not math.isnan(x))
    return dict(n=n, m=len(arcs), arcs=arcs, bridges=bridges, betw=betw, fiedler=fiedler, kirchhoff=kirchhoff,
                entries=entries, routes=routes, A=A, samples=samples, values=values)


def percentiles(v):
    """The five percentiles and F of sorted sample values, a cut trip (inf) among them: with m finite
    values of mean x and d infinite ones, F = (m / n)(1 - 1 / (x + 1)) + d / n."""
    n = len(v)
    if not n:
        return [0.0] * 5, 0.5
    p = [v[25 * n // 100], v[n // 2], v[75 * n // 100], v[min(9 * n // 10, n - 1)], v[min(99 * n // 100, n - 1)]]
    finite = [x for x in v if math.isfinite(x)]
    m = len(finite)
    rerouted = 1.0 - 1.0 / (sum(finite) / m + 1.0) if m else 0.0
    return p, m / n * rerouted + (n - m) / n


def replay_fragility(r):
    """Percentiles and F replayed from a result's own sample records."""
    v = [max(e.fragility_ratio for e in s.edge_fragilities) for s in r.sampled_fragilities
         if s.primary_distance <= 1.7976931348623157e308 and s.edge_fragilities]
    return percentiles(sorted(x for x in v if not math.isnan(x)))


def reported_percentiles(r):
    return [r.fragility_p25, r.fragility_p50, r.fragility_p75, r.fragility_p90, r.fragility_p99]


def composite_of_terms(r, weights, F):
    """The composite from a result's bridge, connectivity and accessibility figures and F."""
    B = len(r.bridges.bridges) / (r.subgraph_edges // 2) if r.subgraph_edges > 3 else len(r.bridges.bridges)
    C = 1.0 / (r.algebraic_connectivity + 1.0) if r.algebraic_connectivity > 0.0 else 1.0
    I = 1.0 - th.county_details(r)[1]
    w = weights
    return ((B * w.bridge_weight + C * w.connectivity_weight) + I * w.accessibility_weight) + F * w.fragility_weight


def composite(o, c):
    B = len(o["bridges"]) / (o["m"] // 2) if o["m"] > 3 else len(o["bridges"])
    C = 1.0 / (o["fiedler"] + 1.0) if o["fiedler"] > 1e-9 else 1.0
    _, F = percentiles(o["values"])
    w = c.weights
    return ((B * w.bridge_weight + C * w.connectivity_weight) + (1 - o["A"]) * w.accessibility_weight) + \
        F * w.fragility_weight


def check_against_oracle(g, ch, idx, c, r, removed=()):
    o = oracle_result(g, ch, idx, c, removed)
    assert (r.subgraph_nodes, r.subgraph_edges) == (o["n"], o["m"])
    assert r.bridges.bridges == o["bridges"]
    index = {}
    for i, (u, v, x) in enumerate(o["arcs"]):
        index.setdefault((u, v), []).append((i, x))
    expected = np.zeros(o["m"])
    for (u, v), x in o["betw"].items():
        lightest = min(x_ for _, x_ in index[(u, v)])
        first = next(i for i, x_ in index[(u, v)] if x_ == lightest)
        expected[first] = x
    np.testing.assert_allclose(r.betweenness.edge_scores, expected, rtol=1e-9, atol=1e-9)
    assert r.algebraic_connectivity == pytest.approx(o["fiedler"], abs=1e-9)
    assert r.kirchhoff_index_value == pytest.approx(o["kirchhoff"], rel=1e-9)
    entries, A, routes = th.county_details(r)
    assert [tuple(e) for e in entries] == o["entries"] and r.entry_point_count == len(entries)
    assert A == pytest.approx(o["A"], rel=1e-12)
    assert [p for p, _, _ in routes] == [x.primary_path for x in o["routes"]]
    assert len(r.sampled_fragilities) == len(o["samples"])
    for rec, want in zip(r.sampled_fragilities, o["samples"]):
        if want is None:
            assert (rec.primary_distance, rec.primary_path, len(rec.edge_fragilities)) == (INF, [], 0)
            continue
        s, d, base, cur = want
        assert rec.primary_path == [s, d]
        assert rec.primary_distance == pytest.approx(base, rel=1e-12)
        (e,) = rec.edge_fragilities
        assert (e.source, e.target) == (s, d)
        assert e.replacement_distance == pytest.approx(cur, rel=1e-12)
        assert e.fragility_ratio == pytest.approx(cur / base, rel=1e-12)
    p, _ = percentiles(o["values"])
    got = [r.fragility_p25, r.fragility_p50, r.fragility_p75, r.fragility_p90, r.fragility_p99]
    assert got == pytest.approx(p, rel=1e-12)
    assert r.composite_index == pytest.approx(composite(o, c), rel=1e-9)


AREAS = [
    [(0.1, 0.1), (0.1, 0.7), (0.7, 0.7), (0.7, 0.1)],
    [(0.0, 0.0), (0.2, 0.9), (0.9, 0.6), (0.5, 0.1)],
    BOX,
]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("area", range(len(AREAS)))
def test_components_match_independent_oracles(seed, area):
    g, coords, arcs = geo_area_graph(seed)
    g, ch, idx = prepared(g)
    c = config(AREAS[area], seed=seed + 7, od_sample_count=60)
    r = t.county_fragility_index(g, ch, idx, c)
    check_against_oracle(g, ch, idx, c, r)
    # Removed edges change only the sample: in either direction, unknown pairs ignored.
    rng = random.Random(seed)
    removed = [(v, u) if rng.random() < 0.5 else (u, v) for u, v, _ in rng.sample(arcs, len(arcs) // 4)]
    removed += [(0, 10**6), (10**6, 10**6 + 1)]
    rr = th.county_fragility_native(g, ch, idx, c, removed)
    check_against_oracle(g, ch, idx, c, rr, removed)
    assert rr.bridges.bridges == r.bridges.bridges
    assert rr.betweenness.edge_scores == r.betweenness.edge_scores
    assert rr.algebraic_connectivity == r.algebraic_connectivity


def test_first_output_of_the_reference_engine():
    assert mt64.MT64(5489)() == 14514284786278117030


def test_known_small_areas():
    g, ch, idx = prepared(two_way_path(3))
    r = t.county_fragility_index(g, ch, idx, config())
    assert r.composite_index == pytest.approx(0.775)
    assert r.bridges.bridges == [(0, 1), (1, 2)]
    assert len(r.sampled_fragilities) == len([p for p in replay_pairs(3, 100, 42)]) == 76
    assert all(len(s.edge_fragilities) == 1 and s.edge_fragilities[0].fragility_ratio == 1.0
               for s in r.sampled_fragilities)
    assert [r.fragility_p25, r.fragility_p50, r.fragility_p75, r.fragility_p90, r.fragility_p99] == [1.0] * 5
    one = config([(-1.0, -1.0), (-1.0, 0.5), (0.5, 0.5), (0.5, -1.0)])
    assert t.county_fragility_index(g, ch, idx, one).composite_index == pytest.approx(0.6)
    two = t.county_fragility_index(g, ch, idx, config([(-1.0, -1.0), (-1.0, 1.5), (0.5, 1.5), (0.5, -1.0)]))
    assert (two.subgraph_edges, two.composite_index) == (2, pytest.approx(0.3 + 0.25 / 3 + 0.25 + 0.1))


@pytest.mark.parametrize("ring", [[], [(0.0, 0.0), (0.0, 1.0)], [(50.0, 50.0), (50.0, 51.0), (51.0, 51.0)]])
def test_empty_area_gives_the_all_zero_result(ring):
    g, ch, idx = prepared(two_way_path(3))
    r = t.county_fragility_index(g, ch, idx, config(ring))
    assert r.composite_index == 0.0
    assert (r.subgraph_nodes, r.subgraph_edges, r.entry_point_count) == (0, 0, 0)
    assert r.bridges.bridges == [] and r.betweenness.edge_scores == [] and r.sampled_fragilities == []
    assert [r.fragility_p25, r.fragility_p99, r.algebraic_connectivity, r.kirchhoff_index_value] == [0.0] * 4


def test_options_change_only_their_terms():
    g, ch, idx = prepared(two_way_path(6))
    c = config(od_sample_count=0)
    r = t.county_fragility_index(g, ch, idx, c)
    assert r.sampled_fragilities == [] and r.fragility_p50 == 0.0
    lam = np.linalg.eigvalsh(undirected_laplacian(6, [(i, i + 1, 1) for i in range(5)]))[1]
    # B = 5 / (10 // 2), I = 1, F = 0.5 with no sample
    assert r.composite_index == pytest.approx(0.3 + 0.25 / (lam + 1) + 0.25 + 0.1)
    skipped = th.county_fragility_native(g, ch, idx, c, [], skip_spectral=True)
    assert (skipped.algebraic_connectivity, skipped.kirchhoff_index_value) == (0.0, 0.0)
    assert skipped.composite_index == pytest.approx(0.3 + 0.25 + 0.25 + 0.1)
    c.weights.bridge_weight, c.weights.fragility_weight = -1.0, 3.0  # used as given
    assert t.county_fragility_index(g, ch, idx, c).composite_index == pytest.approx(
        -1.0 + 0.25 / (lam + 1) + 0.25 + 1.5)


def test_cutting_the_only_connection_strands_pairs():
    g, ch, idx = prepared(two_way_path(6))
    c = config(seed=3)
    r = th.county_fragility_native(g, ch, idx, c, [(3, 2)])
    cut = 0
    for s in r.sampled_fragilities:
        a, b = s.primary_path
        (e,) = s.edge_fragilities
        crosses = (a <= 2) != (b <= 2)
        assert (e.replacement_distance == INF) == crosses
        assert (e.fragility_ratio == INF) == crosses
        cut += crosses
    # Stranded pairs stay in the sample: they sort last and each adds a full 1 to F, while every
    # other pair keeps ratio 1 (which alone gives 0.5).
    n = len(r.sampled_fragilities)
    assert 0 < cut < n
    v = [1.0] * (n - cut) + [INF] * cut
    p = [v[25 * n // 100], v[n // 2], v[75 * n // 100], v[min(9 * n // 10, n - 1)], v[min(99 * n // 100, n - 1)]]
    assert reported_percentiles(r) == p and INF in p
    F = (n - cut) / n * 0.5 + cut / n
    assert replay_fragility(r) == (p, F)
    assert r.composite_index == composite_of_terms(r, c.weights, F)
    intact = t.county_fragility_index(g, ch, idx, c)
    assert intact.sampled_fragilities[0].primary_path == r.sampled_fragilities[0].primary_path
    assert r.composite_index - intact.composite_index == pytest.approx(0.2 * (F - 0.5), rel=1e-12)


@pytest.mark.parametrize("removed", [[], [(2, 1)], [(1, 0)], [(0, 1), (2, 1), (2, 3)]])
def test_cut_pairs_count_and_zero_length_pairs_drop(removed):
    r"""Two-way path 0 =0= 1 =1= 2 =1= 3, the road 0 = 1 of length 0. A pair the removed roads
    separate counts with ratio inf (every pair when every road goes: F = 1); the pair 0, 1 kept
    joined has ratio 0 / 0 and is left out of the sample values."""
    arcs = [(0, 1, 0.0), (1, 2, 1.0), (2, 3, 1.0)]
    g, ch, idx = prepared(graph(4, arcs + [(v, u, w) for u, v, w in arcs], [(0.0, float(i)) for i in range(4)]))
    c = config(seed=5, od_sample_count=40)
    r = th.county_fragility_native(g, ch, idx, c, removed)
    at = [0.0, 0.0, 1.0, 2.0]
    gone = {min(u, v) for u, v in removed}  # road i joins i and i + 1
    values = []
    for s in r.sampled_fragilities:
        a, b = s.primary_path
        joined = not any(min(a, b) <= i < max(a, b) for i in gone)
        want = INF if not joined else 1.0 if at[a] != at[b] else math.nan
        got = s.edge_fragilities[0].fragility_ratio
        assert got == want or math.isnan(got) and math.isnan(want)
        if not math.isnan(want):
            values.append(want)
    # some pair 0, 1 was drawn: left out while joined, counted once cut
    assert (len(values) < len(r.sampled_fragilities)) == (0 not in gone)
    p, F = percentiles(sorted(values))
    assert reported_percentiles(r) == p
    assert r.composite_index == composite_of_terms(r, c.weights, F)
    if len(gone) == 3:
        assert (p, F) == ([INF] * 5, 1.0)
    if not removed:
        assert (p, F) == ([1.0] * 5, 0.5)


def test_accessibility_of_a_small_area_from_routes():
    r"""Area {0..4}; entry points 0 and 4 leave to outside node 5 (which closes a ring), so the
    route 0 -> 4 inside has replacements through 5.

        0 - 1 - 2 - 3 - 4
         \_______5______/
    """
    arcs = []
    for u, v, w in [(0, 1, 1), (1, 2, 1), (2, 3, 1), (3, 4, 1), (0, 5, 3), (5, 4, 3)]:
        arcs += [(u, v, float(w)), (v, u, float(w))]
    coords = [(0.0, float(i)) for i in range(5)] + [(50.0, 2.0)]
    g, ch, idx = prepared(graph(6, arcs, coords))
    c = config([(-1.0, -1.0), (-1.0, 10.0), (1.0, 10.0), (1.0, -1.0)], od_sample_count=20)
    r = t.county_fragility_index(g, ch, idx, c)
    entries, A, routes = th.county_details(r)
    assert entries == [(0, 0, [5]), (4, 4, [5])]
    assert A == pytest.approx(1.0 / (6.0 / 4.0 + 1.0))  # every route edge detours over 0-5-4 (6 vs 4)
    assert routes == [([0, 1, 2, 3, 4], 4.0, [1.5, 1.5, 1.5, 1.5])]
    check_against_oracle(g, ch, idx, c, r)


def large_area():
    """An 80 x 80 two-way grid inside the area (6400 nodes), nodes 0, 1, 79 and 6399 exit to
    their own outside node each; four isolated area nodes exit too (two of them back into the grid
    through their outside node), so some entry pairs cannot reach each other."""
    side = 80
    coords, arcs = [], []
    for i in range(side):
        for j in range(side):
            coords.append((i * 0.01, j * 0.01))
            u = i * side + j
            if j + 1 < side:
                arcs += [(u, u + 1, 1.0), (u + 1, u, 1.0)]
            if i + 1 < side:
                arcs += [(u, u + side, 1.0), (u + side, u, 1.0)]
    n = side * side
    islands = list(range(n, n + 4))
    coords += [(0.9, 0.9 + 0.001 * k) for k in range(4)]
    outside = list(range(n + 4, n + 12))
    coords += [(5.0, float(k)) for k in range(8)]
    for k, u in enumerate([0, 1, 79, n - 1] + islands):
        arcs.append((u, outside[k], 1.0))
        if k < 4:
            arcs.append((outside[k], u, 1.0))
        elif k % 2 == 0:
            arcs.append((outside[k], 0, 1.0))  # these islands reach the grid, nothing reaches them
    return graph(n + 12, arcs, coords), [(-1.0, -1.0), (-1.0, 2.0), (2.0, 2.0), (2.0, -1.0)]


def test_accessibility_of_a_large_area_from_a_seeded_pick():
    g, ring = large_area()
    g, ch, idx = prepared(g)
    c = config(ring, od_sample_count=0, betweenness_samples=4)
    r = th.county_fragility_native(g, ch, idx, c, [], skip_spectral=True)
    entries, A, routes = th.county_details(r)
    assert [e[0] for e in entries] == [0, 1, 79, 6399, 6400, 6401, 6402, 6403]
    f = len(entries)
    order = list(range(f))
    mt64.shuffle(order, mt64.MT64(42))
    pairs = [(a, b) for a in range(min(f, 10)) for b in range(a + 1, min(f, 10))][:min(f * (f - 1) // 2, 5)]
    reach = nx.DiGraph()
    src, dst, _ = g.to_coo()
    reach.add_edges_from(zip(src.tolist(), dst.tolist()))
    ok = sum(nx.has_path(reach, entries[order[a]][0], entries[order[b]][0]) for a, b in pairs)
    assert routes == [] and A == ok / len(pairs)
    assert 0.0 < A < 1.0  # the pick mixes grid and island entry points


# ---------------------------------------------------------------------------------------------
# contexts


def test_context_of_an_area_without_exits_equals_the_direct_call():
    g, coords, _ = geo_area_graph(5)
    g, ch, idx = prepared(g)
    c = config(seed=9)
    ac = t.AnalysisContextConfig()
    ac.boundary = polygon(BOX)
    ctx = t.build_analysis_context(g, ch, idx, ac)
    assert ctx.valid() and ctx.simplified is False  # 60 nodes: never contracted
    direct = t.county_fragility_index(g, ch, idx, c)
    via = t.county_fragility_with_context(g, ch, idx, c, ctx)
    for name in ["composite_index", "algebraic_connectivity", "kirchhoff_index_value", "fragility_p25",
                 "fragility_p50", "fragility_p75", "fragility_p90", "fragility_p99", "subgraph_nodes",
                 "subgraph_edges", "entry_point_count"]:
        assert getattr(via, name) == getattr(direct, name), name
    assert via.bridges.bridges == direct.bridges.bridges
    assert via.betweenness.edge_scores == direct.betweenness.edge_scores
    assert [(s.primary_path, s.primary_distance) for s in via.sampled_fragilities] == \
        [(s.primary_path, s.primary_distance) for s in direct.sampled_fragilities]
    # Other seeds: same area records, other samples.
    one = t.county_fragility_with_context(g, ch, idx, config(seed=1), ctx)
    two = t.county_fragility_with_context(g, ch, idx, config(seed=2), ctx)
    assert one.bridges.bridges == two.bridges.bridges and one.subgraph_nodes == two.subgraph_nodes
    assert [s.primary_path for s in one.sampled_fragilities] != [s.primary_path for s in two.sampled_fragilities]


def test_invalid_context_falls_back_to_the_config_boundary():
    g, ch, idx = prepared(two_way_path(4))
    ac = t.AnalysisContextConfig()
    ac.boundary = polygon([(50.0, 50.0), (50.0, 51.0), (51.0, 51.0)])
    ctx = t.build_analysis_context(g, ch, idx, ac)
    assert (ctx.valid(), ctx.simplified) == (False, False)
    d = th.context_details(ctx)
    assert d["entry_points"] == [] and d["seconds"][4] == 0.0
    c = config()
    assert t.county_fragility_with_context(g, ch, idx, c, ctx).composite_index == \
        t.county_fragility_index(g, ch, idx, c).composite_index == pytest.approx(0.3 * 3 / 3 + 0.25 / (2 - math.sqrt(2) + 1) + 0.25 + 0.1)


def chain_with_exits(k, ring):
    r"""A two-way chain of k area nodes (closed into a loop by k-1 <-> 0 when `ring`), plus one
    outside node k that area nodes 0, 3 and 7 reach (7 by two parallel arcs). Contracting the open
    chain keeps its ends only; the loop contracts to nothing, so its context stays uncontracted."""
    arcs = []
    for i in range(k if ring else k - 1):
        j = (i + 1) % k
        arcs += [(i, j, 1.0), (j, i, 1.0)]
    arcs += [(0, k, 1.0), (3, k, 1.0), (7, k, 1.0), (7, k, 2.0)]
    coords = [(0.0, 0.01 * i) for i in range(k)] + [(50.0, 0.0)]
    return graph(k + 1, arcs, coords)


@pytest.mark.parametrize("k, ring, simplify, contracted", [
    (100, False, True, False), (101, False, True, True), (101, False, False, False), (101, True, True, False)])
def test_context_contraction_and_entry_points(k, ring, simplify, contracted):
    g, ch, idx = prepared(chain_with_exits(k, ring))
    ac = t.AnalysisContextConfig()
    ac.boundary = polygon([(-1.0, -1.0), (-1.0, 5.0), (1.0, 5.0), (1.0, -1.0)])
    ac.simplify = simplify
    ctx = t.build_analysis_context(g, ch, idx, ac)
    d = th.context_details(ctx)
    sub = t.extract_subgraph(g, ac.boundary)
    assert ctx.simplified is contracted
    if contracted:
        ref = th.contract_degree2(sub.graph, [], [], False)
        want = [sub.new_to_original[x] if x < k else INVALID for x in ref["new_to_original"]]
        n_work = len(ref["new_to_original"])
        wsrc = [u for u in range(n_work) for _ in range(ref["offsets"][u], ref["offsets"][u + 1])]
        work_arcs = list(zip(wsrc, ref["targets"]))
    else:
        want = list(range(k))
        src, dst, _ = sub.graph.to_coo()
        work_arcs = list(zip(src.tolist(), dst.tolist()))
    assert d["working_to_original"] == want
    assert d["counts"][:2] == [k, 2 * k if ring else 2 * k - 2] and d["counts"][2] == len(want)
    assert d["node_ratio"] == len(want) / k
    und = nx.Graph()
    und.add_nodes_from(range(len(want)))
    und.add_edges_from((u, v) for u, v in work_arcs if u != v)
    assert d["bridges"] == sorted(tuple(sorted(e)) for e in nx.bridges(und))
    exits = {0: [k], 3: [k], 7: [k, k]}
    assert d["entry_points"] == [(o, w, exits[o]) for w, o in enumerate(want) if o in exits]
    secs = d["seconds"]
    assert all(s >= 0.0 for s in secs) and all(secs[4] >= s for s in secs[:4])
    # With at least two entry points a context scores A = 0.5 and computes no route.
    r = t.county_fragility_with_context(g, ch, idx, config(od_sample_count=5), ctx)
    _, A, routes = th.county_details(r)
    assert A == (0.5 if len(d["entry_points"]) >= 2 else 0.0) and routes == []
    assert r.entry_point_count == len(d["entry_points"]) and r.subgraph_nodes == len(want)
    assert all(s.primary_path[0] in want and s.primary_path[1] in want for s in r.sampled_fragilities)


# ---------------------------------------------------------------------------------------------
# faults mended


def test_hierarchy_or_index_of_another_graph_is_refused():
    g, ch, idx = prepared(two_way_path(4))
    other, och, oidx = prepared(two_way_path(7))
    c = config()
    with pytest.raises(ValueError, match=r"^county_fragility_index: hierarchy \(7 nodes\) does not match graph \(4 nodes\)$"):
        t.county_fragility_index(g, och, oidx, c)
    with pytest.raises(ValueError, match="^county_fragility_index: shortcut index was built over another hierarchy$"):
        t.county_fragility_index(g, ch, t.ShortcutIndex(t.build_ch(g)), c)


@pytest.mark.parametrize("context_graph, ring, refused", [
    (graph(1, [], [(0.0, 0.0)]), BOX, True),  # one node: the context is valid but of another graph
    (two_way_path(4, w=2.0), BOX, True),  # same size, other weights
    (two_way_path(5), [(50.0, 50.0), (50.0, 51.0), (51.0, 51.0)], True),  # empty area of another graph
    (None, BOX, False),
])
def test_context_of_another_graph_is_refused(context_graph, ring, refused):
    g, ch, idx = prepared(two_way_path(4))
    cg = g if context_graph is None else context_graph
    ac = t.AnalysisContextConfig()
    ac.boundary = polygon(ring)
    ctx = t.build_analysis_context(cg, *prepared(cg)[1:], ac)
    c = config()
    if not refused:
        assert t.county_fragility_with_context(g, ch, idx, c, ctx).composite_index == \
            t.county_fragility_index(g, ch, idx, c).composite_index
        return
    with pytest.raises(ValueError, match="^county_fragility_index: analysis context was built from another graph; "
                                         "it does not match graph$"):
        t.county_fragility_with_context(g, ch, idx, c, ctx)


def test_negative_weight_is_refused_instead_of_looping(tmp_path):
    arcs = [(0, 1, 1.0), (1, 0, -1.0), (1, 2, 1.0), (2, 1, 1.0)]
    g = graph(3, arcs, [(0.0, 0.0), (0.0, 1.0), (0.0, 2.0)])
    # A hierarchy of the same shape with valid weights, read back from its file (which carries no
    # record of the graph it came from): comparing its arcs with the graph's meets the negative arc.
    t.build_ch(two_way_path(3)).save(str(tmp_path / "path.tach"))
    ch = t.CH.load(str(tmp_path / "path.tach"))
    with pytest.raises(ValueError, match="^county_fragility_index: negative edge weight -1.000000 on arc 1 -> 0 "):
        t.county_fragility_index(g, ch, t.ShortcutIndex(ch), config())


def test_concurrent_calls_give_the_sequential_results():
    g, coords, arcs = geo_area_graph(2, n=60)
    g, ch, idx = prepared(g)
    c = config(AREAS[0], od_sample_count=40)
    rng = random.Random(4)
    lists = [[(u, v) for u, v, _ in rng.sample(arcs, k)] for k in [0, 3, 8, 15, 3, 0, 25, 40]]
    got = th.county_fragility_concurrent(g, ch, idx, c, lists)
    for removed, (value, samples) in zip(lists, got):
        r = th.county_fragility_native(g, ch, idx, c, removed)
        assert value == r.composite_index
        assert samples == [(s.primary_distance, s.edge_fragilities[0].replacement_distance if s.edge_fragilities
                            else -1.0) for s in r.sampled_fragilities]


def test_config_changed_by_another_thread_during_the_call():
    """The binding copies the config before releasing the interpreter lock; a thread that keeps
    replacing the boundary meanwhile must never see a half-changed record read natively."""
    g, ring = large_area()
    g, ch, idx = prepared(g)
    c = config(ring, od_sample_count=200, betweenness_samples=2)
    small = [(-1.0, -1.0), (-1.0, 0.3), (0.3, 0.3), (0.3, -1.0)]

    def churn():
        for _ in range(CHURN_ROUNDS):
            c.boundary = polygon(small)
            c.boundary = polygon(ring)

    # Each call begins between two bursts of churn, with the whole ring; a burst must have run
    # inside one call at least (bounded retries: the helper thread may get no CPU during a call).
    with LockProbe(churn) as probe:
        runs = probe.runs_until_released(lambda: t.county_fragility_index(g, ch, idx, c), min_runs=3)
    assert {r.result.subgraph_nodes for r in runs} == {6404}


# ---------------------------------------------------------------------------------------------
# real data

OSM = data_path("osm", "columbus-oh.osm.pbf")
COUNTIES = data_path("census", "us_counties_contiguous_cb2021_simplified.geojson")


@requires(OSM, COUNTIES)
def test_franklin_county_end_to_end():
    g, _ = t.load_osm_graph_with_metadata(OSM)
    with open(COUNTIES) as f:
        feature = next(x for x in json.load(f)["features"] if x["properties"]["GEOID"] == "39049")
    ring = [(lat, lon) for lon, lat in feature["geometry"]["coordinates"][0][0]]
    g, ch, idx = prepared(g)
    c = config(ring, betweenness_samples=8, od_sample_count=60, seed=5)
    r = th.county_fragility_native(g, ch, idx, c, [], skip_spectral=True)
    sub = t.extract_subgraph(g, c.boundary)
    n = sub.graph.node_count
    src, dst, w = sub.graph.to_coo()
    assert (r.subgraph_nodes, r.subgraph_edges) == (n, sub.graph.edge_count) and n > 40000
    und = nx.Graph()
    und.add_nodes_from(range(n))
    und.add_edges_from((u, v) for u, v in zip(src.tolist(), dst.tolist()) if u != v)
    pair_arcs = {}
    for u, v in zip(src.tolist(), dst.tolist()):
        if u != v:
            pair_arcs[(min(u, v), max(u, v))] = pair_arcs.get((min(u, v), max(u, v)), 0) + 1
    want = sorted(tuple(sorted(e)) for e in nx.bridges(und) if pair_arcs[tuple(sorted(e))] <= 2)
    assert r.bridges.bridges == want
    import scipy.sparse as sp
    import scipy.sparse.csgraph as csg
    pairs = replay_pairs(n, 60, 5)
    best = {}
    for u, v, x in zip(src.tolist(), dst.tolist(), w.tolist()):
        best[(u, v)] = min(best.get((u, v), INF), x)
    mat = sp.csr_matrix((list(best.values()), ([k[0] for k in best], [k[1] for k in best])), shape=(n, n))
    dist = csg.dijkstra(mat, indices=sorted({s for s, _ in pairs}))
    row = {s: i for i, s in enumerate(sorted({s for s, _ in pairs}))}
    assert len(r.sampled_fragilities) == len(pairs)
    for rec, (s, d) in zip(r.sampled_fragilities, pairs):
        base = dist[row[s], d]
        if math.isinf(base):
            assert rec.primary_distance == INF
        else:
            assert rec.primary_distance == pytest.approx(base, rel=1e-9)
            assert rec.primary_path == [sub.new_to_original[s], sub.new_to_original[d]]
    values = sorted(1.0 for rec in r.sampled_fragilities if rec.edge_fragilities)
    p, F = percentiles(values)
    B = len(want) / (r.subgraph_edges // 2)
    entries, A, _ = th.county_details(r)
    assert r.composite_index == pytest.approx(0.3 * B + 0.25 + 0.25 * (1 - A) + 0.2 * F, rel=1e-12)
