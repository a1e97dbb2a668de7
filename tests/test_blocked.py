"""Shortcut index and distances with blocked arcs, against Dijkstra on the graph without those arcs."""
import gc
import math
import os
import random

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th
from scipy_oracle import distances_without, lightest_arc_matrix, one_way_grid

INF = math.inf
INVALID = 4294967295


def random_arcs(seed, n, m, two_way, zero=True):
    """Random multigraph arcs (parallel arcs, self-loops, zero weights when asked)."""
    rng = random.Random(seed)
    arcs = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        w = float(rng.randint(0 if zero else 1, 9)) if rng.random() < 0.5 else rng.uniform(0.5, 9.0)
        arcs.append((u, v, w))
        if two_way:
            arcs.append((v, u, w))
    return arcs


def blocked_distances(n, arcs, blocked, source):
    """scipy Dijkstra from source on the graph rebuilt without every arc a -> b of a blocked (a, b)."""
    best = {}
    for u, v, w in arcs:
        if (u, v) in blocked or u == v:
            continue
        best[(u, v)] = min(w, best.get((u, v), INF))
    rows = [u for u, _ in best]
    cols = [v for _, v in best]
    # scipy drops stored zeros; the smallest positive float keeps a zero arc as an arc.
    vals = [w if w > 0 else np.finfo(float).tiny for w in best.values()]
    mat = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    return csg.dijkstra(mat, directed=True, indices=source)


def build(n, arcs):
    g = t.Graph.from_edges(n, arcs)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    return g, ch, idx


# ---------------------------------------------------------------- shortcut index


def expansion(arc_middle, a, b):
    """Graph arcs of the hierarchy pair (a, b), splitting through arc_middle at every level."""
    m = arc_middle.get((a << 32) | b, INVALID)
    if m == INVALID:
        return [(a, b)]
    return expansion(arc_middle, a, m) + expansion(arc_middle, m, b)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("two_way", [True, False])
def test_shortcut_index_lists_every_shortcut_under_its_graph_arcs(seed, two_way):
    n = 40
    arcs = random_arcs(seed, n, 90, two_way)
    g, ch, idx = build(n, arcs)
    arc_middle = th.ch_arrays(ch)["arc_middle"]
    shortcuts = {k: m for k, m in arc_middle.items() if m != INVALID}
    graph_arcs = {(u, v) for u, v, _ in arcs}

    expected = {}
    for k in shortcuts:
        walk = expansion(arc_middle, k >> 32, k & 0xFFFFFFFF)
        # The expansion is a walk of graph arcs from the shortcut's tail to its head.
        assert walk[0][0] == k >> 32 and walk[-1][1] == k & 0xFFFFFFFF
        assert all(x[1] == y[0] for x, y in zip(walk, walk[1:]))
        assert all(a in graph_arcs for a in walk)
        for a in walk:
            expected.setdefault((a[0] << 32) | a[1], []).append(k)

    probe = sorted({(u << 32) | v for u in range(n) for v in range(n)})
    lists = th.shortcut_index_lists(idx, probe)
    assert {k: sorted(v) for k, v in lists.items()} == {k: sorted(v) for k, v in expected.items()}
    assert all(v == sorted(v) for v in lists.values())  # each list in key order
    assert idx.size() == len(expected)
    assert repr(idx) == f"ShortcutIndex(original_edges={len(expected)})"
    if two_way and expected:
        assert idx.size() > 0


@pytest.mark.parametrize(
    "n, arcs",
    [
        (0, []),
        (3, []),
        (2, [(0, 1, 1.0), (1, 0, 1.0)]),
    ],
)
def test_hierarchy_without_shortcuts_gives_empty_index(n, arcs):
    g, ch, idx = build(n, arcs)
    assert idx.size() == 0
    assert repr(idx) == "ShortcutIndex(original_edges=0)"


