"""Location fragility and its scoring: the Python re-implementation in location_oracle.py (networkx
distances, MT19937-64 shuffles from mt64.py) is the reference for every strategy."""
import math
import random
import statistics

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
import location_oracle as lo
from shared_data import data_path, need

SPACING = 0.01  # degrees between grid neighbours


def grid(rows, cols, seed=None, low=1):
    """Two-way rows x cols grid centred on (0, 0) at node (rows // 2) * cols + cols // 2; unit weights,
    or integer weights low..4 from `seed` (equal in both directions, so restores are exact)."""
    rng = random.Random(seed)
    src, dst, w = [], [], []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            for v in ([u + 1] if c + 1 < cols else []) + ([u + cols] if r + 1 < rows else []):
                wt = float(rng.randint(low, 4)) if seed is not None else 1.0
                src += [u, v]
                dst += [v, u]
                w += [wt, wt]
    coords = [((r - rows // 2) * SPACING, (c - cols // 2) * SPACING) for r in range(rows) for c in range(cols)]
    g = t.Graph.from_coo(rows * cols, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w),
                         np.array(coords))
    return g, t.build_ch(g)


def config(strategy, **kw):
    cfg = t.LocationFragilityConfig()
    cfg.strategy = strategy
    for k, v in kw.items():
        setattr(cfg, k, v)
    return cfg


def test_defaults_and_views():
    cfg = t.LocationFragilityConfig()
    assert (cfg.center.lat, cfg.center.lon, cfg.radius_meters, cfg.angular_bins) == (0.0, 0.0, 80467.0, 8)
    assert cfg.removal_fraction == 0.10000000149011612
    assert (cfg.sample_count, cfg.monte_carlo_runs, cfg.betweenness_samples, cfg.seed) == (200, 20, 100, 42)
    assert cfg.strategy == t.SelectionStrategy.MONTE_CARLO
    cfg.center.lat = 1.5  # the embedded Coord itself
    assert cfg.center.lat == 1.5
    assert [int(s) for s in (t.SelectionStrategy.GREEDY_FRAGILITY, t.SelectionStrategy.GREEDY_BETWEENNESS,
                             t.SelectionStrategy.MONTE_CARLO)] == [0, 1, 2]
    assert t.SelectionStrategy.MONTE_CARLO != 2
    assert not hasattr(t, "MONTE_CARLO")
    assert int(t.SelectionStrategy(-(2**31))) == -(2**31)
    with pytest.raises(TypeError):
        t.SelectionStrategy(2**31)
    for cls in (t.LocationKLevel, t.LocationFragilityResult, t.TileResult, t.TiledFragilityResult):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    assert t.location_fragility.__doc__.rstrip().endswith(
        "Compute isolation risk for a location using Dijkstra + incremental SSSP")


def test_five_by_five_grid_default_config():
    g, ch = grid(5, 5)
    r = t.location_fragility(g, ch, t.LocationFragilityConfig())
    assert (r.reachable_nodes, r.subgraph_nodes, r.subgraph_edges, r.sp_edges_total, r.sp_edges_removed) == (
        25, 25, 80, 40, 4)
    assert [lv.k for lv in r.curve] == [4, 3, 2, 1, 0]
    assert r.baseline_isolation_risk == 0.0
    assert r.isolation_risk == r.curve[0].mean_isolation_risk
    assert r.auc_normalized == pytest.approx(sum(lv.mean_isolation_risk for lv in r.curve) / 5, abs=1e-15)
    assert all(0.0 <= x <= 1.0 for lv in r.curve for x in lv.run_values)
    assert r.removal_sequence == []
    assert repr(r).startswith("LocationFragilityResult(isolation_risk=") and repr(r).endswith(
        ", reachable=25, sp_edges=40)")
    assert all(len(lv.run_values) == 20 for lv in r.curve)


@pytest.mark.parametrize("seed", [None, 3, 11])
@pytest.mark.parametrize("shape", [(5, 5), (4, 7)])
def test_monte_carlo_against_oracle(shape, seed):
    g, ch = grid(*shape, seed=seed)
    cfg = config(t.SelectionStrategy.MONTE_CARLO, monte_carlo_runs=6, sample_count=9, angular_bins=5,
                 removal_fraction=0.2, seed=17)
    centre = (shape[0] // 2) * shape[1] + shape[1] // 2
    o = lo.Setup(g, centre, cfg)
    r = t.location_fragility(g, ch, cfg)
    assert (r.sp_edges_total, r.sp_edges_removed) == (len(o.sp), o.k)
    runs = o.monte_carlo(6, 17)
    for i, lv in enumerate(r.curve):
        want = [run[i] for run in runs]
        assert lv.run_values == pytest.approx(want, abs=1e-12)  # run order: per-run slots
        v = sorted(want)
        assert lv.mean_isolation_risk == pytest.approx(sum(v) / 6, abs=1e-12)
        assert lv.std_isolation_risk == pytest.approx(statistics.stdev(v), abs=1e-12)
        assert (lv.p50, lv.p90) == (pytest.approx(v[3], abs=1e-12), pytest.approx(v[5], abs=1e-12))
    # directional profile: run 0 at its deepest level
    first = lo.shuffled(o.sp, 17)[: o.k]
    _, _, _, unc, excess = o.risk_of({lo.ukey(u, v) for u, v, _ in first})
    assert r.directional_coverage == pytest.approx(1.0 - unc, abs=1e-12)
    assert r.directional_fragility == pytest.approx(excess, abs=1e-12)
    f = sum(excess)
    assert r.directional_asymmetry == pytest.approx(sum((x / f) ** 2 for x in excess) if f > 0 else 0.0)


@pytest.mark.parametrize("strategy", [t.SelectionStrategy.GREEDY_FRAGILITY, t.SelectionStrategy(7)])
@pytest.mark.parametrize("seed,low", [(None, 1), (5, 1), (8, 1), (4, 0), (12, 0)])  # low 0: zero-weight ties
def test_greedy_fragility_against_oracle(strategy, seed, low):
    g, ch = grid(5, 6, seed=seed, low=low)
    cfg = config(strategy, sample_count=12, angular_bins=4, removal_fraction=0.25, seed=3)
    o = lo.Setup(g, 2 * 6 + 3, cfg)
    seq, risks = o.greedy_fragility()
    for threads in (1, 4):
        t.set_max_threads(threads)
        r = t.location_fragility(g, ch, cfg)
        assert r.strategy_used == strategy
        assert r.removal_sequence == seq
        assert [lv.mean_isolation_risk for lv in r.curve] == pytest.approx(risks, abs=1e-12)
        assert all(lv.run_values == [lv.mean_isolation_risk] for lv in r.curve)
        assert all((lv.std_isolation_risk, lv.p50, lv.p90) == (0.0, 0.0, 0.0) for lv in r.curve)
    t.set_max_threads(4)


def test_greedy_betweenness_orders_by_betweenness():
    import networkx as nx
    g, ch = grid(6, 5, seed=2)
    cfg = config(t.SelectionStrategy.GREEDY_BETWEENNESS, betweenness_samples=0, removal_fraction=0.3)
    o = lo.Setup(g, 3 * 5 + 2, cfg)
    r = t.location_fragility(g, ch, cfg)
    assert len(r.removal_sequence) == o.k == r.sp_edges_removed
    sp = {(u, v): w for u, v, w in o.sp}
    G = nx.DiGraph()
    G.add_weighted_edges_from(o.arcs)
    eb = nx.edge_betweenness_centrality(G, normalized=False, weight="weight")
    chosen = [eb[e] for e in r.removal_sequence]
    rest = [eb[e] for e in sp if e not in r.removal_sequence]
    assert all(a >= b - 1e-9 for a, b in zip(chosen, chosen[1:]))
    assert min(chosen) >= max(rest) - 1e-9
    order = [(u, v, sp[(u, v)]) for u, v in r.removal_sequence]
    assert [lv.mean_isolation_risk for lv in r.curve] == pytest.approx(o.replay(order), abs=1e-12)


def test_removal_sequence_arcs_lie_on_shortest_paths():
    import networkx as nx
    g, ch = grid(7, 7, seed=4)
    cfg = config(t.SelectionStrategy.GREEDY_FRAGILITY, removal_fraction=0.15)
    r = t.location_fragility(g, ch, cfg)
    src, dst, w = g.to_coo()
    G = nx.DiGraph()
    G.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
    d = nx.single_source_dijkstra_path_length(G, 24)
    assert len(r.removal_sequence) == r.sp_edges_removed > 0
    for u, v in r.removal_sequence:
        assert d[v] == pytest.approx(d[u] + G[u][v]["weight"])


def test_monte_carlo_edge_counts_and_thread_independence():
    g, ch = grid(6, 6, seed=9)
    base = dict(removal_fraction=0.2, seed=5)
    zero = t.location_fragility(g, ch, config(t.SelectionStrategy.MONTE_CARLO, monte_carlo_runs=0, **base))
    assert all(lv.run_values == [] and lv.mean_isolation_risk == 0.0 for lv in zero.curve)
    assert (zero.isolation_risk, zero.baseline_isolation_risk, zero.auc_normalized) == (0.0, 0.0, 0.0)
    assert zero.directional_coverage > 0.0
    one = t.location_fragility(g, ch, config(t.SelectionStrategy.MONTE_CARLO, monte_carlo_runs=1, **base))
    assert all(lv.std_isolation_risk == 0.0 and lv.p50 == lv.p90 == lv.run_values[0] for lv in one.curve)
    cfg = config(t.SelectionStrategy.MONTE_CARLO, monte_carlo_runs=10, **base)
    t.set_max_threads(1)
    a = t.location_fragility(g, ch, cfg)
    t.set_max_threads(4)
    b = t.location_fragility(g, ch, cfg)
    for x, y in zip(a.curve, b.curve):
        assert x.run_values == y.run_values
        v = sorted(x.run_values)
        assert (x.p50, x.p90) == (v[5], v[9])
    assert a.directional_fragility == b.directional_fragility


@pytest.mark.parametrize("total,fraction,k", [
    (7, 0.1, 1), (7, 0.0, 1), (7, 1.5, 7), (7, -0.5, 7), (7, -0.1, 1), (10, 0.1, 1), (40, 0.1, 4),
    (3, 1e30, 3), (5, -1e30, 5), (1, 1.0, 1),
])
def test_removal_count(total, fraction, k):
    assert th.location_removal_count(total, fraction) == k == lo.removal_count(total, fraction)


@pytest.mark.parametrize("lat,lon,bin4", [(0.0, 1.0, 1), (-1.0, 0.0, 2), (0.0, -1.0, 3), (1.0, 0.0, 0)])
def test_direction_bins_on_the_equator(lat, lon, bin4):
    assert th.direction_bin(0.0, 0.0, lat, lon, 4) == bin4
    assert th.direction_bin(0.0, 0.0, math.nan, lon, 4) == 0


def test_empty_results():
    bare = t.Graph([0, 1, 2], [1, 0], [1.0, 1.0])  # no coordinates
    r = t.location_fragility(bare, t.build_ch(bare), t.LocationFragilityConfig())
    assert repr(r) == "LocationFragilityResult(isolation_risk=0.000000, reachable=0, sp_edges=0)"
    assert (r.curve, r.removal_sequence, r.subgraph_nodes) == ([], [], 0)
    g2, ch2 = grid(1, 2)  # an area of two nodes
    assert t.location_fragility(g2, ch2, t.LocationFragilityConfig()).subgraph_nodes == 0
    g3, ch3 = grid(1, 3)  # three nodes are analysed
    r3 = t.location_fragility(g3, ch3, config(t.SelectionStrategy.GREEDY_FRAGILITY))
    assert (r3.subgraph_nodes, r3.reachable_nodes, r3.sp_edges_total, len(r3.curve)) == (3, 3, 2, 2)
    # no arcs: one reachable node, sizes set, nothing else
    lone = t.Graph.from_coo(3, np.array([], np.uint32), np.array([], np.uint32), np.array([]),
                            np.array([[0.0, 0.0], [0.0, 0.01], [0.01, 0.0]]))
    r4 = t.location_fragility(lone, t.build_ch(lone), t.LocationFragilityConfig())
    assert (r4.subgraph_nodes, r4.reachable_nodes, r4.sp_edges_total, r4.curve) == (3, 1, 0, [])
    assert r4.strategy_used == t.SelectionStrategy.MONTE_CARLO


def test_area_is_the_octagon_around_the_point():
    g, ch = grid(15, 15)
    radius = 3.2 * SPACING * 111320.0
    cfg = config(t.SelectionStrategy.MONTE_CARLO, radius_meters=radius, monte_carlo_runs=1)
    r = t.location_fragility(g, ch, cfg)
    coords = g.node_coordinates()
    R = 1.1 * radius
    poly = [(math.cos(i * 2 * math.pi * 0.125) * R / 111320.0, math.sin(i * 2 * math.pi * 0.125) * R / 111320.0)
            for i in range(8)]

    def inside(p):
        hit = False
        for (ay, ax), (by, bx) in zip(poly[-1:] + poly[:-1], poly):
            if (ay > p[0]) != (by > p[0]) and p[1] < (bx - ax) * (p[0] - ay) / (by - ay) + ax:
                hit = not hit
        return hit
    assert r.subgraph_nodes == sum(inside(tuple(c)) for c in coords)


def test_large_area_is_contracted_and_a_contracted_centre_falls_back():
    # 23 x 23 grid plus a chain of degree-2 nodes hanging off corner 0: 529 + 5 nodes, above the
    # contraction threshold; the point sits on the chain, whose nodes are contracted away.
    rows = cols = 23
    g0, _ = grid(rows, cols)
    src, dst, w = (a.tolist() for a in g0.to_coo())
    coords = g0.node_coordinates().tolist()
    chain = list(range(529, 534))
    prev = 0
    for i, u in enumerate(chain):
        coords.append([coords[0][0] - (i + 1) * SPACING, coords[0][1]])
        src += [prev, u]
        dst += [u, prev]
        w += [1.0, 1.0]
        prev = u
    src += [prev, 1]
    dst += [1, prev]
    w += [1.0, 1.0]
    g = t.Graph.from_coo(534, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w), np.array(coords))
    cfg = config(t.SelectionStrategy.MONTE_CARLO, monte_carlo_runs=2)
    cfg.center.lat, cfg.center.lon = coords[531]
    r = t.location_fragility(g, t.build_ch(g), cfg)
    assert r.subgraph_nodes < 534
    assert r.reachable_nodes == r.subgraph_nodes
    assert r.sp_edges_total > 0 and len(r.curve) == r.sp_edges_removed + 1


@pytest.mark.parametrize("field,value,message", [
    ("angular_bins", 0, "location_fragility: angular_bins must be at least 1"),
    ("removal_fraction", math.nan, "location_fragility: removal_fraction must be finite"),
    ("removal_fraction", math.inf, "location_fragility: removal_fraction must be finite"),
])
def test_bad_configuration(field, value, message):
    g, ch = grid(3, 3)
    cfg = config(t.SelectionStrategy.MONTE_CARLO, **{field: value})
    with pytest.raises(ValueError) as e:
        t.location_fragility(g, ch, cfg)
    assert str(e.value) == message


def loaded_hierarchy(tmp_path, g):
    """The hierarchy of `g` with its weights made non-negative, saved and read back: no hierarchy is
    built from negative arcs, but one read from a file can meet a graph that has them."""
    s, d, w = g.to_coo()
    path = str(tmp_path / "abs.tach")
    t.build_ch(t.Graph.from_coo(g.node_count, s, d, np.abs(w))).save(path)
    return t.CH.load(path)


def test_bad_inputs(tmp_path):
    g, ch = grid(3, 3)
    other = t.build_ch(grid(4, 4)[0])
    for strategy in (0, 1, 2):
        with pytest.raises(ValueError, match="^location_fragility: hierarchy .* does not match graph"):
            t.location_fragility(g, other, config(t.SelectionStrategy(strategy)))
    neg = t.Graph.from_coo(3, np.array([0, 1, 1, 2], np.uint32), np.array([1, 0, 2, 1], np.uint32),
                           np.array([1.0, 1.0, -1.0, 1.0]), np.array([[0, 0], [0, 0.01], [0, 0.02]], float))
    with pytest.raises(ValueError, match="^location_fragility: negative edge weight"):
        t.location_fragility(neg, loaded_hierarchy(tmp_path, neg), t.LocationFragilityConfig())
    with pytest.raises(TypeError):
        t.location_fragility(g, None, t.LocationFragilityConfig())
    with pytest.raises(TypeError):
        t.location_fragility(graph=g, ch=ch)  # config is required


def test_result_views_keep_owner_alive():
    g, ch = grid(4, 4)
    r = t.location_fragility(g, ch, t.LocationFragilityConfig())
    levels = r.curve
    k0 = levels[0].k
    del r
    assert levels[0].k == k0
    lst = levels[0].run_values
    lst.append(9.0)
    assert levels[0].run_values != lst


# --- score_location and score_removal_order (native only) ---

UN = lo.UNREACHABLE


@pytest.mark.parametrize("dist,base,bins,nbins,risk", [
    ([0, UN, UN], [0, 2.0, 3.0], [0, 1], 2, 0.7),           # every reached sample cut off
    ([0, 2.0, 3.0], [0, 2.0, 3.0], [0, 0], 4, 0.15),        # intact: only uncovered bins count
    ([0, 20.0, 3.0], [0, 2.0, 3.0], [0, 1], 2, None),       # stretch 10 capped at 6
    ([0, 0.5, 0.5], [0, 0.5, 0.5], [0, 1], 2, 0.0),         # divisor floor: stretch 0.5, negative part clamps
    ([0, 12.0, 12.0], [0, 2.0, 2.0], [0, 1], 2, 0.3),       # mean capped stretch 6 -> inflation 1.0
    ([0, 5.0, 3.0], [0, UN, UN], [0, 1], 3, 0.0),           # nothing reached in the baseline
])
def test_score_location_cases(dist, base, bins, nbins, risk):
    samples = [1, 2]
    got = th.score_location(dist, base, samples, bins, nbins)
    want = lo.score(dict(enumerate(dist)), dict(enumerate(base)), samples, bins, nbins)
    assert got[:4] == pytest.approx(want[:4], abs=1e-15)
    assert got[4] == pytest.approx(want[4], abs=1e-15)
    if risk is not None:
        assert got[0] == pytest.approx(risk, abs=1e-15)


def test_score_location_random_rows():
    rng = random.Random(1)
    for _ in range(200):
        n, nb = rng.randint(1, 12), rng.randint(1, 6)
        base = [rng.choice([UN, rng.uniform(0, 3), rng.uniform(0, 50)]) for _ in range(n)]
        dist = [UN if rng.random() < 0.3 else b * rng.uniform(1, 9) if b < UN else rng.uniform(0, 9) for b in base]
        samples = [rng.randrange(n) for _ in range(rng.randint(0, 10))]
        bins = [rng.randrange(nb) for _ in samples]
        got = th.score_location(dist, base, samples, bins, nb)
        want = lo.score(dict(enumerate(dist)), dict(enumerate(base)), samples, bins, nb)
        assert got[:4] == pytest.approx(want[:4], abs=1e-12)
        assert got[4] == pytest.approx(want[4], abs=1e-12)
        assert 0.0 <= got[0] <= 1.0


@pytest.mark.parametrize("args,message", [
    (([0.0], [0.0], [], [], 0), "score_location: bin_count must be at least 1"),
    (([0.0, 1.0], [0.0, 1.0], [1], [2], 2), "score_location: bin 2 not below bin_count"),
    (([0.0], [0.0], [3], [0], 1), "score_location: sample 3 outside the distance rows"),
])
def test_score_location_rejects_bad_data(args, message):
    with pytest.raises(ValueError) as e:
        th.score_location(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_score_removal_order_against_oracle(seed):
    g, _ = grid(4, 5, seed=seed)
    cfg = config(t.SelectionStrategy.MONTE_CARLO, removal_fraction=0.3, sample_count=10, angular_bins=3)
    o = lo.Setup(g, 7, cfg)
    order = lo.shuffled(o.sp, seed)
    got = th.score_removal_order(g, 7, order, o.k, o.samples, o.bins, 3)
    assert got == pytest.approx(o.replay(order), abs=1e-12)
    assert got[-1] == pytest.approx(o.risk_of(set())[0], abs=1e-12)
    one = th.score_removal_order(g, 7, order, 1, o.samples, o.bins, 3)
    assert len(one) == 2
    with pytest.raises(ValueError):
        th.score_removal_order(g, 7, order[:2], 3, o.samples, o.bins, 3)


# --- real network: Andorra, a mountain network with few exits ---

def _andorra():
    g = t.load_osm_graph(need(data_path("osm", "andorra-2025-01-19.osm.pbf")), t.SpeedProfile.car())
    return g, t.build_ch(g)


@pytest.fixture(scope="module")
def andorra():
    return _andorra()


@pytest.mark.parametrize("strategy,radius", [(2, 5000.0), (1, 5000.0), (0, 1200.0)])
def test_andorra_la_vella(andorra, strategy, radius):
    import scipy.sparse as sp
    import scipy.sparse.csgraph as csg
    g, ch = andorra
    cfg = config(t.SelectionStrategy(strategy), radius_meters=radius)
    cfg.center.lat, cfg.center.lon = 42.5063, 1.5218
    r = t.location_fragility(g, ch, cfg)
    assert r.subgraph_nodes > 0 and 1 < r.reachable_nodes <= r.subgraph_nodes
    assert r.sp_edges_removed == lo.removal_count(r.sp_edges_total, cfg.removal_fraction)
    assert len(r.curve) == r.sp_edges_removed + 1
    assert all(0.0 <= lv.mean_isolation_risk <= 1.0 for lv in r.curve)
    assert r.isolation_risk > r.baseline_isolation_risk  # few exits: removals hurt
    # the centre is the nearest node; removed pairs lie on shortest paths from it in the whole network
    coords = g.node_coordinates()
    la, lb = np.radians(coords[:, 0]), np.radians(coords[:, 1])
    p0, l0 = math.radians(42.5063), math.radians(1.5218)
    hav = np.sin((la - p0) / 2) ** 2 + math.cos(p0) * np.cos(la) * np.sin((lb - l0) / 2) ** 2
    w = int(np.argmin(hav))
    src, dst, wt = g.to_coo()
    key = src.astype(np.int64) * g.node_count + dst
    order = np.lexsort((wt, key))
    first = order[np.concatenate([[True], key[order][1:] != key[order][:-1]])]  # lightest parallel arc
    m = sp.csr_matrix((wt[first], (src[first], dst[first])), shape=(g.node_count,) * 2)
    ends = sorted({x for pair in r.removal_sequence for x in pair})
    d = csg.dijkstra(m, indices=w)
    between = csg.dijkstra(m, indices=ends) if ends else None
    for u, v in r.removal_sequence:
        assert d[v] == pytest.approx(d[u] + between[ends.index(u)][v], rel=1e-6)
    assert len(r.removal_sequence) == (0 if strategy == 2 else r.sp_edges_removed)


@pytest.mark.parametrize("seed,samples", [(21, 15), (22, 200)])
def test_greedy_fragility_larger_grid_against_oracle(seed, samples):
    g, ch = grid(9, 9, seed=seed)
    cfg = config(t.SelectionStrategy.GREEDY_FRAGILITY, sample_count=samples, removal_fraction=0.1, seed=seed)
    seq, risks = lo.Setup(g, 40, cfg).greedy_fragility()
    r = t.location_fragility(g, ch, cfg)
    assert r.removal_sequence == seq
    assert [lv.mean_isolation_risk for lv in r.curve] == pytest.approx(risks, abs=1e-12)
