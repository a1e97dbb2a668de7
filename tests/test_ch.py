"""Contraction hierarchy: construction, point-to-point queries and distance matrices.

Oracles: networkx / scipy shortest paths on seeded random multigraphs; the hierarchy's own
invariants are read through the test hook.
"""
import gc
import random

import networkx as nx
import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
import _tarvik_testing as th

INVALID = 0xFFFFFFFF


def random_multigraph(seed, n, m, max_w=9, zero=True):
    """Directed multigraph with self-loops, parallel arcs and (usually) unreachable pairs."""
    rng = random.Random(seed)
    arcs = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        arcs.append((u, v, float(rng.randint(0 if zero else 1, max_w))))
    for _ in range(n // 5):  # parallel copies
        u, v, w = arcs[rng.randrange(len(arcs))]
        arcs.append((u, v, float(rng.randint(0 if zero else 1, max_w))))
    for _ in range(3):
        u = rng.randrange(n)
        arcs.append((u, u, float(rng.randint(0, max_w))))
    return arcs


def make_graph(n, arcs):
    return t.Graph.from_edges(n, [(u, v, w) for u, v, w in arcs])


def nx_all_pairs(n, arcs):
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(arcs)
    d = np.full((n, n), np.inf)
    for s, row in nx.all_pairs_dijkstra_path_length(g):
        for v, x in row.items():
            d[s, v] = x
    return d


def lightest(arcs):
    best = {}
    for u, v, w in arcs:
        best[(u, v)] = min(w, best.get((u, v), np.inf))
    return best


def build(g, mode):
    if mode == "sequential":
        return t.build_ch(g)
    cfg = t.CHBuildConfig()
    cfg.parallel = True
    cfg.batch_size = {"parallel": 0, "parallel-b1": 1, "parallel-b3": 3}[mode]
    return t.build_ch_with_config(g, cfg)


MODES = ["sequential", "parallel", "parallel-b1", "parallel-b3"]


def check_invariants(ch, n, arcs):
    """Invariants of the record, checked from its arrays alone."""
    a = th.ch_arrays(ch)
    level, order = np.array(a["level"]), np.array(a["order"])
    assert a["num_nodes"] == n
    assert sorted(level.tolist()) == list(range(n))
    assert all(order[level[v]] == v for v in range(n))
    final = []  # (tail, head, weight, middle)
    for side in ("up", "down"):
        off = a[side + "_offsets"]
        assert len(off) == n + 1 and off[0] == 0 and off[-1] == len(a[side + "_targets"])
        assert all(off[i] <= off[i + 1] for i in range(n))
        for v in range(n):
            for i in range(off[v], off[v + 1]):
                x = a[side + "_targets"][i]
                assert level[v] < level[x]
                tail, head = (v, x) if side == "up" else (x, v)
                final.append((tail, head, a[side + "_weights"][i], a[side + "_middle"][i]))
    # Every graph arc between distinct nodes survives (possibly lowered).
    non_loops = [(u, v) for u, v, _ in arcs if u != v]
    assert len(final) >= len(non_loops)
    kept = sorted((u, v) for u, v, _, mid in final if mid == INVALID)
    assert len(kept) <= len(non_loops)
    # arc_middle: one key per distinct pair, self-loops included; middles ranked below both ends.
    middles = a["arc_middle"]
    keys = {(k >> 32, k & INVALID) for k in middles}
    assert keys == {(u, v) for u, v, _ in arcs} | {(u, v) for u, v, _, _ in final}
    best = {}
    for u, v, w, mid in final:
        best.setdefault((u, v), []).append((w, mid))
    for u, v, _ in arcs:
        if u == v:
            assert middles[(u << 32) | v] == INVALID
    lightest_final = {k: min(w for w, _ in ws) for k, ws in best.items()}
    for u, v, w, mid in final:
        if mid == INVALID:
            continue
        assert level[mid] < level[u] and level[mid] < level[v]
        # The shortcut stands for u -> mid -> v over arcs no heavier than it.
        assert lightest_final[(u, mid)] + lightest_final[(mid, v)] <= w
    for k, mid in middles.items():
        u, v = k >> 32, k & INVALID
        if mid != INVALID:
            assert level[mid] < level[u] and level[mid] < level[v]
    assert th.ch_check(ch) == ""
    return a


def check_path(path, dist, s, target, light):
    assert path[0] == s and path[-1] == target
    total = 0.0
    for a, b in zip(path, path[1:]):
        assert (a, b) in light, f"{a}->{b} is not an arc of the graph"
        total += light[(a, b)]
    assert total == dist


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("seed,n,m", [(1, 12, 30), (2, 25, 45), (3, 40, 120), (4, 60, 90), (5, 30, 200)])
def test_distances_and_routes_match_networkx(seed, n, m, mode):
    arcs = random_multigraph(seed, n, m)
    g = make_graph(n, arcs)
    ch = build(g, mode)
    check_invariants(ch, n, arcs)
    expected = nx_all_pairs(n, arcs)
    q = t.CHQuery(ch)
    light = lightest(arcs)
    for s in range(n):
        for v in range(n):
            d = q.distance(s, v)
            assert d == expected[s, v], (s, v)
            r = q.route(s, v)
            assert r.distance == d
            if d == np.inf:
                assert r.path == []
            else:
                check_path(r.path, d, s, v, light)
    assert np.array_equal(q.distance_matrix(list(range(n)), list(range(n))), expected)


@pytest.mark.parametrize("seed", [11, 12])
def test_larger_grid_against_scipy(seed):
    rng = np.random.default_rng(seed)
    rows, cols = 30, 40
    idx = np.arange(rows * cols).reshape(rows, cols)
    pairs = np.concatenate([np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
                            np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1)])
    keep = rng.random(len(pairs)) > 0.1
    pairs = pairs[keep]
    w = rng.integers(1, 50, len(pairs)).astype(float)
    oneway = rng.random(len(pairs)) < 0.2
    src = np.concatenate([pairs[:, 0], pairs[~oneway, 1]]).astype(np.uint32)
    dst = np.concatenate([pairs[:, 1], pairs[~oneway, 0]]).astype(np.uint32)
    ww = np.concatenate([w, w[~oneway] + rng.integers(0, 3, (~oneway).sum())])
    n = rows * cols
    g = t.Graph.from_coo(n, src, dst, ww)
    ch = t.build_ch(g)
    mat = csr_matrix((ww, (src, dst)), shape=(n, n))
    origins = rng.choice(n, 25, replace=False)
    expected = sp_dijkstra(mat, indices=origins)
    q = t.CHQuery(ch)
    dests = rng.choice(n, 60, replace=False)
    got = q.distance_matrix(origins.tolist(), dests.tolist())
    assert np.array_equal(got, expected[:, dests])
    light = lightest(zip(src.tolist(), dst.tolist(), ww.tolist()))
    for i, s in enumerate(origins[:5]):
        for v in dests[:10]:
            r = t.route(ch_query=q, source=int(s), target=int(v))
            assert r.distance == expected[i, v]
            if r.distance < np.inf:
                check_path(r.path, r.distance, s, v, light)