def test_shortcut_index_keeps_hierarchy_alive():
    arcs = [(i, i + 1, 1.0) for i in range(6)] + [(i + 1, i, 1.0) for i in range(6)]
    g = t.Graph.from_edges(7, arcs)
    idx = t.ShortcutIndex(t.build_ch(g))
    gc.collect()
    assert idx.size() >= 0 and repr(idx).startswith("ShortcutIndex(")
    with pytest.raises(TypeError):
        t.ShortcutIndex(None)


# ---------------------------------------------------------------- blocked distances


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("two_way", [True, False])
def test_distance_blocking_matches_dijkstra_without_the_arcs(seed, two_way):
    n = 45
    arcs = random_arcs(seed, n, 100, two_way)
    g, ch, idx = build(n, arcs)
    q = t.CHQuery(ch)
    bq = t.BlockedCHQuery(ch, idx, g)
    rng = random.Random(100 + seed)
    for _ in range(25):
        s, dst = rng.randrange(n), rng.randrange(n)
        route = q.route(s, dst).path
        blocked = set()
        # Arcs of the unblocked route (often covered by shortcuts) and arcs anywhere.
        if len(route) > 1:
            for i in rng.sample(range(len(route) - 1), min(2, len(route) - 1)):
                blocked.add((route[i], route[i + 1]))
        for _ in range(rng.randrange(3)):
            u, v, _w = rng.choice(arcs)
            blocked.add((u, v))
        expected = blocked_distances(n, arcs, blocked, s)[dst]
        if s == dst:
            expected = 0.0
        got = bq.distance_blocking(s, dst, sorted(blocked))
        assert got == pytest.approx(expected, abs=1e-9) if expected != INF else got == INF
        # An empty list is the plain hierarchy distance.
        assert bq.distance_blocking(s, dst, []) == pytest.approx(q.distance(s, dst), abs=1e-12)


# Queries per graph of the scipy comparison below; raise it for a long random check.
SCIPY_CHECK_QUERIES = int(os.environ.get("TARVIK_BLOCKED_CHECK_QUERIES", "100"))


@pytest.mark.parametrize("side, seed", [(24, 1), (17, 2)])
def test_distance_blocking_on_one_way_grids_matches_scipy(side, seed):
    # Road-like graphs where routes run over many shortcuts; blocked sets mix route arcs, both
    # directions of a route street, and arcs anywhere.
    n, src, dst, w = one_way_grid(side, seed)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    q, bq = t.CHQuery(ch), t.BlockedCHQuery(ch, idx, g)
    base = lightest_arc_matrix(n, src, dst, w)
    rng = random.Random(seed)
    for _ in range(SCIPY_CHECK_QUERIES):
        s, d = rng.randrange(n), rng.randrange(n)
        route = q.route(s, d).path
        blocked = set()
        if len(route) > 1:
            i = rng.randrange(len(route) - 1)
            blocked.add((route[i], route[i + 1]))
            if rng.random() < 0.5:
                blocked.add((route[i + 1], route[i]))
        for _ in range(rng.randrange(3)):
            k = rng.randrange(len(src))
            blocked.add((int(src[k]), int(dst[k])))
        expected = 0.0 if s == d else distances_without(base, s, blocked)[d]
        got = bq.distance_blocking(s, d, sorted(blocked))
        assert got == (pytest.approx(expected, rel=1e-12) if expected != INF else INF)


def test_hierarchy_from_a_version_1_file_avoids_closed_arcs_under_its_shortcuts(tmp_path):
    # A chain 0 - ... - 7 and a long bypass through 8. A version-1 file has no arc-middle table;
    # without one, a shortcut was judged by its own middle only and stayed usable over a closed arc
    # deeper down, so detours came out short. The reader rebuilds the table from the arcs.
    from test_ch_file import write_tach

    arcs = [(i, i + 1, 1.0) for i in range(7)] + [(i + 1, i, 1.0) for i in range(7)]
    arcs += [(0, 8, 20.0), (8, 0, 20.0), (8, 7, 20.0), (7, 8, 20.0)]
    g, ch, idx = build(9, arcs)
    path = tmp_path / "v1.tach"
    path.write_bytes(write_tach(th.ch_arrays(ch), 1))
    ch1 = t.CH.load(str(path))
    exact = t.BlockedCHQuery(ch, idx, g)
    v1 = t.BlockedCHQuery(ch1, t.ShortcutIndex(ch1), g)
    for i in range(7):
        assert exact.distance_blocking(0, 7, [(i, i + 1)]) == 40.0
        assert v1.distance_blocking(0, 7, [(i, i + 1)]) == 40.0
    assert v1.distance_blocking(0, 7, []) == 7.0


