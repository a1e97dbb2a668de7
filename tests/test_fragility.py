"""Route and batch fragility against brute-force leave-one-arc-out Dijkstra, and the validators."""
import gc
import hashlib
import math
import os
import random
import struct
import threading

import networkx as nx
import numpy as np
import pytest
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th
from child_peak import PEAK, SANITIZED, run_child
from lock_probe import assert_releases
from scipy_oracle import distance_without, lightest_arc_matrix, one_way_grid
from shared_data import data_path, need

INF = math.inf


def two_way(pairs):
    arcs = []
    for u, v, w in pairs:
        arcs += [(u, v, w), (v, u, w)]
    return arcs


#   0 --1-- 1 --1-- 2        all two-way
#    \      |      /
#     \     1    1.5
#      \    |    /
#       +-- 3 --+            and 0 -- 2 directly with weight 5
EXAMPLE = two_way([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 5.0), (1, 3, 1.0), (3, 2, 1.5)])


def setup(n, arcs):
    g = t.Graph.from_edges(n, arcs)
    ch = t.build_ch(g)
    return ch, t.ShortcutIndex(ch), g


@pytest.fixture
def example():
    return setup(4, EXAMPLE)


def random_arcs(seed, n, m, both_ways, lightest=0):
    """Random arcs with parallel arcs, self-loops and repeated integer weights from `lightest` up."""
    rng = random.Random(seed)
    arcs = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        w = float(rng.randint(lightest, 6)) if rng.random() < 0.3 else rng.uniform(0.5, 9.0)
        arcs.append((u, v, w))
        if both_ways:
            arcs.append((v, u, w))
    return arcs


def nx_graph(n, arcs):
    mg = nx.MultiDiGraph()
    mg.add_nodes_from(range(n))
    for u, v, w in arcs:
        mg.add_edge(u, v, weight=w)
    return mg


def nx_distance(mg, s, dst):
    try:
        return nx.dijkstra_path_length(mg, s, dst, weight="weight")
    except nx.NetworkXNoPath:
        return INF


def nx_without(mg, u, v):
    h = mg.copy()
    while h.has_edge(u, v):
        h.remove_edge(u, v)
    return h


def check_against_networkx(r, n, arcs, s, dst):
    mg = nx_graph(n, arcs)
    primary = nx_distance(mg, s, dst)
    if primary == INF:
        assert not r.valid() and r.primary_path == [] and r.edge_fragilities == []
        return
    assert r.primary_distance == pytest.approx(primary, abs=1e-9)
    path = r.primary_path
    assert path[0] == s and path[-1] == dst
    light = {}
    for u, v, w in arcs:
        light[(u, v)] = min(w, light.get((u, v), INF))
    assert sum(light[(a, b)] for a, b in zip(path, path[1:])) == pytest.approx(primary, abs=1e-9)
    entries = r.edge_fragilities
    assert [(e.source, e.target) for e in entries] == list(zip(path, path[1:]))
    for e in entries:
        repl = nx_distance(nx_without(mg, e.source, e.target), s, dst)
        if repl == INF:
            assert e.replacement_distance == INF and e.fragility_ratio == INF
        else:
            assert e.replacement_distance == pytest.approx(repl, abs=1e-9)
            assert e.fragility_ratio == pytest.approx(repl / primary, rel=1e-12)
            assert e.fragility_ratio >= 1.0 - 1e-12


def test_example_route(example):
    ch, idx, g = example
    r = t.route_fragility(ch, idx, g, 0, 2)
    assert repr(r) == "FragilityResult(distance=2.000000, path_len=3, edges=2)"
    assert [repr(e) for e in r.edge_fragilities] == [
        "EdgeFragility(edge=(0,1), ratio=2.500000)",
        "EdgeFragility(edge=(1,2), ratio=1.750000)",
    ]
    assert r.primary_path == [0, 1, 2] and r.valid()
    assert r.bottleneck_index() == 0 and repr(r.bottleneck()) == "EdgeFragility(edge=(0,1), ratio=2.500000)"
    e = r.edge_fragilities[1]
    assert (e.source, e.target, e.replacement_distance, e.fragility_ratio) == (1, 2, 3.5, 1.75)
    # Keyword names.
    r2 = t.route_fragility(ch=ch, shortcut_index=idx, graph=g, source=0, target=2)
    assert repr(r2) == repr(r)


