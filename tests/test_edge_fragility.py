"""Whole-graph edge fragility against networkx brute force over every undirected edge."""
import math
import random

import networkx as nx
import numpy as np
import pytest

import _tarvik as t

INF = math.inf


def setup(n, arcs):
    g = t.Graph.from_edges(n, arcs)
    ch = t.build_ch(g)
    return ch, t.ShortcutIndex(ch), g


def two_way(pairs):
    return [a for u, v, w in pairs for a in ((u, v, w), (v, u, w))]


def nx_dist(mg, a, b):
    try:
        return nx.dijkstra_path_length(mg, a, b, weight="weight")
    except nx.NetworkXNoPath:
        return INF


def brute_force(n, g):
    """Per arc in CSR order: (ratio, replacement) by removing the undirected edge both ways."""
    src, dst, w = g.to_coo()
    mg = nx.MultiDiGraph()
    mg.add_nodes_from(range(n))
    for u, v, x in zip(src.tolist(), dst.tolist(), w.tolist()):
        mg.add_edge(u, v, weight=x)
    bridge = t.bridge_edge_info(g).is_bridge
    per_edge = {}
    ratio, repl = [], []
    for i, (u, v) in enumerate(zip(src.tolist(), dst.tolist())):
        if u == v:
            ratio.append(1.0)
            repl.append(INF)
            continue
        a, b = min(u, v), max(u, v)
        if (a, b) not in per_edge:
            if bridge[i]:
                per_edge[(a, b)] = (INF, INF)
            else:
                base = nx_dist(mg, a, b)
                h = mg.copy()
                for x, y in ((a, b), (b, a)):
                    while h.has_edge(x, y):
                        h.remove_edge(x, y)
                r = nx_dist(h, a, b)
                per_edge[(a, b)] = (INF if r == INF or base <= 0 else r / base, r)
        ratio.append(per_edge[(a, b)][0])
        repl.append(per_edge[(a, b)][1])
    return np.array(ratio), np.array(repl)


def test_triangle_with_pendant():
    #   0 --1-- 1
    #    \     /
    #     1   1
    #      \ /
    #       2 --1-- 3   (pendant, a bridge)
    ch, idx, g = setup(4, two_way([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0), (2, 3, 1.0)]))
    r = t.edge_fragility(ch, idx, g)
    src, dst, _ = g.to_coo()
    pendant = [(u, v) in ((2, 3), (3, 2)) for u, v in zip(src.tolist(), dst.tolist())]
    for i, is_pendant in enumerate(pendant):
        got = (r.fragility_ratio[i], r.replacement_distance[i], r.is_bridge[i], r.stranded_count[i])
        assert got == ((INF, INF, 1, 1) if is_pendant else (2.0, 2.0, 0, 0))
    assert (r.fragility_ratio.dtype, r.replacement_distance.dtype, r.stranded_count.dtype, r.is_bridge.dtype) == (
        np.float64, np.float64, np.uint32, np.uint8)
    a = r.fragility_ratio
    a[:] = 0
    assert r.fragility_ratio[0] == 2.0 or pendant[0]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("both_ways", [True, False])
def test_matches_brute_force(seed, both_ways):
    rng = random.Random(seed)
    n = 22
    arcs = []
    for _ in range(40):
        u, v = rng.randrange(n), rng.randrange(n)
        w = float(rng.randint(0, 5)) if rng.random() < 0.3 else rng.uniform(0.5, 6.0)
        arcs += [(u, v, w), (v, u, w)] if both_ways else [(u, v, w)]
    ch, idx, g = setup(n, arcs)
    r = t.edge_fragility(ch, idx, g)
    ratio, repl = brute_force(n, g)
    np.testing.assert_allclose(r.replacement_distance, repl, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.fragility_ratio, ratio, rtol=1e-12, atol=1e-12)
    info = t.bridge_edge_info(g)
    assert (r.is_bridge == info.is_bridge).all() and (r.stranded_count == info.cut_size).all()