def test_grid_routes_force_detours_around_shortcut_arcs():
    """Long routes on a grid run over many shortcuts; blocking each route arc must reroute."""
    rows, cols = 8, 9
    rng = random.Random(3)
    arcs = []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            for v in ([u + 1] if c + 1 < cols else []) + ([u + cols] if r + 1 < rows else []):
                w = rng.uniform(1.0, 3.0)
                arcs += [(u, v, w), (v, u, w)]
    n = rows * cols
    g, ch, idx = build(n, arcs)
    assert idx.size() > 0
    q = t.CHQuery(ch)
    bq = t.BlockedCHQuery(ch, idx, g)
    s, dst = 0, n - 1
    route = q.route(s, dst).path
    assert len(route) >= 10
    for a, b in zip(route, route[1:]):
        assert bq.distance_blocking(s, dst, [(a, b)]) == pytest.approx(
            blocked_distances(n, arcs, {(a, b)}, s)[dst], abs=1e-9)


#   0 --1--> 1 --1--> 2        two-way except 2 -> 3
#   ^ <--1-- | <--1-- |
#   |        |2       |1 (one way 2 -> 3)
#   5        v        v
#   +------- 3 <------+        3 -> 0 (5), 1 -> 3 (2), 3 -> 1 (2)
SMALL = [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 1.0), (1, 3, 2.0), (3, 1, 2.0), (3, 0, 5.0)]


@pytest.mark.parametrize(
    "arcs, s, dst, blocked, expected",
    [
        (SMALL, 2, 2, [(2, 1), (2, 3)], 0.0),  # s == t whatever the list
        (SMALL, 0, 2, [(0, 1)], INF),  # the only arc leaving 0
        (SMALL, 2, 0, [(0, 1)], 2.0),  # blocking 0 -> 1 leaves 1 -> 0
        (SMALL, 0, 3, [(2, 3)], 3.0),
        (SMALL, 0, 3, [(2, 3), (2, 3), (1, 3)], INF),  # listed twice = once; 3 cut off
        (SMALL, 0, 3, [(7, 8), (INVALID, 0)], 3.0),  # pairs outside the graph change nothing
        ([(0, 1, 1.0), (0, 1, 2.0), (0, 2, 2.0), (2, 1, 2.0)], 0, 1, [(0, 1)], 4.0),  # parallel twin
        ([(0, 1, 0.0), (1, 2, 0.0), (0, 2, 0.0)], 0, 2, [(1, 2)], 0.0),  # zero weights
    ],
)
def test_distance_blocking_cases(arcs, s, dst, blocked, expected):
    n = 1 + max(max(u, v) for u, v, _ in arcs)
    g, ch, idx = build(n, arcs)
    bq = t.BlockedCHQuery(ch, idx, g)
    assert bq.distance_blocking(s, dst, blocked) == expected
    assert bq.distance_blocking(source=s, target=dst, blocked_edges=[]) == t.CHQuery(ch).distance(s, dst)


def test_queries_in_a_row_do_not_influence_each_other():
    g, ch, idx = build(4, SMALL)
    bq = t.BlockedCHQuery(ch, idx, g)
    fresh = lambda *a: t.BlockedCHQuery(ch, idx, g).distance_blocking(*a)  # noqa: E731
    calls = [(0, 3, [(2, 3)]), (0, 3, []), (0, 2, [(0, 1)]), (0, 2, []), (3, 2, [(1, 2)]), (3, 2, [])]
    for args in calls * 2:
        assert bq.distance_blocking(*args) == fresh(*args)