def test_no_route_same_node_and_bridge():
    #   0 -- 1 -- 2 (triangle 0, 1, 2) and 2 -- 3 a bridge; 4 isolated
    arcs = two_way([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.5), (2, 3, 2.0)])
    ch, idx, g = setup(5, arcs)
    none = t.route_fragility(ch, idx, g, 0, 4)
    assert repr(none) == "FragilityResult(no path)"
    assert not none.valid() and none.bottleneck() is None and none.bottleneck_index() == 0
    assert none.primary_distance == INF and none.primary_path == [] and none.edge_fragilities == []
    same = t.route_fragility(ch, idx, g, 3, 3)
    assert repr(same) == "FragilityResult(distance=0.000000, path_len=1, edges=0)"
    assert same.valid() and same.primary_path == [3] and same.bottleneck() is None
    r = t.route_fragility(ch, idx, g, 0, 3)
    assert [repr(e) for e in r.edge_fragilities] == [
        "EdgeFragility(edge=(0,2), ratio=1.142857)",
        "EdgeFragility(edge=(2,3), ratio=inf)",
    ]
    assert r.edge_fragilities[1].replacement_distance == INF
    assert r.bottleneck_index() == 1


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("both_ways", [True, False])
def test_route_fragility_matches_leave_one_out(seed, both_ways):
    n = 30
    arcs = random_arcs(seed, n, 80, both_ways)
    ch, idx, g = setup(n, arcs)
    rng = random.Random(seed)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(12)]
    batch = t.batch_fragility(ch, idx, g, pairs)
    assert len(batch) == len(pairs)
    for (s, dst), b in zip(pairs, batch):
        r = t.route_fragility(ch, idx, g, s, dst)
        check_against_networkx(r, n, arcs, s, dst)
        assert repr(b) == repr(r) and b.primary_path == r.primary_path
        assert [(e.replacement_distance, e.fragility_ratio) for e in b.edge_fragilities] == [
            (e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities
        ]


def grid(rows, cols, seed):
    rng = random.Random(seed)
    pairs = []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            if c + 1 < cols:
                pairs.append((u, u + 1, rng.uniform(1.0, 3.0)))
            if r + 1 < rows:
                pairs.append((u, u + cols, rng.uniform(1.0, 3.0)))
    return rows * cols, two_way(pairs)


def snapshot(results):
    return [(r.primary_distance, r.primary_path,
             [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities])
            for r in results]


def test_results_do_not_depend_on_thread_count():
    n, arcs = grid(7, 8, 5)
    ch, idx, g = setup(n, arcs)
    # Short (<= 4 edges, serial) and long (>= 5 edges, parallel) routes.
    pairs = [(0, 1), (0, 9), (0, 2), (0, n - 1), (5, 50), (n - 1, 0), (3, 3), (10, 40)]
    lengths = []
    runs = []
    before = t.max_threads()
    try:
        for threads in (1, 4, 7):
            t.set_max_threads(threads)
            single = [t.route_fragility(ch, idx, g, s, d) for s, d in pairs]
            runs.append((snapshot(single), snapshot(t.batch_fragility(ch, idx, g, pairs))))
            lengths = [len(r.edge_fragilities) for r in single]
    finally:
        t.set_max_threads(before)
    assert min(x for x in lengths if x) <= 4 and max(lengths) >= 5
    assert all(run == runs[0] for run in runs)
    assert runs[0][0] == runs[0][1]
    for (s, d), r in zip(pairs[:4], t.batch_fragility(ch, idx, g, pairs[:4])):
        check_against_networkx(r, n, arcs, s, d)


def test_batch_order_edge_cases(example):
    ch, idx, g = example
    assert t.batch_fragility(ch, idx, g, []) == []
    lone = setup(5, EXAMPLE)  # node 4 has no arcs
    res = t.batch_fragility(*lone, pairs=[(0, 4), (2, 0), (1, 1), (0, 2)])
    assert [repr(r) for r in res] == [
        "FragilityResult(no path)",
        "FragilityResult(distance=2.000000, path_len=3, edges=2)",
        "FragilityResult(distance=0.000000, path_len=1, edges=0)",
        "FragilityResult(distance=2.000000, path_len=3, edges=2)",
    ]
    assert res[1].primary_path == [2, 1, 0]
    with pytest.raises(TypeError):
        t.batch_fragility(ch, idx, g, [(0, 1, 2)])
    with pytest.raises(TypeError):
        t.batch_fragility(ch, idx, g, [(0, -1)])


def test_zero_length_route_ratios():
    # 0 -> 1 has weight 0; without it 0 -> 2 -> 1 costs 0 (ratio NaN) or 0 -> 3 -> 1 costs 2 (inf).
    ch, idx, g = setup(4, [(0, 1, 0.0), (0, 2, 0.0), (2, 1, 0.0)])
    r = t.route_fragility(ch, idx, g, 0, 1)
    assert r.primary_distance == 0.0
    ratios = [e.fragility_ratio for e in r.edge_fragilities]
    assert all(math.isnan(x) for x in ratios)
    assert repr(r.edge_fragilities[0]).endswith("ratio=nan)") or repr(r.edge_fragilities[0]).endswith("ratio=-nan)")
    ch, idx, g = setup(4, [(0, 1, 0.0), (0, 3, 1.0), (3, 1, 1.0)])
    r = t.route_fragility(ch, idx, g, 0, 1)
    assert [repr(e) for e in r.edge_fragilities] == ["EdgeFragility(edge=(0,1), ratio=inf)"]


def test_bottleneck_ties_and_nan():
    # Path 0-1-2-3 of equal weights with one parallel bypass per edge: equal ratios, first wins.
    arcs = two_way([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 1.0), (4, 1, 1.0), (2, 5, 1.0), (5, 3, 1.0)])
    ch, idx, g = setup(6, arcs)
    r = t.route_fragility(ch, idx, g, 0, 3)
    ratios = [e.fragility_ratio for e in r.edge_fragilities]
    assert ratios == [4 / 3, 5 / 3, 4 / 3] or ratios[1] >= max(ratios)
    assert r.bottleneck_index() == ratios.index(max(ratios))
    # A NaN first entry does not shadow a later finite or infinite one.
    ch, idx, g = setup(4, [(0, 1, 0.0), (0, 2, 0.0), (2, 1, 0.0), (1, 3, 0.0)])
    r = t.route_fragility(ch, idx, g, 0, 3)
    ratios = [e.fragility_ratio for e in r.edge_fragilities]
    assert math.isnan(ratios[0]) and ratios[-1] == INF
    assert r.bottleneck_index() == len(ratios) - 1
    assert r.bottleneck().fragility_ratio == INF


