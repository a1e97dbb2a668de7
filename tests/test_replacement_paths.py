"""Exact and approximate replacement paths against brute-force leave-one-arc-out searches."""
import math
import os
import random

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
from scipy_oracle import distance_without, lightest_arc_matrix
from shared_data import data_path, need
from test_fragility import nx_distance, nx_graph, nx_without, random_arcs, two_way

INF = math.inf
OSM = data_path("osm")


def brute(n, arcs, s, dst, u, v):
    """Shortest s -> dst distance with every arc u -> v removed (networkx)."""
    return nx_distance(nx_without(nx_graph(n, arcs), u, v), s, dst)


def check_exact(r, n, arcs, s, dst):
    """The route is a shortest walk of graph arcs and every entry is its leave-one-out distance."""
    mg = nx_graph(n, arcs)
    primary = nx_distance(mg, s, dst)
    if primary == INF:
        assert not r.valid() and r.primary_path == [] and r.edge_fragilities == []
        return
    path = r.primary_path
    assert r.primary_distance == pytest.approx(primary, abs=1e-9) and (path[0], path[-1]) == (s, dst)
    light = {}
    for u, v, w in arcs:
        light[(u, v)] = min(w, light.get((u, v), INF))
    assert sum(light[e] for e in zip(path, path[1:])) == pytest.approx(primary, abs=1e-9)
    assert [(e.source, e.target) for e in r.edge_fragilities] == list(zip(path, path[1:]))
    for e in r.edge_fragilities:
        assert e.replacement_distance == pytest.approx(brute(n, arcs, s, dst, e.source, e.target), abs=1e-9)
        if primary > 0:
            assert e.fragility_ratio == pytest.approx(e.replacement_distance / primary, rel=1e-12)


def entries(r):
    return [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities]


def config(eps):
    c = t.BernsteinConfig()
    c.epsilon = eps
    return c


# ---------------------------------------------------------------- small cases from the method's rules

#   0 --1--> 1        route 0 -> 1; the only detour is 0 -> 2 -> 1
#    \      ^
#     1    1
#      v  /
#       2
DETOUR = [(0, 1, 1.0), (0, 2, 1.0), (2, 1, 1.0)]
#   0 -> 1 -> 2 -> 3 (unit) and 1 -> 3 (5): the first edge has no bypass
SKIP = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (1, 3, 5.0)]


@pytest.mark.parametrize("fn", ["hershberger_suri", "bernstein_approx"])
@pytest.mark.parametrize("n,arcs,s,dst,distance,path,expected", [
    (3, DETOUR, 0, 1, 1.0, [0, 1], [(0, 1, 2.0, 2.0)]),
    # A second arc parallel to a route arc is never an offer.
    (2, [(0, 1, 1.0), (0, 1, 3.0)], 0, 1, 1.0, [0, 1], [(0, 1, INF, INF)]),
    (3, DETOUR, 1, 0, INF, [], []),
    (3, DETOUR, 2, 2, 0.0, [2], []),
    # Zero-length route between distinct nodes: the plain quotient (inf, and NaN for a zero detour).
    (3, [(0, 1, 0.0), (0, 2, 0.0), (2, 1, 0.0)], 0, 1, 0.0, [0, 1], [(0, 1, 0.0, "nan")]),
    (3, [(0, 1, 0.0), (0, 2, 1.0), (2, 1, 0.0)], 0, 1, 0.0, [0, 1], [(0, 1, 1.0, INF)]),
])
def test_small_routes(fn, n, arcs, s, dst, distance, path, expected):
    r = getattr(t, fn)(t.Graph.from_edges(n, arcs), s, dst)
    assert (r.primary_distance, r.primary_path) == (distance, path)
    got = [tuple("nan" if isinstance(x, float) and math.isnan(x) else x for x in e) for e in entries(r)]
    assert got == expected


@pytest.mark.parametrize("eps", [0.1, 1.0, 4.0, math.inf])
def test_no_offer_reaches_an_edge_its_walk_uses(eps):
    # The walk 0 -> 1 -> 3 bypasses only 1 -> 2 and 2 -> 3; it still crosses 0 -> 1.
    g = t.Graph.from_edges(4, SKIP)
    expected = [(0, 1, INF, INF), (1, 2, 6.0, 2.0), (2, 3, 6.0, 2.0)]
    assert entries(t.hershberger_suri(g, 0, 3)) == expected
    assert entries(t.bernstein_approx(g, 0, 3, config(eps))) == expected


