"""Edge geometry thinning, degree-2 chain contraction, the filter and pruning stages, and the
simplification driver."""
import math

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
import _tarvik_testing as hook


# ---------------------------------------------------------------- Douglas-Peucker

def ref_dp(points, tol):
    """Textbook recursive Douglas-Peucker with the distance to the segment, in plain degrees."""
    if len(points) <= 2:
        return list(points)

    def seg_dist(q, a, b):
        dlat, dlon = b[0] - a[0], b[1] - a[1]
        L = dlat * dlat + dlon * dlon
        if L == 0:
            return math.hypot(q[0] - a[0], q[1] - a[1])
        u = min(1.0, max(0.0, ((q[1] - a[1]) * dlon + (q[0] - a[0]) * dlat) / L))
        return math.hypot(q[1] - (a[1] + u * dlon), q[0] - (a[0] + u * dlat))

    def rec(s, e):
        best, far = -1.0, None
        for i in range(s + 1, e):
            d = seg_dist(points[i], points[s], points[e])
            if d > best:
                best, far = d, i
        if far is not None and best > tol:
            return rec(s, far)[:-1] + rec(far, e)
        return [points[s], points[e]]

    return rec(0, len(points) - 1)


def geometry(polylines):
    offsets, pts = [0], []
    for line in polylines:
        pts.extend(line)
        offsets.append(len(pts))
    return hook.make_edge_geometry(offsets, pts)


def polylines(geom):
    return [[tuple(p) for p in geom.polyline(e).tolist()] for e in range(len(geom))]


def test_dp_matches_textbook_reference():
    rng = np.random.default_rng(11)
    lines = [[tuple(p) for p in np.cumsum(rng.normal(0, 1, (k, 2)), axis=0).round(3).tolist()]
             for k in [1, 2, 3, 5, 20, 60]]
    lines.append([(0.0, 0.0), (1.0, 1.0), (2.0, 0.0), (0.0, 0.0)])  # closed: ends coincide
    for tol in [0.01, 0.5, 1.5, 4.0]:
        out = t.simplify_edge_geometry(geometry(lines), tol)
        assert polylines(out) == [ref_dp(line, tol) for line in lines]
        assert len(out) == len(lines)


@pytest.mark.parametrize("line, tol, expected", [
    ([(0, 0), (0, 1), (0, 2)], 1e-9, [(0, 0), (0, 2)]),
    ([(0, 0), (1, 1), (0, 2)], 0.5, [(0, 0), (1, 1), (0, 2)]),
    ([(0, 0), (1, 1), (0, 2)], 1.0, [(0, 0), (0, 2)]),  # exactly at the tolerance: dropped
    ([(0, 0), (1, 1), (0, 2)], 0.0, [(0, 0), (1, 1), (0, 2)]),
    ([(0, 0), (1, 1), (0, 2)], -1.0, [(0, 0), (1, 1), (0, 2)]),
    ([(0, 0), (3, 4), (0, 0)], 4.9, [(0, 0), (3, 4), (0, 0)]),  # closed line: plain distance 5
])
def test_dp_cases(line, tol, expected):
    out = t.simplify_edge_geometry(geometry([line]), tol)
    assert polylines(out) == [[tuple(map(float, p)) for p in expected]]


def test_edge_geometry_class():
    g = geometry([[(0, 0), (1, 1)], [(2, 2), (3, 3), (4, 4)]])
    assert g.offsets.dtype == np.uint32 and g.offsets.tolist() == [0, 2, 5]
    assert g.points.shape == (5, 2) and g.points.dtype == np.float64
    assert (g.edge_count, len(g), g.empty) == (2, 2, False)
    assert g.polyline(1).shape == (3, 2)
    with pytest.raises(IndexError, match="^edge index out of range$"):
        g.polyline(2)
    one = hook.make_edge_geometry([0], [])
    assert (len(one), one.empty) == (0, True)
    with pytest.raises(IndexError, match="^edge index out of range$"):
        one.polyline(0)
    empty = hook.make_edge_geometry([], [])
    assert t.simplify_edge_geometry(empty, 1.0).offsets.size == 0
    with pytest.raises(TypeError):
        t.EdgeGeometry()
    assert "tarvik::EdgeGeometry" in t.simplify_edge_geometry.__doc__
    assert "Douglas-Peucker downscale of per-edge geometry (degrees; endpoints kept)." in t.simplify_edge_geometry.__doc__


# ---------------------------------------------------------------- degree-2 contraction