def test_blocked_query_errors_and_keep_alive():
    g, ch, idx = build(4, SMALL)
    other = t.Graph.from_edges(5, [(0, 1, 1.0)])
    with pytest.raises(ValueError, match=r"^BlockedCHQuery: hierarchy \(4 nodes\) does not match graph \(5 nodes\)$"):
        t.BlockedCHQuery(ch, idx, other)
    ch2 = t.build_ch(g)
    with pytest.raises(ValueError, match="^BlockedCHQuery: shortcut index was built over another hierarchy$"):
        t.BlockedCHQuery(ch2, idx, g)
    bq = t.BlockedCHQuery(ch, idx, g)
    for s, dst in [(4, 0), (0, 4), (4, 4), (INVALID, 1)]:
        with pytest.raises(IndexError, match=r"^distance_blocking: node \d+ out of range \(graph has 4 nodes\)$"):
            bq.distance_blocking(s, dst, [])
    for bad in ([(0,)], [(0, 1, 2)], [(-1, 0)], [(0, 2**32)], None):
        with pytest.raises(TypeError):
            bq.distance_blocking(0, 1, bad)
    for args in [(None, idx, g), (ch, None, g), (ch, idx, None)]:
        with pytest.raises(TypeError):
            t.BlockedCHQuery(*args)
    assert t.BlockedCHQuery.distance_blocking.__doc__.endswith("Distance query with blocked edges\n")

    # The query keeps its hierarchy, index and graph alive.
    keep = t.BlockedCHQuery(ch, idx, g)
    del g, ch, idx, bq
    gc.collect()
    assert keep.distance_blocking(0, 3, [(2, 3)]) == 3.0


@pytest.mark.parametrize(
    "arcs",
    [
        [(0, 1, -1.0), (1, 0, -1.0), (1, 2, 1.0)],  # reachable negative cycle, target out of reach
        [(0, 1, 1.0), (1, 2, -0.5), (2, 0, 1.0)],
    ],
)
def test_negative_weights_are_refused_not_looped_on(tmp_path, arcs):
    g = t.Graph.from_edges(3, arcs)
    with pytest.raises(ValueError, match="^build_ch: negative edge weight"):
        t.build_ch(g)
    # A hierarchy read from a file is compared with the graph's arcs before any search, which meets
    # the negative arc there.
    path = str(tmp_path / "h.tach")
    t.build_ch(t.Graph.from_edges(3, [(u, v, abs(w)) for u, v, w in arcs])).save(path)
    ch = t.CH.load(path)
    idx = t.ShortcutIndex(ch)
    with pytest.raises(ValueError, match=r"^BlockedCHQuery: negative edge weight -\d\.\d+ on arc \d -> \d "):
        t.BlockedCHQuery(ch, idx, g)


def test_nan_weights_never_relax():
    arcs = [(0, 1, math.nan), (0, 2, 1.0), (2, 1, 1.0)]
    g, ch, idx = build(3, arcs)
    bq = t.BlockedCHQuery(ch, idx, g)
    assert bq.distance_blocking(0, 1, []) == 2.0
    assert bq.distance_blocking(0, 1, [(2, 1)]) == INF


@pytest.mark.parametrize("seed", range(4))
def test_usability_from_the_index_equals_the_expansion_walk(seed):
    n = 50
    arcs = random_arcs(seed, n, 130, two_way=seed % 2 == 0)
    g, ch, idx = build(n, arcs)
    rng = random.Random(seed)
    route = t.CHQuery(ch).route(0, n - 1).path or [0, 1]
    total_hit = 0
    for _ in range(10):
        blocked = [tuple(rng.choice(arcs)[:2]) for _ in range(rng.randrange(1, 4))]
        blocked.append((route[len(route) // 2 - 1], route[len(route) // 2]))
        compared, hit, differ = th.compare_blocked_tests(ch, idx, g, 0, n - 1, blocked)
        assert differ == 0 and compared > 0
        total_hit += hit
    assert total_hit > 0