#   0 --1--> 1 --1--> 2 --1--> 3     route 0, 1, 2, 3 (one-way arcs)
#   |        ^        |        ^
#   10       1        1        10     node 4 is reached from 0 only across 1 -> 2 and reaches 3
#   v        |        v        |      only across it too: the detour 0 -> 4 -> 3 of that edge is
#   +------> 4 <------+        |      no single offer (source tree to a tail, one arc, target
#            +-----------------+      tree from its head), so offers alone leave it at +inf
ONE_WAY = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 10.0), (4, 1, 1.0), (2, 4, 1.0), (4, 3, 10.0)]


@pytest.mark.parametrize("fn,eps,expected", [
    ("hershberger_suri", None, [13.0, 20.0, 13.0]),
    ("bernstein_approx", 0.1, [13.0, 20.0, 13.0]),
    ("bernstein_approx", 1.0, [13.0, 20.0, 13.0]),
])
def test_detour_through_a_node_reached_across_the_failed_edge(fn, eps, expected):
    g = t.Graph.from_edges(5, ONE_WAY)
    r = getattr(t, fn)(g, 0, 3) if eps is None else t.bernstein_approx(g, 0, 3, config(eps))
    assert [e[2] for e in entries(r)] == expected
    assert [e[3] for e in entries(r)] == [x / 3.0 for x in expected]
    assert [brute(5, ONE_WAY, 0, 3, u, v) for u, v in zip(r.primary_path, r.primary_path[1:])] == [13.0, 20.0, 13.0]


# ---------------------------------------------------------------- exactness against leave-one-out

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("both_ways", [True, False])
def test_exact_against_leave_one_out(seed, both_ways):
    # Parallel arcs, self-loops and zero weights come with the generator; one-way graphs have
    # nodes whose both tree paths cross a route edge, so these also check the searched edges.
    n = 14
    arcs = random_arcs(seed, n, 26 if both_ways else 40, both_ways)
    g = t.Graph.from_edges(n, arcs)
    rng = random.Random(seed)
    for _ in range(6):
        s, dst = rng.randrange(n), rng.randrange(n)
        check_exact(t.hershberger_suri(g, s, dst), n, arcs, s, dst)


@pytest.mark.parametrize("seed", range(4))
def test_equals_route_fragility_on_two_way_graphs(seed):
    rng = random.Random(100 + seed)
    n = 30
    arcs = two_way([(rng.randrange(n), rng.randrange(n), rng.uniform(1.0, 9.0)) for _ in range(60)])
    g = t.Graph.from_edges(n, arcs)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    for _ in range(8):
        s, dst = rng.randrange(n), rng.randrange(n)
        h, r = t.hershberger_suri(g, s, dst), t.route_fragility(ch, idx, g, s, dst)
        assert h.primary_path == r.primary_path and h.primary_distance == pytest.approx(r.primary_distance)
        assert [e[:2] for e in entries(h)] == [e[:2] for e in entries(r)]
        assert [e[2] for e in entries(h)] == pytest.approx([e[2] for e in entries(r)], abs=1e-9)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("both_ways", [True, False])
@pytest.mark.parametrize("eps", [0.05, 0.3, 1.0])
def test_approximation_stays_between_exact_and_its_factor(seed, both_ways, eps):
    n = 16
    arcs = random_arcs(50 + seed, n, 30 if both_ways else 48, both_ways)
    g = t.Graph.from_edges(n, arcs)
    rng = random.Random(seed)
    for _ in range(5):
        s, dst = rng.randrange(n), rng.randrange(n)
        b, h = t.bernstein_approx(g, s, dst, config(eps)), t.hershberger_suri(g, s, dst)
        assert (b.primary_distance, b.primary_path) == (h.primary_distance, h.primary_path)
        for (u, v, repl, _), (_, _, exact, _) in zip(entries(b), entries(h)):
            assert exact <= repl <= exact * (1 + eps)
            # The bounds hold against the true value, not only against the other method.
            true = brute(n, arcs, s, dst, u, v)
            assert true - 1e-9 <= repl <= true * (1 + eps) + 1e-9


