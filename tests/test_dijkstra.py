"""Four-ary heap and plain Dijkstra against scipy, networkx and a reference heap."""
import heapq
import math
import random

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th

INVALID = 4294967295
INF = math.inf


def random_graph(seed, n, m, integer_weights):
    rng = random.Random(seed)
    edges = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        w = float(rng.randint(0, 4)) if integer_weights else rng.uniform(0.0, 10.0)
        edges.append((u, v, w))
    return t.Graph.from_edges(n, edges), edges


def min_weights(edges):
    best = {}
    for u, v, w in edges:
        if (u, v) not in best or w < best[(u, v)]:
            best[(u, v)] = w
    return best


def scipy_distances(n, edges, source):
    best = min_weights(edges)
    rows = [u for u, _ in best]
    cols = [v for _, v in best]
    # Zero weights are explicit entries in scipy only when stored; shift all by a tiny epsilon is
    # wrong, so store them as the smallest positive float and compare with a tolerance.
    vals = [w if w > 0 else np.finfo(float).tiny for w in best.values()]
    mat = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    return csg.dijkstra(mat, directed=True, indices=source)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("integer_weights", [False, True])
def test_distances_and_tree_match_scipy(seed, integer_weights):
    n = 60
    g, edges = random_graph(seed, n, 200, integer_weights)
    best = min_weights(edges)
    source = seed % n
    r = t.dijkstra(g, source)
    dist, pred = r.distances, r.predecessors
    assert dist.dtype == np.float64 and pred.dtype == np.uint32 and len(dist) == len(pred) == n
    np.testing.assert_allclose(dist, scipy_distances(n, edges, source), rtol=0, atol=1e-9)
    for v in range(n):
        p = int(pred[v])
        if v == source or dist[v] == INF:
            assert p == INVALID
            continue
        assert dist[p] + best[(p, v)] == dist[v]  # exactly: the relaxation stored this sum
        path = t.reconstruct_path(r, source, v)
        assert path[0] == source and path[-1] == v
        assert sum(best[(a, b)] for a, b in zip(path, path[1:])) == pytest.approx(dist[v])
        assert t.dijkstra_pair(g, source, v) == dist[v]
    for v in range(n):
        if dist[v] == INF:
            assert t.reconstruct_path(r, source, v) == []
            assert t.dijkstra_pair(g, source, v) == INF


def test_matches_networkx_on_undirected_grid():
    nx = pytest.importorskip("networkx")
    rng = random.Random(3)
    G = nx.grid_2d_graph(8, 9)
    ids = {node: i for i, node in enumerate(G.nodes)}
    edges = []
    for a, b in G.edges:
        w = rng.uniform(1, 5)
        G[a][b]["weight"] = w
        edges += [(ids[a], ids[b], w), (ids[b], ids[a], w)]
    g = t.Graph.from_edges(len(ids), edges)
    want = nx.single_source_dijkstra_path_length(G, (0, 0))
    got = t.dijkstra(g, 0).distances
    for node, d in want.items():
        assert got[ids[node]] == pytest.approx(d)


def test_small_cases():
    one = t.Graph([0, 0], [], [])
    r = t.dijkstra(one, 0)
    assert r.distances.tolist() == [0.0] and r.predecessors.tolist() == [INVALID]
    assert t.reconstruct_path(r, 0, 0) == [0]
    assert t.dijkstra_pair(one, 0, 0) == 0.0

    # Parallel arcs 0->1 (3, then 2), self-loop on 1, zero-weight arc 1->2, node 3 unreachable.
    g = t.Graph.from_edges(4, [(0, 1, 3.0), (0, 1, 2.0), (1, 1, 0.5), (1, 2, 0.0)])
    r = t.dijkstra(g, 0)
    assert r.distances.tolist() == [0.0, 2.0, 2.0, INF]
    assert r.predecessors.tolist() == [INVALID, 0, 1, INVALID]
    # source is not consulted: the path starts at the search's source.
    assert t.reconstruct_path(r, 2, 2) == [0, 1, 2]
    assert t.reconstruct_path(r, 0, 3) == []
    assert t.dijkstra_pair(g, 0, 3) == INF
    assert t.dijkstra_pair(g, 0, 4) == INF  # beyond the graph: searched out, no error
    assert t.dijkstra_pair(g, 0, 4294967294) == INF


@pytest.mark.parametrize("order", [[(0, 1), (0, 2)], [(0, 2), (0, 1)]])
def test_equal_paths_keep_first_found_predecessor(order):
    r"""Two paths of length 2 from 0 to 3:

        0 -1-> 1 -1-> 3
        0 -1-> 2 -1-> 3
    Node 0's arcs are in `order`; the node expanded first reaches 3 first and keeps it."""
    edges = [(u, v, 1.0) for u, v in order] + [(1, 3, 1.0), (2, 3, 1.0)]
    r = t.dijkstra(t.Graph.from_edges(4, edges), 0)
    assert r.distances[3] == 2.0
    assert r.predecessors[3] == order[0][1]


def test_arrays_are_copies():
    g = t.Graph.from_edges(2, [(0, 1, 1.0)])
    r = t.dijkstra(g, 0)
    a = r.distances
    a[1] = 99.0
    assert r.distances[1] == 1.0
    assert r.predecessors is not r.predecessors