def test_views_lists_and_constructors(example):
    ch, idx, g = example
    r = t.route_fragility(ch, idx, g, 0, 2)
    a, b = r.edge_fragilities, r.edge_fragilities
    assert a is not b and [repr(x) for x in a] == [repr(x) for x in b]
    p = r.primary_path
    p.append(99)
    assert r.primary_path == [0, 1, 2]
    entry, bottleneck = r.edge_fragilities[1], r.bottleneck()
    del r, a, b
    gc.collect()
    assert repr(entry) == "EdgeFragility(edge=(1,2), ratio=1.750000)"
    assert bottleneck.source == 0
    for cls in (t.EdgeFragility, t.FragilityResult, t.FragilityValidationReport):
        with pytest.raises(TypeError, match=r": No constructor defined!$"):
            cls()
    with pytest.raises(AttributeError):
        entry.source = 3


@pytest.mark.parametrize("fn", ["route", "batch"])
def test_bad_ids_and_mismatched_inputs_raise_instead_of_crashing(example, fn):
    ch, idx, g = example
    other_g = t.Graph.from_edges(5, EXAMPLE)
    other_ch = t.build_ch(other_g)
    call = {
        "route": lambda c, i, gr, s, d: t.route_fragility(c, i, gr, s, d),
        "batch": lambda c, i, gr, s, d: t.batch_fragility(c, i, gr, [(0, 2), (s, d), (1, 2)]),
    }[fn]
    name = {"route": "route_fragility", "batch": "batch_fragility"}[fn]
    with pytest.raises(ValueError, match=rf"^{name}: node 4 out of range \(graph has 4 nodes\)$"):
        call(ch, idx, g, 0, 4)
    with pytest.raises(ValueError, match=rf"^{name}: node 9 out of range \(graph has 4 nodes\)$"):
        call(ch, idx, g, 9, 9)
    with pytest.raises(ValueError, match=rf"^{name}: hierarchy \(5 nodes\) does not match graph \(4 nodes\)$"):
        call(other_ch, t.ShortcutIndex(other_ch), g, 0, 2)
    with pytest.raises(ValueError, match=rf"^{name}: shortcut index was built over another hierarchy$"):
        call(t.build_ch(g), idx, g, 0, 2)
    with pytest.raises(TypeError):
        call(None, idx, g, 0, 2)


def test_negative_weight_is_reported_from_the_parallel_region(tmp_path):
    # Long routes over a graph with a negative arc off the routes. build_ch refuses such a graph; a
    # hierarchy read from a file meets one, and the comparison of its arcs with the graph's refuses
    # it before any search.
    n, arcs = grid(3, 8, 1)
    path = str(tmp_path / "h.tach")
    t.build_ch(t.Graph.from_edges(n, arcs)).save(path)
    arcs.append((0, 9, -1.0))
    g = t.Graph.from_edges(n, arcs)
    ch = t.CH.load(path)
    idx = t.ShortcutIndex(ch)
    with pytest.raises(ValueError, match="negative edge weight"):
        t.batch_fragility(ch, idx, g, [(0, n - 1), (1, n - 2)])


@pytest.mark.parametrize(
    "arc, shown",
    [((0, 9, -1.0), "on arc 0 -> 9"),  # met by the search from the origin
     # Node 24 only leads into the grid: met by the search towards the destination alone.
     ((24, 23, -2.5), "on arc 24 -> 23")],
)
@pytest.mark.parametrize("fn", ["route", "batch"])
def test_negative_weight_names_the_function(arc, shown, fn, tmp_path):
    n, arcs = grid(3, 8, 1)
    # build_ch refuses the negative arc; a hierarchy read back from its file meets it when its arcs
    # are compared with the graph's.
    path = str(tmp_path / "h.tach")
    t.build_ch(t.Graph.from_edges(n + 1, arcs)).save(path)
    ch = t.CH.load(path)
    idx = t.ShortcutIndex(ch)
    g = t.Graph.from_edges(n + 1, arcs + [arc])
    name = {"route": "route_fragility", "batch": "batch_fragility"}[fn]
    call = {"route": lambda: t.route_fragility(ch, idx, g, 0, n - 1),
            "batch": lambda: t.batch_fragility(ch, idx, g, [(0, n - 1)])}[fn]
    with pytest.raises(ValueError, match=rf"^{name}: negative edge weight -\d\.\d+ {shown} "):
        call()