# ---------------------------------------------------------------- approximation against scipy

LOO_GRAPHS = 150  # per direction kind: 300 graphs in all


def check_against_scipy(g, s, dst, eps):
    """Every entry of the approximation lies between the scipy distance without that route arc
    (all its parallel copies: a failed street is failed in every lane) and (1 + eps) times it."""
    src, dst_arr, w = g.to_coo()
    matrix = lightest_arc_matrix(g.node_count, src, dst_arr, w)
    b = t.bernstein_approx(g, s, dst, config(eps))
    assert entries(b) == entries(t.hershberger_suri(g, s, dst))
    checked = 0
    for u, v, repl, _ in entries(b):
        exact = distance_without(matrix, s, dst, u, v)
        assert exact * (1 - 1e-14) <= repl <= exact * (1 + eps) * (1 + 1e-14), (s, dst, u, v)
        checked += 1
    return checked


@pytest.mark.parametrize("eps", [0.1, 0.5])
def test_reported_replacement_against_scipy(eps):
    # Edge (14, 36) of route 0 -> 39 was credited with a detour that runs over it (84.90, exact 98.97).
    assert check_against_scipy(t.make_random_graph(40, 160, seed=13), 0, 39, eps) == 4


@pytest.mark.parametrize("both_ways", [True, False])
def test_approximation_against_scipy_leave_one_out(both_ways):
    rng = random.Random(2026 + both_ways)
    checked = 0
    for _ in range(LOO_GRAPHS):
        n = rng.randrange(6, 40)
        # Positive weights only: scipy drops stored zeros.
        arcs = random_arcs(rng.randrange(1 << 30), n, rng.randrange(n, 3 * n), both_ways, lightest=1)
        g = t.Graph.from_edges(n, arcs)
        s, dst = rng.randrange(n), rng.randrange(n)
        checked += check_against_scipy(g, s, dst, rng.choice([0.05, 0.1, 1.0]))
    assert checked > LOO_GRAPHS  # most draws have a route of some edges


def ladder(w):
    """Route 0 -> 1 -> ... -> w of unit arcs; edge k alone is bypassed by k -> x_k -> k + 1, whose
    offer W + 1 + k / 64 grows with k: an entry holding the offer of another edge shows which."""
    arcs = [(k, k + 1, 1.0) for k in range(w)]
    for k in range(w):
        arcs += [(k, w + 1 + k, 1.0), (w + 1 + k, k + 1, 1.0 + k / 64)]
    return t.Graph.from_edges(2 * w + 1, arcs)


@pytest.mark.parametrize("w,eps", [(100, 0.1), (10, 0.1), (30, 0.5), (30, 4.0)])
def test_each_edge_keeps_its_own_offer(w, eps):
    g = ladder(w)
    exact = entries(t.hershberger_suri(g, 0, w))
    assert [e[2] for e in exact] == [w + 1 + k / 64 for k in range(w)]
    assert entries(t.bernstein_approx(g, 0, w, config(eps))) == exact


# ---------------------------------------------------------------- bad input

def test_subnormal_route_ends():
    g = t.Graph.from_edges(4, [(0, 1, 5e-324), (1, 2, 5e-324), (2, 3, 5e-324), (0, 3, 1.0)])
    r = t.bernstein_approx(g, 0, 3)
    assert [e[2] for e in entries(r)] == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("fn", ["hershberger_suri", "bernstein_approx"])