def two_way(n_nodes, pairs, weights=None, coords=None):
    src, dst, w = [], [], []
    for i, (a, b) in enumerate(pairs):
        wt = 1.0 if weights is None else weights[i]
        src += [a, b]
        dst += [b, a]
        w += [wt, wt]
    return t.Graph.from_coo(n_nodes, src, dst, w, coords)


def test_two_way_path_becomes_one_edge_each_way_with_polylines():
    coords = np.array([[0, i] for i in range(4)], dtype=float)
    g = two_way(4, [(0, 1), (1, 2), (2, 3)], coords=coords)
    r = hook.contract_degree2(g, [], [], True)
    assert r["new_to_original"] == [0, 3]
    assert r["offsets"] == [0, 1, 2] and r["targets"] == [1, 0] and r["weights"] == [3.0, 3.0]
    assert r["geometry_offsets"] == [0, 4, 8]
    assert r["geometry_points"] == [(0, 0), (0, 1), (0, 2), (0, 3), (0, 3), (0, 2), (0, 1), (0, 0)]
    # Without coordinates: no polylines, but (0, 0) coordinates on the output.
    r = hook.contract_degree2(two_way(4, [(0, 1), (1, 2), (2, 3)]), [], [], True)
    assert r["geometry_offsets"] == [] and r["coords"] == [(0.0, 0.0)] * 2


@pytest.mark.parametrize("n, arcs, protected, expect", [
    # one-way path a -> b -> c
    (3, [(0, 1, 2.0), (1, 2, 5.0)], [], dict(new_to_original=[0, 2], targets=[1], weights=[7.0])),
    # b only receives arcs: neither direction complete, b and its arcs vanish
    (3, [(0, 1, 1.0), (2, 1, 1.0)], [], dict(new_to_original=[0, 2], targets=[], weights=[])),
    # ring of four nodes vanishes; with one protected node it stays, alone
    (4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0)], [], dict(new_to_original=[], targets=[])),
    (4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0)], [2], dict(new_to_original=[2], targets=[])),
    # star keeps everything as it is
    (4, [(0, 1, 1.0), (0, 2, 2.0), (0, 3, 3.0), (1, 0, 4.0)], [],
     dict(new_to_original=[0, 1, 2, 3], targets=[1, 2, 3, 0], weights=[1.0, 2.0, 3.0, 4.0])),
    # parallel arcs inside a chain: the first in CSR order counts (5, not 2)
    (3, [(0, 1, 5.0), (0, 1, 2.0), (1, 2, 1.0)], [], dict(new_to_original=[0, 2], targets=[1], weights=[6.0])),
    # parallel arcs between anchors both stay
    (2, [(0, 1, 5.0), (0, 1, 2.0)], [], dict(new_to_original=[0, 1], targets=[1, 1], weights=[5.0, 2.0])),
    # isolated nodes are numbered last
    (3, [(1, 2, 1.0)], [], dict(new_to_original=[1, 2, 0], targets=[1])),
    # no arcs at all
    (3, [], [], dict(new_to_original=[0, 1, 2], targets=[])),
    # dead-end chain with a self-loop at its end goes back to its anchor: removed, nothing recorded
    (4, [(0, 1, 1.0), (1, 0, 1.0), (0, 2, 1.0), (2, 0, 1.0), (0, 3, 1.0), (3, 0, 1.0), (3, 3, 1.0)], [0],
     dict(new_to_original=[0, 1, 2])),
])
def test_contraction_cases(n, arcs, protected, expect):
    g = t.Graph.from_coo(n, [a[0] for a in arcs], [a[1] for a in arcs], [a[2] for a in arcs])
    r = hook.contract_degree2(g, protected, [], False)
    for k, v in expect.items():
        assert r[k] == v, k
    assert r["original_to_new"] == {u: i for i, u in enumerate(r["new_to_original"])}
    assert r["counts"][:2] == (n, len(arcs))


def test_keep_nodes_behave_like_protected():
    g = two_way(4, [(0, 1), (1, 2), (2, 3)])
    a = hook.contract_degree2(g, [1], [], False)
    b = hook.contract_degree2(g, [], [1], False)
    assert a == b and a["new_to_original"] == [0, 1, 3]