@pytest.mark.parametrize(
    "arcs, expected",
    [
        # self-loop: untouched defaults
        ([(0, 0, 2.0), (0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (0, 2, 1.0), (2, 0, 1.0)],
         {(0, 0): (1.0, INF, 0, 0)}),
        # weight 5 edge beside a path of length 3: base 3, replacement 3
        (two_way([(0, 1, 5.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0)]), {(0, 1): (1.0, 3.0, 0, 0)}),
        # three arcs between a pair: never a bridge, yet nothing else joins them
        ([(0, 1, 1.0), (0, 1, 2.0), (1, 0, 1.0)], {(0, 1): (INF, INF, 0, 0), (1, 0): (INF, INF, 0, 0)}),
        # one-way arc b -> a is rated from a to b
        ([(1, 0, 1.0), (0, 2, 1.0), (2, 1, 1.0)], {(1, 0): (1.0, 2.0, 0, 0)}),
        # zero-length base: no finite inflation
        (two_way([(0, 1, 0.0), (1, 2, 0.0), (0, 2, 0.0)]), {(0, 1): (INF, 0.0, 0, 0)}),
    ],
)
def test_edge_cases(arcs, expected):
    n = 1 + max(max(u, v) for u, v, _ in arcs)
    ch, idx, g = setup(n, arcs)
    r = t.edge_fragility(ch, idx, g)
    src, dst, _ = g.to_coo()
    for i, (u, v) in enumerate(zip(src.tolist(), dst.tolist())):
        if (u, v) in expected:
            assert (r.fragility_ratio[i], r.replacement_distance[i], r.is_bridge[i], r.stranded_count[i]) == expected[(u, v)]


def test_options_and_empty_graph():
    arcs = two_way([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0), (2, 3, 1.0)])
    ch, idx, g = setup(4, arcs)
    cfg = t.EdgeFragilityConfig()
    assert (cfg.compute_ratio, cfg.compute_stranded) == (True, True)
    cfg.compute_ratio = False
    r = t.edge_fragility(ch, idx, g, cfg)
    assert (r.fragility_ratio == 1.0).all() and (r.replacement_distance == INF).all()
    assert r.is_bridge.sum() == 2 and r.stranded_count.sum() == 2
    cfg = t.EdgeFragilityConfig()
    cfg.compute_stranded = False
    r = t.edge_fragility(ch=ch, shortcut_index=idx, graph=g, config=cfg)
    assert (r.stranded_count == 0).all() and r.is_bridge.sum() == 2 and np.isinf(r.fragility_ratio).sum() == 2
    ch, idx, g = setup(3, [])
    r = t.edge_fragility(ch, idx, g)
    assert [len(a) for a in (r.fragility_ratio, r.replacement_distance, r.stranded_count, r.is_bridge)] == [0] * 4
    with pytest.raises(TypeError, match=r": No constructor defined!$"):
        t.EdgeFragilityResult()
    assert t.edge_fragility.__doc__.endswith(
        "Per-edge fragility over the whole graph: path-inflation ratio (INF for bridges) plus stranded cut size, "
        "one entry per edge in CSR order (aligned with Graph.to_coo()).\n")


@pytest.mark.parametrize("edges", [8, 9])
def test_thread_count_does_not_change_results(edges):
    rng = random.Random(edges)
    n = 7
    pairs = set()
    while len(pairs) < edges:
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            pairs.add((min(u, v), max(u, v)))
    ch, idx, g = setup(n, two_way([(u, v, rng.uniform(1, 3)) for u, v in sorted(pairs)]))
    before = t.max_threads()
    runs = []
    try:
        for threads in (1, 3, 8):
            t.set_max_threads(threads)
            r = t.edge_fragility(ch, idx, g)
            runs.append((r.fragility_ratio.tolist(), r.replacement_distance.tolist()))
    finally:
        t.set_max_threads(before)
    assert runs[0] == runs[1] == runs[2]
    ratio, repl = brute_force(n, g)
    np.testing.assert_allclose(runs[0][1], repl, rtol=1e-12)


def test_hierarchy_of_another_graph_is_refused():
    ch, idx, g = setup(4, two_way([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0)] * 3))
    other = t.Graph.from_edges(5, [(0, 1, 1.0)] * 12)
    with pytest.raises(ValueError, match=r"^edge_fragility: hierarchy \(4 nodes\) does not match graph \(5 nodes\)$"):
        t.edge_fragility(ch, idx, other)
    with pytest.raises(ValueError, match="^edge_fragility: shortcut index was built over another hierarchy$"):
        t.edge_fragility(t.build_ch(g), idx, g)