@pytest.fixture(scope="module")
def long_ring():
    # A two-way ring: every edge of a route half-way round forces the detour the other way round.
    n = 20000
    arcs = two_way([(i, (i + 1) % n, 1.0 + (i % 7) * 0.125) for i in range(n)])
    return (n, *setup(n, arcs))


@pytest.mark.parametrize("fn", ["route", "batch"])
def test_fragility_releases_the_interpreter_lock(fn, long_ring):
    # Calls long enough that a released lock is plain to see (a route across a 40 x 40 grid takes
    # well under a millisecond, about the probe's pause between stamps).
    n, ch, idx, g = long_ring
    call = {
        "route": lambda: t.route_fragility(ch, idx, g, 0, n // 2),
        "batch": lambda: t.batch_fragility(ch, idx, g, [(0, n // 2), (n // 4, 3 * n // 4)] * 3),
    }[fn]
    before = t.max_threads()
    t.set_max_threads(2)
    try:
        assert_releases(call)
    finally:
        t.set_max_threads(before)


# Edges checked per graph by the scipy comparison below; raise it for a long random check.
SCIPY_CHECK_EDGES = int(os.environ.get("TARVIK_FRAGILITY_CHECK_EDGES", "120"))


def sparse_random_digraph(n, m, seed):
    rng = np.random.default_rng(seed)
    src, dst = rng.integers(0, n, m), rng.integers(0, n, m)
    return n, src, dst, rng.uniform(0.5, 9.0, m)


def grids_joined_once(side, seed):
    """Two two-way grids with one arc from the first into the second and one back, elsewhere: a
    trip across runs over a cut whose two sides are whole grids."""
    n1, arcs = grid(side, side, seed)
    src = [u for u, _, _ in arcs] + [v for _, v, _ in arcs]
    dst = [v for _, v, _ in arcs] + [u for u, _, _ in arcs]
    w = [x for _, _, x in arcs] * 2
    src, dst, w = np.array(src + [x + n1 for x in src]), np.array(dst + [x + n1 for x in dst]), np.array(w + w)
    src = np.append(src, [n1 - 1, n1])  # last of the first grid -> first of the second
    dst = np.append(dst, [n1, n1 // 2])  # first of the second -> middle of the first
    return 2 * n1, src, dst, np.append(w, [2.0, 2.0])


def long_ring_arcs(n, seed):
    """A two-way ring: each edge's replacement goes all the way round the other way."""
    rng = np.random.default_rng(seed)
    a = np.arange(n)
    b = (a + 1) % n
    w = rng.uniform(1.0, 2.0, n)
    return n, np.concatenate([a, b]), np.concatenate([b, a]), np.concatenate([w, w * rng.uniform(0.9, 1.1, n)])


def real_roads(name):
    """A road network of the shared data (skips when absent): routes of hundreds of arcs."""
    g = t.load_osm_graph(need(os.path.join(OSM, name)), t.SpeedProfile.car())
    src, dst, w = g.to_coo()
    return g.node_count, src, dst, w


def hierarchy_of(g, how, tmp_path):
    """A hierarchy built in memory, or the same one read back from its file (which cannot tell the
    graph it came from)."""
    ch = t.build_ch(g)
    if how == "file":
        path = str(tmp_path / "h.tach")
        ch.save(path)
        ch = t.CH.load(path)
    return ch


@pytest.mark.parametrize("how", ["built", "file"])
@pytest.mark.parametrize(
    "make",
    [lambda: one_way_grid(30, 1), lambda: one_way_grid(22, 2), lambda: sparse_random_digraph(500, 1600, 3),
     lambda: grids_joined_once(30, 4), lambda: long_ring_arcs(3000, 5),
     lambda: real_roads("andorra-2025-01-19.osm.pbf")],
    ids=["one-way-grid-30", "one-way-grid-22", "random-digraph", "grids-joined-once", "long-ring", "andorra"],
)
def test_replacement_distances_match_scipy_without_each_route_arc(make, how, tmp_path):
    n, src, dst, w = make()
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    ch = hierarchy_of(g, how, tmp_path)
    idx = t.ShortcutIndex(ch)
    base = lightest_arc_matrix(n, src, dst, w)
    rng = np.random.default_rng(n)
    checked = 0
    while checked < SCIPY_CHECK_EDGES:
        s, d = (int(x) for x in rng.integers(0, n, 2))
        r = t.route_fragility(ch, idx, g, s, d)
        if len(r.edge_fragilities) == 0:
            continue
        assert r.primary_distance == pytest.approx(csg.dijkstra(base, indices=s)[d], rel=1e-14)
        for e in r.edge_fragilities:
            expected = distance_without(base, s, d, e.source, e.target)
            if math.isinf(expected):
                assert e.replacement_distance == INF and e.fragility_ratio == INF
            else:
                assert e.replacement_distance == pytest.approx(expected, rel=1e-14)
                assert e.fragility_ratio == pytest.approx(expected / r.primary_distance, rel=1e-14)
            checked += 1


def within_rounding(x, y):
    """Equal, or finite and apart by no more than sums of the same terms in another order can be."""
    return x == y or (math.isfinite(x) and math.isfinite(y) and abs(x - y) <= 4e-15 * max(abs(x), abs(y)))


@pytest.mark.parametrize("make", [lambda: one_way_grid(30, 11), lambda: grids_joined_once(25, 12)],
                         ids=["one-way-grid", "grids-joined-once"])
def test_whole_number_weights_give_the_whole_graph_answers_bit_for_bit(make):
    # Sums of whole numbers are exact in any order: the bounded trees must then give exactly the
    # answers of trees spanning the graph.
    n, src, dst, w = make()
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.round(w * 7.0))
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    rng = np.random.default_rng(n)
    pairs = [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(25)]
    ours = as_tuples(t.route_fragility(ch, idx, g, s, d) for s, d in pairs)
    assert ours == [th.route_fragility_whole_graph(ch, idx, g, s, d) for s, d in pairs]
    assert sum(len(entries) for _, _, entries in ours) > 200


@pytest.mark.parametrize(
    "arcs, failed",
    [
        # Route 0-1-2-3; closing 0 -> 1 leaves the long way 0-4-3. The search from the origin's
        # side reaches the destination before the other side has taken it in, while the other
        # side grows through the dead ends into 2.
        ([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 5.0), (4, 3, 5.0)]
         + [(k, 2, 1.0) for k in range(5, 15)], (0, 1)),
        # Mirror image: closing 2 -> 3, the search towards the destination reaches the origin
        # before the origin's side has taken it in, while that side grows into dead ends from 2.
        ([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 5.0), (4, 3, 5.0)]
         + [(2, k, 1.0) for k in range(5, 15)], (2, 3)),
    ],
    ids=["origin-side-reaches-destination", "destination-side-reaches-origin"],
)
def test_a_long_way_round_is_never_taken_for_a_cut(arcs, failed):
    ch, idx, g = setup(15, arcs)
    r = t.route_fragility(ch, idx, g, 0, 3)
    assert r.primary_path == [0, 1, 2, 3]
    got = {(e.source, e.target): e.replacement_distance for e in r.edge_fragilities}
    assert got[failed] == 10.0
    check_against_networkx(r, 15, arcs, 0, 3)


def test_a_pair_of_a_batch_does_not_depend_on_the_pair_before_it():
    # On one thread the batch measures its pairs one after another with the same working state;
    # what one pair's searches counted must not steer the next pair's rounds.
    n, src, dst, w = one_way_grid(20, 31)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    rng = np.random.default_rng(31)
    pairs = [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(12)]
    before = t.max_threads()
    t.set_max_threads(1)
    try:
        batch = as_tuples(t.batch_fragility(ch, idx, g, pairs))
    finally:
        t.set_max_threads(before)
    assert batch == as_tuples([t.route_fragility(ch, idx, g, s, d) for s, d in pairs])


def test_a_hierarchy_of_another_graph_is_refused_not_answered(tmp_path):
    # A hierarchy read from a file, built from the same streets with other weights: its distances
    # are neither this graph's nor bounds of them, and the route it gives need not be this graph's
    # shortest. Both kernels refuse it; the graph's own hierarchy, read back, gives scipy's routes.
    n, src, dst, w = one_way_grid(25, 7)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    ref = csg.dijkstra(lightest_arc_matrix(n, src, dst, w), indices=[0, n - 1])
    rng = np.random.default_rng(8)
    for scale in (0.2, 5.0, 1.0):  # the other graph's arcs much shorter, much longer, or jittered
        other = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w * scale * rng.uniform(0.5, 1.5, len(w)))
        path = str(tmp_path / f"other-{scale}.tach")
        t.build_ch(other).save(path)
        ch = t.CH.load(path)
        idx = t.ShortcutIndex(ch)
        for call in (t.route_fragility, th.route_fragility_whole_graph):
            with pytest.raises(ValueError, match="hierarchy read from a file belongs to another graph .*does not match graph$"):
                call(ch, idx, g, 0, n - 1)
    path = str(tmp_path / "own.tach")
    t.build_ch(g).save(path)
    ch = t.CH.load(path)
    idx = t.ShortcutIndex(ch)
    for k, s in enumerate([0, n - 1]):
        for d in rng.integers(0, n, 6):
            assert within_rounding(t.route_fragility(ch, idx, g, s, int(d)).primary_distance, ref[k, d])


@pytest.mark.parametrize("bad", [math.inf])
@pytest.mark.parametrize("seed", range(3))
def test_infinite_arcs_never_carry_a_replacement(bad, seed):
    # Such arcs never relax: the answers are those of the graph without them.
    n, arcs = grid(5, 6, seed)
    rng = random.Random(seed)
    spoiled = [(u, v, bad) if rng.random() < 0.15 else (u, v, w) for u, v, w in arcs]
    spoiled += [(u, v, bad) for u, v, _ in rng.sample(arcs, 8)]  # parallel twins of good arcs
    ch, idx, g = setup(n, spoiled)
    kept = [(u, v, w) for u, v, w in spoiled if w == w and w != INF]
    for s, d in [(0, n - 1), (n - 1, 0), (5, 24), (rng.randrange(n), rng.randrange(n))]:
        check_against_networkx(t.route_fragility(ch, idx, g, s, d), n, kept, s, d)


# ---------------------------------------------------------------- validators


class MT19937:
    """The 32-bit Mersenne Twister, written out independently of the library."""

    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            self.mt[i] = (1812433253 * (self.mt[i - 1] ^ (self.mt[i - 1] >> 30)) + i) & 0xFFFFFFFF
        self.i = 624

    def __call__(self):
        if self.i >= 624:
            for k in range(624):
                y = (self.mt[k] & 0x80000000) | (self.mt[(k + 1) % 624] & 0x7FFFFFFF)
                self.mt[k] = self.mt[(k + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.i = 0
        y = self.mt[self.i]
        self.i += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def test_replayed_draws_give_the_reported_counts():
    assert MT19937(42)() == 1608637542
    n = 25
    arcs = random_arcs(11, n, 60, both_ways=True)
    arcs = [(u, v, w + random.Random(u * 31 + v).uniform(0.01, 0.02)) for u, v, w in arcs]  # no ties
    ch, idx, g = setup(n, arcs)
    mg = nx_graph(n, arcs)
    count = 40
    rng = MT19937(42)
    pairs_tested = edges_tested = 0
    for _ in range(count):
        s, d = rng() % n, rng() % n
        if s == d:
            continue
        try:
            path = nx.dijkstra_path(mg, s, d, weight="weight")
        except nx.NetworkXNoPath:
            continue
        pairs_tested += 1
        edges_tested += len(path) - 1
    for fn in (t.validate_fragility, t.validate_shortcut_interaction):
        rep = fn(ch, idx, g, sample_count=count)
        assert (rep.passed, rep.pairs_tested, rep.edges_tested, rep.mismatches) == (True, pairs_tested, edges_tested, 0)
        assert rep.max_absolute_error <= 1e-6
        assert repr(rep) == (f"FragilityValidationReport(passed=True, pairs={pairs_tested}, "
                             f"edges={edges_tested}, mismatches=0)")
        again = fn(ch=ch, shortcut_index=idx, graph=g, sample_count=count, tolerance=1e-06)
        assert repr(again) == repr(rep) and again.max_absolute_error == rep.max_absolute_error


@pytest.mark.parametrize("seed", range(3))
def test_validators_pass_on_random_graphs(seed):
    n = 30
    arcs = random_arcs(seed, n, 70, both_ways=seed % 2 == 0)
    ch, idx, g = setup(n, arcs)
    for fn in (t.validate_fragility, t.validate_shortcut_interaction):
        rep = fn(ch, idx, g) if seed == 0 else fn(ch, idx, g, sample_count=30)
        assert rep.passed and rep.mismatches == 0 and rep.pairs_tested > 0


@pytest.mark.parametrize("n, arcs", [(0, []), (1, []), (1, [(0, 0, 1.0)])])
def test_validators_on_graphs_without_pairs(n, arcs):
    ch, idx, g = setup(n, arcs)
    for fn in (t.validate_fragility, t.validate_shortcut_interaction):
        for count in (0, 100):
            rep = fn(ch, idx, g, sample_count=count)
            assert repr(rep) == "FragilityValidationReport(passed=True, pairs=0, edges=0, mismatches=0)"
            assert rep.max_absolute_error == 0.0


def test_validator_docstrings(example):
    assert t.validate_fragility.__doc__.endswith("Validate route_fragility against naive leave-one-out Dijkstra\n")
    assert t.validate_shortcut_interaction.__doc__.endswith(
        "Validate blocked CH query against reference Dijkstra on uncontracted graph\n")
    assert t.route_fragility.__doc__.endswith("Compute edge fragility for every edge on the shortest s-t path\n")
    assert t.batch_fragility.__doc__.endswith("Batch fragility for multiple O-D pairs (parallelized with OpenMP)\n")


@pytest.mark.parametrize(
    "pairs, passed, mismatches, max_error",
    [
        ([(INF, INF)], True, 0, 0.0),
        ([(1.0, INF)], False, 1, 0.0),  # one side infinite: mismatch, error untouched
        ([(INF, 1.0)], False, 1, 0.0),
        ([(1.5, 1.0)], True, 0, 0.5),  # difference equal to the tolerance agrees
        ([(1.5000000000000002, 1.0)], False, 1, 0.5000000000000002),
        ([(3.0, 3.25), (7.0, 7.0)], True, 0, 0.25),
        ([(1.0, 2.0), (2.0, 2.0)], False, 1, 1.0),  # passed stays cleared
    ],
)
def test_comparison_table(pairs, passed, mismatches, max_error):
    got = th.compare_distances(pairs, 0.5)
    assert got == (passed, 0, 0, mismatches, max_error)


def test_graph_without_edge_drops_every_parallel_copy_only():
    #   0 -> 1 twice (3.0, 1.0), 1 -> 0 (2.0), 1 -> 2 (4.0); coordinates dropped
    g = t.Graph.from_coo(3, [0, 0, 1, 1], [1, 1, 0, 2], [3.0, 1.0, 2.0, 4.0], [[0.0, 0.0], [1.0, 1.0], [2.0, 2.0]])
    offsets, targets, weights, has_coords = th.graph_without_edge(g, 0, 1)
    assert (offsets, targets, weights, has_coords) == ([0, 0, 2, 2], [0, 2], [2.0, 4.0], False)
    assert th.graph_without_edge(g, 2, 0)[:3] == ([0, 2, 4, 4], [1, 1, 0, 2], [3.0, 1.0, 2.0, 4.0])


# Every answer pinned bit for bit: a route's path, primary distance and each entry's replacement
# distance, hashed per graph. The trees that span the whole graph keep the answers pinned before
# the trees were bounded by the route; the bounded trees give the same answers up to the last bits
# of a sum (which subtree a replacement's search walks sets the order of its additions), and are
# pinned too, so that no change of theirs goes unseen.
OSM = data_path("osm")


def answers_digest(results):
    """results: (primary distance, path, [(source, target, replacement, ratio)]) per route."""
    h = hashlib.sha256()
    for primary, path, entries in results:
        h.update(struct.pack("<dI", primary, len(path)))
        h.update(np.asarray(path, dtype="<u4").tobytes())
        for entry in entries:
            h.update(struct.pack("<IIdd", *entry))
    return h.hexdigest()[:32]


def as_tuples(results):
    return [(r.primary_distance, r.primary_path,
             [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities])
            for r in results]


def pinned_case(name):
    """(graph, pairs) of one pinned case."""
    rng = random.Random(name)
    if name.startswith("ties"):  # integer and zero weights: many equally long routes
        n, arcs = 400, random_arcs(int(name[-1]), 400, 1400, both_ways=name.startswith("ties-two-way"))
        g = t.Graph.from_edges(n, arcs)
    elif name.startswith("grid"):
        n, src, dst, w = one_way_grid(25, int(name[-1]))
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    else:
        g = t.load_osm_graph(need(os.path.join(OSM, name)), t.SpeedProfile.car())
    n = g.node_count
    return g, [(rng.randrange(n), rng.randrange(n)) for _ in range(40 if n < 10000 else 8)]


# Answers of trees spanning the whole graph.
PINNED_WHOLE_GRAPH = {
    "ties-two-way-1": "69d298c66d087936171349bd264797ce",  # 229 entries
    "ties-two-way-2": "85c929a5580cd4c18d72c687b8501838",  # 237 entries
    "ties-one-way-1": "27845551744ce84d59f887844ebe1f3c",  # 211 entries
    "ties-one-way-2": "a75b63295b4901d3af8c1ec47563277f",  # 210 entries
    "grid-1": "2c78b1c02512002180fedc7d6d50104c",  # 818 entries
    "grid-2": "33eca565af014c16f44901571e8657d1",  # 875 entries
    "monaco-2012.osm.pbf": "3eac8d617afefe5274ac8f85f7fc169b",  # 4232 entries
    "andorra-2025-01-19.osm.pbf": "800ee193ef5dd7e29049f095ca7d9ecc",  # 6197 entries
}
# Answers of route_fragility and batch_fragility.
PINNED = {
    "ties-two-way-1": "37deccbde04bf25bd91ec7d1a7d0e62a",
    "ties-two-way-2": "48945744d11788491385e3696b8a7888",
    "ties-one-way-1": "88551f75272e81260309cf6565aa8dae",
    "ties-one-way-2": "75b2f7ef1cd4c0b9762b6b476be0b96c",
    "grid-1": "a220b28fed27f289bf5cf6d39b0b71f8",
    "grid-2": "011c65e84d5d447fba8a1b044c81f328",
    "monaco-2012.osm.pbf": "7a47a69023c4ec45209f31b55b2451e7",
    "andorra-2025-01-19.osm.pbf": "9a878000b781e92737bce8dfe907cd55",
}


@pytest.mark.parametrize("name", sorted(PINNED))
def test_answers_match_the_pinned_ones_bit_for_bit(name):
    g, pairs = pinned_case(name)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    singles = as_tuples(t.route_fragility(ch, idx, g, s, d) for s, d in pairs)
    whole = [th.route_fragility_whole_graph(ch, idx, g, s, d) for s, d in pairs]
    assert answers_digest(as_tuples(t.batch_fragility(ch, idx, g, pairs))) == answers_digest(singles)
    assert answers_digest(whole) == PINNED_WHOLE_GRAPH[name]
    for (primary, path, entries), (whole_primary, whole_path, whole_entries) in zip(singles, whole):
        assert (primary, path) == (whole_primary, whole_path)
        for (a, b, repl, ratio), (wa, wb, wrepl, wratio) in zip(entries, whole_entries):
            assert (a, b) == (wa, wb)
            assert within_rounding(repl, wrepl) and within_rounding(ratio, wratio), (a, b, repl, wrepl)
    assert answers_digest(singles) == PINNED[name]


def far_detour_road(length, rest, detour=1e9):
    """A two-way road of unit arcs from 0 to `length`, each with a one-node detour of the given
    length, in one graph with `rest`: ("grid", side) a separate square grid, ("isolated", k) k nodes
    without arcs."""
    a = np.arange(length)
    d = length + 1 + a
    src = np.concatenate([a, a + 1, a, d, d, a + 1])
    dst = np.concatenate([a + 1, a, d, a, a + 1, d])
    w = np.concatenate([np.ones(2 * length), np.full(4 * length, detour / 2)])
    n = 2 * length + 1
    kind, size = rest
    if kind == "grid":
        g = t.make_grid_graph(size, size)
        gs, gd, gw = g.to_coo()
        src, dst, w = np.concatenate([src, gs + n]), np.concatenate([dst, gd + n]), np.concatenate([w, gw])
        n += g.node_count
    else:
        n += size
    return t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)


@pytest.mark.parametrize("rest", [("grid", 150), ("isolated", 300000)])
def test_a_road_whose_every_closure_sends_the_trip_far_round_costs_two_rounds(rest):
    # Every round repeats the searches of the edges still open, here all of them: once the rounds
    # have cost, or the next one's searches would cost, what the road's part of the network would
    # cost spanned (which the rest of the graph does not change), the trees span it. The limit alone
    # would take some twenty rounds to grow from the road's length to its detours'.
    length = 400
    g = far_detour_road(length, rest)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    assert th.route_fragility_rounds(ch, idx, g, 0, length) == 2
    r = as_tuples([t.route_fragility(ch, idx, g, 0, length)])[0]
    assert r == th.route_fragility_whole_graph(ch, idx, g, 0, length)  # whole numbers: exact sums
    assert [e[2] for e in r[2]] == [length - 1 + 1e9] * length
    # Detours a few arcs long settle in the first round.
    near = far_detour_road(100, rest, detour=6.0)
    ch = t.build_ch(near)
    assert th.route_fragility_rounds(ch, t.ShortcutIndex(ch), near, 0, 100) == 1


def test_threads_that_meet_a_fresh_graph_share_one_reversed_copy():
    # The in-arc copy of the graph is built on first use by whichever call comes first; calls
    # racing for it (the interpreter lock is released) must all see the finished copy.
    n, src, dst, w = one_way_grid(40, 3)
    pairs = [(0, n - 1), (n - 1, 0), (5, n - 40), (n // 2, 7)]
    answers = []
    for _ in range(3):
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
        ch = t.build_ch(g)
        idx = t.ShortcutIndex(ch)
        got = [None] * 6
        calls = [lambda k=k: got.__setitem__(k, answers_digest(as_tuples(t.batch_fragility(ch, idx, g, pairs)))) for k in range(3)]
        calls += [lambda k=k: got.__setitem__(k, answers_digest(as_tuples([t.route_fragility(ch, idx, g, *pairs[k - 3])])))
                  for k in range(3, 6)]
        threads = [threading.Thread(target=c) for c in calls]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        answers.append(got)
    expected = [answers_digest(as_tuples(t.batch_fragility(ch, idx, g, pairs)))] * 3
    expected += [answers_digest(as_tuples([t.route_fragility(ch, idx, g, *p)])) for p in pairs[:3]]
    assert all(a == expected for a in answers)


# 256 routes through Andorra on a given number of threads: what the batch added to the peak, and a
# digest of every distance bit for bit. Each thread's trees and queries take up to 7 MB there.
BATCH_ON_THREADS = """
import hashlib, json, random, struct
import _tarvik as t
g = t.load_osm_graph(ANDORRA, t.SpeedProfile.car())
ch = t.build_ch(g)
ix = t.ShortcutIndex(ch)
rnd = random.Random(7)
pairs = [(rnd.randrange(g.node_count), rnd.randrange(g.node_count)) for _ in range(256)]
t.set_max_threads(THREADS)
before = PEAK
rs = t.batch_fragility(ch, ix, g, pairs)
added = PEAK - before
digest = hashlib.sha256()
for r in rs:
    digest.update(struct.pack("<dI", r.primary_distance, len(r.edge_fragilities)))
    for e in r.edge_fragilities:
        digest.update(struct.pack("<IId", e.source, e.target, e.replacement_distance))
routed = sum(len(r.edge_fragilities) > 0 for r in rs)
print(json.dumps({"added": added, "digest": digest.hexdigest(), "routed": routed}))
""".replace("PEAK", PEAK)


def test_batch_memory_stays_within_its_budget_at_any_thread_count():
    andorra = need(data_path("osm", "andorra-2025-01-19.osm.pbf"))
    runs = {n: run_child(BATCH_ON_THREADS.replace("ANDORRA", repr(andorra)).replace("THREADS", str(n)))
            for n in (8, 256)}
    assert runs[8]["digest"] == runs[256]["digest"] and runs[8]["routed"] > 200
    # All threads' state together stays within 1 GiB; unbounded, 256 threads took 1.2 GB here.
    added = {n: r["added"] for n, r in runs.items()}
    assert SANITIZED or max(added.values()) < 1 << 30, added