def test_errors():
    g = t.Graph.from_edges(3, [(0, 1, 1.0)])
    empty = t.Graph([0], [], [])
    for fn, args in [(t.dijkstra, (g, 3)), (t.dijkstra, (empty, 0)), (t.dijkstra_pair, (g, 5, 0)),
                     (t.dijkstra_pair, (empty, 0, 0))]:
        with pytest.raises(ValueError) as e:
            fn(*args)
        name = fn.__name__
        assert str(e.value).startswith(name + ": source ")
        assert str(args[1]) in str(e.value) and str(args[0].node_count) in str(e.value)
    r = t.dijkstra(g, 0)
    with pytest.raises(ValueError, match="^reconstruct_path: target 3 "):
        t.reconstruct_path(r, 0, 3)
    with pytest.raises(TypeError):
        t.dijkstra(g, -1)
    with pytest.raises(TypeError):
        t.dijkstra(None, 0)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        t.DijkstraResult()


@pytest.mark.parametrize("fn,args", [
    (t.dijkstra, (0,)), (t.dijkstra_pair, (0, 3)),
])
def test_negative_weights_are_rejected_not_looped(fn, args):
    # 0 -> 1 -> 2 -> 1 with a negative cycle 1 <-> 2 would never end the search.
    g = t.Graph.from_edges(4, [(0, 1, 1.0), (1, 2, 1.0), (2, 1, -5.0)])
    with pytest.raises(ValueError, match=f"^{fn.__name__}: negative edge weight"):
        fn(g, *args)
    # A pair search that settles its target before meeting the negative arc answers normally.
    assert t.dijkstra_pair(g, 0, 1) == 1.0


def test_negative_arc_out_of_reach_and_nan_arcs():
    g = t.Graph.from_edges(4, [(0, 1, 1.0), (2, 3, -1.0), (1, 3, float("nan"))])
    r = t.dijkstra(g, 0)
    assert r.distances.tolist()[:2] == [0.0, 1.0]
    assert r.distances[3] == INF and r.predecessors[3] == INVALID  # a NaN arc never relaxes
    assert t.dijkstra_pair(g, 0, 3) == INF


class RefFourHeap:
    """The heap rules written out independently: strict comparisons, lowest child on ties."""

    def __init__(self):
        self.a = []

    def push(self, node, key):
        self.a.append((node, key))
        i = len(self.a) - 1
        e = self.a[i]
        while i > 0 and e[1] < self.a[(i - 1) // 4][1]:
            self.a[i] = self.a[(i - 1) // 4]
            i = (i - 1) // 4
        self.a[i] = e

    def pop(self):
        top = self.a[0]
        last = self.a.pop()
        if self.a:
            i, n = 0, len(self.a)
            while 4 * i + 1 < n:
                kids = range(4 * i + 1, min(4 * i + 5, n))
                c = min(kids, key=lambda k: (self.a[k][1], k))
                if not self.a[c][1] < last[1]:
                    break
                self.a[i] = self.a[c]
                i = c
            self.a[i] = last
        return top


def test_heap_pops_in_key_order():
    popped, _ = th.four_heap_run([("push", 0, 5.0), ("push", 1, 3.0), ("push", 2, 3.0), ("push", 3, 1.0)]
                                 + [("pop", 0, 0.0)] * 4)
    assert [k for _, k in popped] == [1.0, 3.0, 3.0, 5.0]


@pytest.mark.parametrize("seed", range(5))
def test_heap_tie_order_matches_reference(seed):
    rng = random.Random(seed)
    ops, ref, want, live = [], RefFourHeap(), [], 0
    for step in range(600):
        if live and rng.random() < 0.45:
            ops.append(("pop", 0, 0.0))
            want.append(ref.pop())
            live -= 1
        else:
            node, key = step, float(rng.randint(0, 6))  # many equal keys
            ops.append(("push", node, key))
            ref.push(node, key)
            live += 1
    popped, _ = th.four_heap_run(ops)
    assert popped == want


def test_heap_storage_survives_clear():
    fill = [("push", i, float(10 - i)) for i in range(10)]
    ops = fill + [("clear", 0, 0.0)] + fill[:10] + [("pop", 0, 0.0)] * 10 + fill + [("push", 99, 0.5)]
    popped, capacity = th.four_heap_run(ops)
    peak = capacity[9]
    assert capacity[10:30] == [peak] * 20  # refilling to the old peak reuses the storage
    assert [k for _, k in popped] == sorted(k for _, k in popped)
    assert capacity[-1] >= 11
    popped, capacity = th.four_heap_run([("reserve", 1000, 0.0), ("push", 1, 1.0)])
    assert capacity == [capacity[0]] * 2 and capacity[0] >= 1000


def test_concurrent_searches_on_one_graph():
    # dijkstra runs without the interpreter lock: searches from several threads share the graph.
    from concurrent.futures import ThreadPoolExecutor
    g, _ = random_graph(9, 400, 2000, False)
    want = [t.dijkstra(g, s).distances for s in range(8)]
    with ThreadPoolExecutor(4) as ex:
        got = list(ex.map(lambda s: t.dijkstra(g, s).distances, range(8)))
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)