@pytest.mark.parametrize("n,arcs,text", [
    (0, [], "CH(nodes=0, up_edges=0, down_edges=0)"),
    (4, [], "CH(nodes=4, up_edges=0, down_edges=0)"),
    (2, [(0, 1, 1.0), (1, 0, 2.0)], "CH(nodes=2, up_edges=1, down_edges=1)"),
])
def test_small_hierarchies(n, arcs, text):
    ch = t.build_ch(make_graph(n, arcs))
    assert repr(ch) == text
    assert ch.num_nodes == n
    a = check_invariants(ch, n, arcs)
    assert a["up_offsets"] == [0] * (n + 1) or arcs


def test_parallel_arcs_and_self_loops_in_record():
    # 0 -5-> 1, 0 -3-> 1, 1 -2-> 1 (self-loop)
    arcs = [(0, 1, 5.0), (0, 1, 3.0), (1, 1, 2.0)]
    ch = t.build_ch(make_graph(2, arcs))
    a = th.ch_arrays(ch)
    assert sorted(a["up_weights"] + a["down_weights"]) == [3.0, 5.0]
    assert a["arc_middle"] == {(0 << 32) | 1: INVALID, (1 << 32) | 1: INVALID}
    assert repr(ch).endswith(f"up_edges={len(a['up_targets'])}, down_edges={len(a['down_targets'])})")


def test_route_results_and_reprs():
    #   0 --2.5--> 1 --0--> 2 --10--> 3      4 (isolated)
    g = make_graph(5, [(0, 1, 2.5), (1, 2, 0.0), (2, 3, 10.0)])
    q = t.CHQuery(t.build_ch(g))
    r = q.route(0, 3)
    assert (r.distance, r.path) == (12.5, [0, 1, 2, 3])
    assert repr(r) == "RouteResult(distance=12.500000, path_len=4)"
    assert repr(q.route(1, 2)) == "RouteResult(distance=0.000000, path_len=2)"
    none = q.route(3, 0)
    assert (none.distance, none.path, repr(none)) == (np.inf, [], "RouteResult(no path)")
    same = q.route(4, 4)
    assert (same.distance, same.path) == (0.0, [4])
    assert q.distance(4, 4) == 0.0
    p = r.path
    p.append(99)
    assert r.path == [0, 1, 2, 3]
    with pytest.raises(AttributeError):
        r.distance = 1.0