@pytest.mark.parametrize("n,s,dst,message", [
    (3, 0, 3, "target 3 out of range (graph has 3 nodes)"),
    (3, 7, 0, "source 7 out of range (graph has 3 nodes)"),
    (3, 0, 4294967295, "target 4294967295 out of range (graph has 3 nodes)"),
    (0, 0, 0, "source 0 out of range (graph has 0 nodes)"),
])
def test_ids_out_of_range(fn, n, s, dst, message):
    g = t.Graph.from_edges(n, DETOUR if n == 3 else [])
    with pytest.raises(ValueError, match="^" + fn + ": " + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        getattr(t, fn)(g, s, dst)


@pytest.mark.parametrize("fn", ["hershberger_suri", "bernstein_approx"])
@pytest.mark.parametrize("arcs,s,dst", [
    ([(0, 1, 1.0), (1, 2, -1.0), (2, 1, 0.5)], 0, 2),  # met by the search from the source
    ([(0, 1, 1.0), (1, 2, 1.0), (3, 1, -2.0), (1, 3, 1.0)], 0, 2),  # negative cycle off the route
])
def test_negative_weights(fn, arcs, s, dst):
    with pytest.raises(ValueError, match="^" + fn + ": negative edge weight"):
        getattr(t, fn)(t.Graph.from_edges(4, arcs), s, dst)


@pytest.mark.parametrize("eps", [0.0, -0.0, -0.5, -math.inf, math.nan, 1e-17, 1e-300, 5e-324])
def test_epsilon_that_cannot_grow_a_threshold_is_refused(eps):
    with pytest.raises(ValueError, match=r"^bernstein_approx: epsilon must be positive$"):
        t.bernstein_approx(t.Graph.from_edges(4, SKIP), 0, 3, config(eps))


def test_python_surface():
    g = t.Graph.from_edges(4, SKIP)
    assert t.hershberger_suri.__doc__.endswith("Exact replacement paths via Hershberger-Suri SPT sensitivity analysis\n")
    assert t.bernstein_approx.__doc__.endswith("(1+epsilon)-approximate replacement paths via Bernstein's method\n")
    assert repr(t.hershberger_suri(graph=g, source=0, target=3)) == "FragilityResult(distance=3.000000, path_len=4, edges=3)"
    assert entries(t.bernstein_approx(graph=g, source=0, target=3, config=t.BernsteinConfig())) == \
        entries(t.bernstein_approx(g, 0, 3))
    c = t.BernsteinConfig()
    assert c.epsilon == 0.1
    with pytest.raises(TypeError):
        t.hershberger_suri(None, 0, 1)
    with pytest.raises(TypeError):
        t.bernstein_approx(g, 0, 3, None)


# ---------------------------------------------------------------- real road networks

def leave_one_out(n, src, dst, w, s, target, failed):
    """Replacement distances by scipy: one full search per failed arc (u, v), with every copy of it
    weighing +inf."""
    base = sp.csr_matrix((w, (src, dst)), shape=(n, n))
    base.sum_duplicates()  # sums parallel arcs: only used when there are none
    out = []
    for u, v in failed:
        lo, hi = base.indptr[u], base.indptr[u + 1]
        data = base.data.copy()
        data[lo + np.flatnonzero(base.indices[lo:hi] == v)] = np.inf
        m = sp.csr_matrix((data, base.indices, base.indptr), shape=(n, n))
        out.append(sp_dijkstra(m, indices=s, min_only=True)[target])
    return out


@pytest.mark.parametrize("name,routes,edges", [("monaco-2012.osm.pbf", 12, 1000), ("andorra-2025-01-19.osm.pbf", 3, 12)])
def test_real_roads_against_scipy(name, routes, edges):
    p = need(os.path.join(OSM, name))
    g = t.load_osm_graph(p, t.SpeedProfile.car())
    n = g.node_count
    src, dst, w = g.to_coo()
    # scipy drops stored zeros and sums parallel arcs; these extracts have neither.
    assert w.min() > 0.0 and len(set(zip(src.tolist(), dst.tolist()))) == len(src)
    rng = random.Random(7)
    done = 0
    while done < routes:
        s, target = rng.randrange(n), rng.randrange(n)
        h = t.hershberger_suri(g, s, target)
        if len(h.primary_path) < 10:
            continue
        done += 1
        picked = sorted(rng.sample(range(len(h.edge_fragilities)), min(edges, len(h.edge_fragilities))))
        expected = leave_one_out(n, src, dst, w, s, target, [entries(h)[k][:2] for k in picked])
        assert [entries(h)[k][2] for k in picked] == pytest.approx(expected, rel=1e-14)
        b = t.bernstein_approx(g, s, target)
        for k, exact in zip(picked, expected):
            assert exact * (1 - 1e-14) <= entries(b)[k][2] <= exact * 1.1 * (1 + 1e-14)