def chain_graph(seed, junctions=30, extra=15):
    """Random junction network whose two-way and one-way streets are subdivided into chains."""
    rng = np.random.default_rng(seed)
    g = nx.gnm_random_graph(junctions, junctions + extra, seed=int(seed))
    n = junctions
    arcs = []
    for a, b in g.edges():
        k = int(rng.integers(0, 5))
        chain = [a] + list(range(n, n + k)) + [b]
        n += k
        one_way = rng.random() < 0.2
        for u, v in zip(chain, chain[1:]):
            w = float(rng.integers(1, 10))
            arcs.append((u, v, w))
            if not one_way:
                arcs.append((v, u, float(rng.integers(1, 10))))
    src, dst, w = zip(*arcs)
    return n, t.Graph.from_coo(n, list(src), list(dst), list(w))


def all_pairs(graph):
    s, d, w = graph.to_coo()
    n = graph.node_count
    # parallel arcs: keep the lightest (scipy would sum duplicates)
    best = {}
    for a, b, c in zip(s.tolist(), d.tolist(), w.tolist()):
        best[(a, b)] = min(c, best.get((a, b), math.inf))
    if not best:
        return np.full((n, n), np.inf)
    rows, cols = zip(*best)
    m = sp.csr_matrix((list(best.values()), (rows, cols)), shape=(n, n))
    return sp_dijkstra(m, directed=True)


@pytest.mark.parametrize("seed", range(5))
def test_contraction_preserves_distances_between_kept_nodes(seed):
    n, g = chain_graph(seed)
    r = hook.contract_degree2(g, [], [], False)
    out = t.Graph(r["offsets"], r["targets"], r["weights"])
    kept = r["new_to_original"]
    before = all_pairs(g)[np.ix_(kept, kept)]
    after = all_pairs(out)
    assert np.allclose(before, after)
    assert len(kept) < n


# ---------------------------------------------------------------- filter and pruning stages

def test_filter_edges():
    #   0 -> 1 -> 2, 3 isolated, 4 -> 4 (self-loop), 5 -> 2
    g = t.Graph.from_coo(6, [0, 1, 4, 5], [1, 2, 4, 2], [1.0, 2.0, 3.0, 4.0])
    r = hook.filter_edges(g, [False, True, True, True])
    assert r["new_to_original"] == [1, 2, 4, 5]
    assert r["targets"] == [1, 2, 1] and r["weights"] == [2.0, 3.0, 4.0]
    assert r["offsets"] == [0, 1, 1, 2, 3]
    assert r["coords"] == [(0.0, 0.0)] * 4
    assert r["counts"] == (6, 4, 4, 3)
    none = hook.filter_edges(g, [])
    assert none["offsets"] == [0] and none["new_to_original"] == [] and none["counts"] == (6, 4, 0, 0)
    with pytest.raises(RuntimeError):  # an empty predicate fails on the first arc
        hook.filter_edges_empty_predicate(g)
    assert hook.filter_edges_empty_predicate(t.Graph([0, 0], [], []))["counts"] == (1, 0, 0, 0)


@pytest.mark.parametrize("n, keep, survivors", [
    (8, 0.25, [6, 7]),
    (10, 0.5, [5, 6, 7, 8, 9]),
    (10, 0.9, list(range(10))),  # (1 - 0.9) * 10 truncates to 0
    (10, 0.0, [9]),
    (10, -1e300, [9]),           # huge index clamps instead of overflowing
    (10, float("nan"), [9]),
])
def test_prune_by_levels_threshold(n, keep, survivors):
    g = t.Graph.from_coo(n, list(range(n - 1)), list(range(1, n)), [1.0] * (n - 1))
    r = hook.prune_by_levels(g, list(range(n)), keep, [])
    assert r["new_to_original"] == survivors


def test_prune_by_levels_protected_and_arcs():
    g = t.Graph.from_coo(4, [0, 0, 1, 2], [3, 1, 2, 3], [1.0, 2.0, 3.0, 4.0])
    r = hook.prune_by_levels(g, [0, 1, 2, 3], 0.0, [0])
    assert r["new_to_original"] == [0, 3] and r["targets"] == [1] and r["weights"] == [1.0]
    same = hook.prune_by_levels(g, [], 1.0, [])
    assert same["offsets"] == [0, 2, 3, 4, 4] and same["coords"] == []
    with pytest.raises(ValueError, match=r"^prune_by_ch_level: .*0.*4"):
        hook.prune_by_levels(g, [], 0.5, [])
    assert hook.prune_by_levels(t.Graph([0], [], []), [], 0.5, [])["counts"] == (0, 0, 0, 0)


def test_compose_stage_mapping():
    running, inverse = hook.compose_stage_mapping([5, 7, 9], [2, 0])
    assert running == [9, 5] and inverse == {9: 0, 5: 1}