@pytest.mark.parametrize("call", [
    lambda ch, q: q.distance(5, 0), lambda ch, q: q.distance(0, 5), lambda ch, q: q.route(5, 5),
    lambda ch, q: q.distance(5, 5), lambda ch, q: t.route(ch_query=q, source=0, target=7),
    lambda ch, q: q.distance_matrix([0, 5], [0]), lambda ch, q: q.distance_matrix([0], [1, 2, 9]),
    lambda ch, q: t.find_alternative_routes(ch, 0, 5), lambda ch, q: t.find_alternative_routes(ch, 7, 0),
    # Equal ends have no alternative, but only inside the hierarchy.
    lambda ch, q: t.find_alternative_routes(ch, 7, 7),
    lambda ch, q: t.find_alternative_routes(t.build_ch(t.Graph([0], [], [])), 0, 0),
])
def test_ids_out_of_range(call):
    ch = t.build_ch(make_graph(5, [(0, 1, 1.0)]))
    with pytest.raises(IndexError, match=r"^[\w.]+: node id \d+ out of range \(hierarchy has [05] nodes\)$"):
        call(ch, t.CHQuery(ch))


def test_constructors_and_argument_errors(triangle):
    with pytest.raises(TypeError, match="^_tarvik.CH: No constructor defined!$"):
        t.CH()
    with pytest.raises(TypeError, match="No constructor defined!$"):
        t.RouteResult()
    with pytest.raises(TypeError):
        t.build_ch(None)
    with pytest.raises(TypeError):
        t.CHQuery(None)
    q = t.CHQuery(t.build_ch(triangle))
    with pytest.raises(TypeError):
        q.distance(-1, 0)
    with pytest.raises(TypeError):
        q.distance_matrix([0, -1], [0])
    assert t.build_ch.__doc__.strip().endswith("Build contraction hierarchy from graph")


def test_query_keeps_hierarchy_alive_and_reuses_workspace():
    arcs = random_multigraph(7, 30, 80, zero=False)
    expected = nx_all_pairs(30, arcs)
    q = t.CHQuery(t.build_ch(make_graph(30, arcs)))
    gc.collect()
    rng = random.Random(3)
    pairs = [(rng.randrange(30), rng.randrange(30)) for _ in range(300)]
    for s, v in pairs:
        assert q.distance(s, v) == expected[s, v]
    fresh = [t.CHQuery(q_ch).distance(s, v) for (s, v) in pairs[:20] for q_ch in [t.build_ch(make_graph(30, arcs))]]
    assert fresh == [expected[s, v] for s, v in pairs[:20]]


def test_distance_matrix_shapes_and_isolation():
    arcs = [(0, 1, 1.0), (1, 2, 2.0), (3, 0, 4.0)]
    q = t.CHQuery(t.build_ch(make_graph(4, arcs)))
    assert q.distance_matrix([], [0, 1]).shape == (0, 2)
    assert q.distance_matrix([0, 1, 2], []).shape == (3, 0)
    before = q.route(3, 2)
    m = q.distance_matrix([3, 2, 0], [2, 0, 3])
    assert m.dtype == np.float64 and m.flags["C_CONTIGUOUS"]
    assert np.array_equal(m, [[7.0, 4.0, 0.0], [0.0, np.inf, np.inf], [3.0, 0.0, np.inf]])
    after = q.route(3, 2)
    assert (after.distance, after.path) == (before.distance, before.path) == (7.0, [3, 0, 1, 2])
    assert t.CHQuery.distance_matrix.__doc__.strip().endswith(
        "Compute distance matrix, returns numpy array (origins x destinations)")


def test_witness_search_rules():
    # 0 -1-> 1 -2-> 2, 0 -5-> 3 -0-> 2
    g = make_graph(4, [(0, 1, 1.0), (1, 2, 2.0), (0, 3, 5.0), (3, 2, 0.0)])
    assert th.witness_search(g, 0, 2, 99, 500, 3.0) == (True, True)   # exactly the bound
    assert th.witness_search(g, 0, 2, 99, 500, 2.5) == (False, True)
    assert th.witness_search(g, 0, 2, 1, 500, 5.0) == (True, True)    # around the avoided node
    assert th.witness_search(g, 0, 2, 1, 500, 4.0) == (False, True)
    assert th.witness_search(g, 0, 2, 99, 0, 10.0) == (False, True)   # limit 0 settles nothing
    assert th.witness_search(g, 0, 2, 99, 1, 10.0) == (False, True)   # only the source settles
    assert th.witness_search(g, 0, 2, 99, 2, 10.0) == (False, True)   # 0 and 1 settled, 2 not
    assert th.witness_search(g, 0, 2, 99, 3, 10.0) == (True, True)


@pytest.mark.parametrize("arcs,v,deleted,level,expected", [
    ([], 0, 0, 0, 0.0),
    ([(0, 1, 1.0), (1, 2, 1.0)], 1, 0, 0, -190.0),                        # S=1, E=2
    ([(0, 1, 1.0), (1, 2, 1.0)], 1, 3, 5, -190.0 + 360.0 + 5.0),
    ([(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0)], 1, 0, 0, -380.0),  # S=2, E=4
    # A self-loop counts twice in E and pairs with both neighbours: S=4, E=6.
    ([(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (1, 1, 1.0)], 1, 0, 0, -380.0),
    ([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 2.0)], 1, 0, 0, -380.0),           # witness: S=0, E=2
    ([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 2.0)], 1, 2**32 - 1, 0, -380.0 - 120.0),  # D taken as signed
])
def test_node_priority(arcs, v, deleted, level, expected):
    g = make_graph(3 if arcs else 1, arcs)
    assert th.node_priority(g, v, deleted, level) == expected


@pytest.mark.parametrize("n,expected", [
    (0, []),
    (150, [100 * k // 150 for k in range(1, 151)]),
    (250, [100 * k // 250 for k in range(2, 251, 2)]),
    (1000, list(range(1, 101))),
])
def test_progress_cadence(n, expected):
    g = make_graph(n, [(i, i + 1, 1.0) for i in range(n - 1)])
    _, calls = th.build_ch_progress(g, False, 0, 0)
    assert calls == expected


def test_parallel_progress_and_worker_independence():
    arcs = random_multigraph(21, 300, 900, zero=False)
    g = make_graph(300, arcs)
    runs = [th.build_ch_progress(g, True, 40, w) for w in (1, 3, 8)]  # 40 > 8: workers start
    calls = runs[0][1]
    assert calls[-1] == 100 and calls == sorted(calls) and len(calls) >= 300 // 40
    # With an explicit batch size the hierarchy does not depend on the worker count.
    for record, c in runs[1:]:
        assert c == calls
        for key in ("level", "up_offsets", "up_targets", "up_weights", "down_targets", "arc_middle"):
            assert record[key] == runs[0][0][key], key
    empty, none = th.build_ch_progress(make_graph(0, []), True, 0, 4)
    assert none == [] and empty["up_offsets"] == [0]
    _, single = th.build_ch_progress(g, True, 1, 3)  # one node per pass
    assert len(single) == 300 and single[-1] == 100


def test_unpacking_ends_on_hostile_middle_maps():
    # (0,1) -> 2 is a sound expansion; (0,2) -> 1 names a middle ranked above 2 and so is taken
    # as a graph arc; (3,4) -> 4 points at its own end.
    level = [4, 1, 0, 3, 2]
    middles = [(0, 1, 2), (0, 2, 1), (3, 4, 4)]
    assert th.unpack_edge_with_middles(5, level, middles, 0, 1) == [0, 2, 1]
    assert th.unpack_edge_with_middles(5, level, middles, 3, 4) == [3, 4]
    assert th.unpack_edge_with_middles(5, level, [(0, 1, 7)], 0, 1) == [0, 1]


def test_build_config_binding(triangle):
    cfg = t.CHBuildConfig()
    assert (cfg.parallel, cfg.batch_size) == (False, 0)
    assert not hasattr(cfg, "witness_settle_limit") and not hasattr(cfg, "edge_difference_weight")
    with pytest.raises(TypeError):
        cfg.batch_size = -1
    with pytest.raises(TypeError):
        t.build_ch_with_config(triangle)  # the config has no default
    assert t.build_ch_with_config.__doc__.strip().endswith("Build CH with custom configuration")
    cfg.parallel, cfg.batch_size = True, 2
    q = t.CHQuery(t.build_ch_with_config(graph=triangle, config=cfg))
    assert [q.distance(0, 1), q.distance(1, 2), q.distance(2, 0)] == [1.0, 6.5, np.inf]
