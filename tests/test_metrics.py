"""Network-wide metrics: graph matrices, algebraic connectivity, edge betweenness, Kirchhoff index and
natural connectivity, checked against networkx / numpy / scipy oracles."""
import math
import re
from fractions import Fraction

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import _tarvik as t
import _tarvik_testing as hook
import mt64
from child_peak import SANITIZED, run_child
import fiedler_oracle as FO
from lock_probe import assert_releases
from shared_data import data_path, missing_reason
import scipy.sparse.csgraph  # noqa: F401  (sp.csgraph)


# ---------------------------------------------------------------------------------------------
# helpers


def graph_of(n, arcs):
    """Graph from (u, v, w) arcs, keeping their order within each source row."""
    return t.Graph.from_edges(n, [(u, v, float(w)) for u, v, w in arcs])


def random_arcs(n, m, seed, wmax=3, two_way=0.5):
    """Distinct directed arcs without self-loops; small integer weights make many equal-length paths."""
    rng = np.random.default_rng(seed)
    seen, arcs = set(), []
    while len(arcs) < m:
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if u == v or (u, v) in seen:
            continue
        seen.add((u, v))
        arcs.append((u, v, int(rng.integers(1, wmax + 1))))
        if rng.random() < two_way and (v, u) not in seen and len(arcs) < m:
            seen.add((v, u))
            arcs.append((v, u, int(rng.integers(1, wmax + 1))))
    return arcs


def grid_arcs(width, height):
    r"""Two-way unit grid; node (row, col) is row * width + col.

        0 - 1 - 2
        |   |   |
        3 - 4 - 5
    """
    arcs = []
    for r in range(height):
        for c in range(width):
            u = r * width + c
            if c + 1 < width:
                arcs += [(u, u + 1, 1), (u + 1, u, 1)]
            if r + 1 < height:
                arcs += [(u, u + width, 1), (u + width, u, 1)]
    return arcs


def grid_graph(width, height):
    arcs = np.array(grid_arcs(width, height), dtype=np.int64).reshape(-1, 3)
    return t.Graph.from_coo(width * height, arcs[:, 0].astype(np.uint32), arcs[:, 1].astype(np.uint32),
                            arcs[:, 2].astype(np.float64))


def digraph(n, arcs):
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(arcs)
    return g


def csr_index(graph):
    src, dst, _ = graph.to_coo()
    return {(int(u), int(v)): i for i, (u, v) in enumerate(zip(src, dst))}


def undirected_laplacian(n, arcs):
    a = np.zeros((n, n))
    for u, v, _ in arcs:
        if u != v:
            a[u, v] = a[v, u] = 1.0
    return np.diag(a.sum(axis=1)) - a


def adjacency(n, arcs):
    a = np.zeros((n, n))
    for u, v, _ in arcs:
        a[u, v] = a[v, u] = 1.0
    return a


def sampled_sources(n, k, seed):
    """Replays the seeded shuffle of 0..n-1 and keeps the first k entries."""
    v = list(range(n))
    mt64.shuffle(v, mt64.MT64(seed))
    return v[:k]


@pytest.fixture
def max_threads_restored():
    before = t.max_threads()
    yield
    t.set_max_threads(before)


# ---------------------------------------------------------------------------------------------
# graph matrices


@pytest.mark.parametrize(
    "n, arcs",
    [
        (2, [(0, 1, 1.0), (1, 0, 5.0)]),
        (2, [(0, 1, 1.0), (0, 1, 2.0), (0, 1, 3.0)]),
        (4, [(0, 1, 1.0), (2, 2, 1.0), (2, 0, 1.0)]),  # self-loop on 2, node 3 isolated
        (3, [(0, 1, 0.0), (1, 2, math.inf), (2, 0, math.nan)]),
        (5, [(4, 0, 1.0), (0, 4, 1.0), (1, 1, 2.0), (3, 1, 1.0)]),
    ],
)
def test_matrices_follow_the_undirected_shape(n, arcs):
    a, a_stored = hook.build_adjacency(graph_of(n, arcs))
    l, l_stored = hook.build_laplacian(graph_of(n, arcs))
    expected_a = adjacency(n, arcs)
    np.testing.assert_array_equal(a, expected_a)
    off = expected_a - np.diag(np.diag(expected_a))
    np.testing.assert_array_equal(l, np.diag(off.sum(axis=1)) - off)
    # A stores exactly its non-zeros; L stores every diagonal entry, explicit zeros included.
    assert sorted(a_stored) == sorted(zip(*np.nonzero(expected_a)))
    assert set((i, i) for i in range(n)) <= set(l_stored)


def test_matrices_of_empty_graph():
    g = t.Graph([0], [], [])
    assert hook.build_adjacency(g)[0].shape == (0, 0)
    assert hook.build_laplacian(g)[0].shape == (0, 0)


# ---------------------------------------------------------------------------------------------
# edge betweenness


def test_betweenness_records():
    c = t.BetweennessConfig()
    assert (c.sample_sources, c.range_limit, c.seed, c.deterministic, c.edge_capacity) == (0, 0.0, 42, False, [])
    c.edge_capacity = [1.0, 2.0]
    c.edge_capacity.append(3.0)  # a copy: the record keeps its own list
    assert c.edge_capacity == [1.0, 2.0]
    assert t.BetweennessConfig.edge_capacity.__doc__ == (
        "Optional per-edge capacity (CSR order); when set, the result's `criticality` = betweenness / capacity "
        "is populated.")
    assert t.BetweennessResult.criticality.__doc__ == (
        "Capacity-normalized betweenness (load/capacity); empty unless BetweennessConfig.edge_capacity was "
        "supplied.")
    assert t.edge_betweenness.__doc__.splitlines()[-1] == "Compute edge betweenness centrality via Brandes' algorithm"
    with pytest.raises(TypeError):
        t.BetweennessResult()
    r = t.edge_betweenness(graph_of(2, [(0, 1, 1.0)]))
    r.edge_scores.append(9.0)
    assert r.edge_scores == [1.0]
    with pytest.raises(AttributeError):
        r.sources_used = 3
    with pytest.raises(TypeError):
        t.edge_betweenness(None)
    with pytest.raises(TypeError):
        t.edge_betweenness(graph_of(2, []), None)


@pytest.mark.parametrize(
    "n, arcs, edge_scores, node_scores",
    [
        (0, [], [], []),
        (1, [], [], [0.0]),
        (3, [(0, 1, 1), (1, 2, 1)], [2.0, 2.0], [0.0, 1.0, 0.0]),
        (4, [(0, 1, 1), (0, 2, 1), (1, 3, 1), (2, 3, 1)], [1.5] * 4, [0.0, 0.5, 0.5, 0.0]),
        # Routes 0-1-3 (1 + 2) and 0-2-3 (2 + 1 + 5e-11) tie when the longer is found second; a
        # route shorter by 5e-11 found second replaces the first.
        (4, [(0, 1, 1), (0, 2, 2), (1, 3, 2), (2, 3, 1 + 5e-11)], [1.5] * 4, [0.0, 0.5, 0.5, 0.0]),
        (4, [(0, 1, 1), (0, 2, 2), (1, 3, 2), (2, 3, 1 - 5e-11)], [1.0, 2.0, 1.0, 2.0], [0.0, 0.0, 1.0, 0.0]),
        # An arc of infinite or NaN weight carries nothing.
        (3, [(0, 1, 1), (1, 2, math.inf), (0, 2, math.nan)], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
    ],
)
def test_betweenness_small_cases(n, arcs, edge_scores, node_scores):
    g = graph_of(n, arcs) if n else t.Graph([0], [], [])
    r = t.edge_betweenness(g)
    assert r.edge_scores == pytest.approx(edge_scores, abs=1e-12)
    assert r.node_scores == pytest.approx(node_scores, abs=1e-12)
    assert r.sources_used == n
    assert r.criticality == []


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n, m", [(12, 30), (40, 90), (60, 400)])
def test_betweenness_matches_networkx(seed, n, m):
    arcs = random_arcs(n, m, seed)
    g = graph_of(n, arcs)
    r = t.edge_betweenness(g)
    nxg = digraph(n, arcs)
    index = csr_index(g)
    expected = np.zeros(g.edge_count)
    for (u, v), x in nx.edge_betweenness_centrality(nxg, normalized=False, weight="weight").items():
        expected[index[(u, v)]] = x
    np.testing.assert_allclose(r.edge_scores, expected, rtol=1e-9, atol=1e-9)
    nodes = nx.betweenness_centrality(nxg, normalized=False, weight="weight")
    np.testing.assert_allclose(r.node_scores, [nodes[i] for i in range(n)], rtol=1e-9, atol=1e-9)


def test_sampled_sources_follow_the_seeded_shuffle():
    # Path 0 -> 1 -> 2 -> 3 -> 4, two sources drawn with seed 42: sources 0 and 2, scaled by 5 / 2.
    c = t.BetweennessConfig()
    c.sample_sources = 2
    r = t.edge_betweenness(graph_of(5, [(i, i + 1, 1) for i in range(4)]), c)
    assert sampled_sources(5, 2, 42) == [0, 2]
    assert r.edge_scores == [10.0, 7.5, 10.0, 5.0]
    assert r.sources_used == 2


@pytest.mark.parametrize("n, k, seed", [(30, 7, 42), (31, 30, 5), (50, 11, 2**63 + 7)])
def test_sampled_betweenness_matches_networkx_subset(n, k, seed):
    arcs = random_arcs(n, 3 * n, seed % 1000)
    g = graph_of(n, arcs)
    c = t.BetweennessConfig()
    c.sample_sources, c.seed = k, seed
    r = t.edge_betweenness(g, c)
    sources = sampled_sources(n, k, seed)
    sub = nx.edge_betweenness_centrality_subset(digraph(n, arcs), sources=sources, targets=list(range(n)),
                                                normalized=False, weight="weight")
    index = csr_index(g)
    expected = np.zeros(g.edge_count)
    for (u, v), x in sub.items():
        expected[index[(u, v)]] = x * n / k
    np.testing.assert_allclose(r.edge_scores, expected, rtol=1e-9, atol=1e-9)
    assert r.sources_used == k


@pytest.mark.parametrize("k", [0, 5, 6])
def test_sample_of_all_nodes_is_exact(k):
    arcs = random_arcs(5, 12, 3)
    c = t.BetweennessConfig()
    c.sample_sources = k
    r = t.edge_betweenness(graph_of(5, arcs), c)
    assert r.sources_used == 5
    assert r.edge_scores == t.edge_betweenness(graph_of(5, arcs)).edge_scores


def brute_force_limited(n, arcs, limit):
    """Shares of every shortest path of length <= limit, by enumerating the paths."""
    g = digraph(n, arcs)
    edge, node = {}, [0.0] * n
    for s in range(n):
        for v, d in nx.single_source_dijkstra_path_length(g, s, cutoff=limit, weight="weight").items():
            if v == s:
                continue
            paths = list(nx.all_shortest_paths(g, s, v, weight="weight"))
            for p in paths:
                for a, b in zip(p, p[1:]):
                    edge[(a, b)] = edge.get((a, b), 0.0) + 1.0 / len(paths)
                for x in p[1:-1]:
                    node[x] += 1.0 / len(paths)
    return edge, node


@pytest.mark.parametrize("limit", [2.0, 2.5, 4.0])
@pytest.mark.parametrize("seed", range(3))
def test_range_limit_matches_path_enumeration(limit, seed):
    arcs = random_arcs(14, 35, seed)
    g = graph_of(14, arcs)
    c = t.BetweennessConfig()
    c.range_limit = limit
    r = t.edge_betweenness(g, c)
    edge, node = brute_force_limited(14, arcs, limit)
    index = csr_index(g)
    expected = np.zeros(g.edge_count)
    for key, x in edge.items():
        expected[index[key]] = x
    np.testing.assert_allclose(r.edge_scores, expected, atol=1e-9)
    np.testing.assert_allclose(r.node_scores, node, atol=1e-9)


@pytest.mark.parametrize("limit, settled_from_0", [(2.5, 2), (2.0, 2), (1.9, 1)])
def test_range_limit_on_a_path(limit, settled_from_0):
    c = t.BetweennessConfig()
    c.range_limit = limit
    r = t.edge_betweenness(graph_of(5, [(i, i + 1, 1) for i in range(4)]), c)
    # Edge i carries the pairs (s, t) with s <= i < t and t - s <= floor(limit).
    reach = int(limit)
    expected = [sum(1 for s in range(5) for u in range(5) if s <= i < u and u - s <= reach) for i in range(4)]
    assert r.edge_scores == expected
    assert reach == settled_from_0


@pytest.mark.parametrize("limit", [0.0, -1.0, math.nan])
def test_range_limit_off(limit):
    c = t.BetweennessConfig()
    c.range_limit = limit
    path = graph_of(4, [(0, 1, 5), (1, 2, 5), (2, 3, 5)])
    assert t.edge_betweenness(path, c).edge_scores == [3.0, 4.0, 3.0]


@pytest.mark.parametrize(
    "arcs, expected",
    [
        # Parallel arcs 0 -> 1 of weights 2 and 1: the shorter one, second in the row, carries the
        # paths; a longer one that merely comes first gets nothing.
        ([(0, 1, 2), (0, 1, 1), (1, 2, 1)], [0.0, 2.0, 2.0]),
        # Equal parallel arcs count as two shortest paths, credited to the first of them.
        ([(0, 1, 1), (0, 1, 1), (1, 2, 1)], [2.0, 0.0, 2.0]),
    ],
)
def test_parallel_arcs(arcs, expected):
    r = t.edge_betweenness(graph_of(3, arcs))
    assert r.edge_scores == pytest.approx(expected)


def tree_case(seed, light):
    """Random two-way tree, about half of its roads of weight `light` and the rest 1..9, arcs in
    random order. Each pair has one path whatever the weights, as on the unit-weight tree: arc u -> v
    carries the pairs from u's side of the road to v's, and a node the pairs between two of its
    branches."""
    rng = np.random.default_rng(seed)
    n = 14
    roads = [(int(rng.integers(v)), v, light if rng.random() < 0.5 else int(rng.integers(1, 10))) for v in range(1, n)]
    arcs = [a for u, v, w in roads for a in ((u, v, w), (v, u, w))]
    arcs = [arcs[i] for i in rng.permutation(len(arcs))]
    tree = nx.Graph([(u, v) for u, v, _ in roads])
    edge = {}
    for u, v, _ in roads:
        cut = tree.copy()
        cut.remove_edge(u, v)
        side = len(nx.node_connected_component(cut, u))
        edge[(u, v)] = edge[(v, u)] = side * (n - side)
    node = []
    for x in range(n):
        branches = [len(c) for c in nx.connected_components(tree.subgraph(set(range(n)) - {x}))]
        node.append((n - 1) ** 2 - sum(c * c for c in branches))
    return n, arcs, edge, node


def loops_case(seed, weight):
    """Random graph with self-loops of `weight` at a third of its nodes, anywhere in their rows. A
    loop lies on no shortest path: it scores 0, and the rest score as networkx gives without loops."""
    rng = np.random.default_rng(seed)
    n = 21
    plain = random_arcs(n, 50, seed)
    arcs = list(plain)
    for v in rng.choice(n, n // 3, replace=False):
        arcs.insert(int(rng.integers(len(arcs) + 1)), (int(v), int(v), weight))
    g = digraph(n, plain)
    nodes = nx.betweenness_centrality(g, normalized=False, weight="weight")
    return n, arcs, nx.edge_betweenness_centrality(g, normalized=False, weight="weight"), [nodes[i] for i in range(n)]


def joined_routes_case():
    r"""Two routes of equal length joined by a zero-weight two-way arc:

        0 --1--> 1 --1--> 3
        |        ^|       ^
        1       0||0      1
        v        |v       |
        +------> 2 -------+

    Ties settle the smaller id first. A path counts when it reaches each node before that node is
    settled: from 0, 0 -> 2 -> 1 arrives at 1 settled already, so neither it nor 0 -> 2 -> 1 -> 3
    counts, while 0 -> 1 -> 2 and 0 -> 1 -> 2 -> 3 do. Every counted path is a shortest path."""
    arcs = [(0, 1, 1), (0, 2, 1), (1, 2, 0), (1, 3, 1), (2, 1, 0), (2, 3, 1)]
    counted = [
        [[0, 1]],
        [[0, 2], [0, 1, 2]],
        [[0, 1, 3], [0, 2, 3], [0, 1, 2, 3]],
        [[1, 2]],
        [[1, 3], [1, 2, 3]],
        [[2, 1]],
        [[2, 3], [2, 1, 3]],
    ]
    edge, node = {}, [0.0] * 4
    for paths in counted:
        for p in paths:
            for a, b in zip(p, p[1:]):
                edge[(a, b)] = edge.get((a, b), 0.0) + 1.0 / len(paths)
            for x in p[1:-1]:
                node[x] += 1.0 / len(paths)
    return 4, arcs, edge, node


@pytest.mark.parametrize(
    "case",
    [pytest.param(lambda s=s, w=w: tree_case(s, w), id=f"tree-{w}-{s}") for w in (0.0, 1e-12, 3e-11) for s in range(4)]
    + [pytest.param(lambda s=s, w=w: loops_case(s, w), id=f"loops-{w}-{s}") for w in (0.0, 1e-12, 1.0) for s in range(2)]
    + [pytest.param(joined_routes_case, id="joined-routes")],
)
def test_arcs_lighter_than_the_tie_tolerance_add_no_paths(case):
    n, arcs, edge, node = case()
    g = graph_of(n, arcs)
    r = t.edge_betweenness(g)
    expected = np.zeros(g.edge_count)
    for key, i in csr_index(g).items():
        expected[i] = edge.get(key, 0.0)
    np.testing.assert_allclose(r.edge_scores, expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, node, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "arcs",
    [
        [(0, 1, 1), (1, 2, -1)],
        [(0, 1, 1), (1, 2, -3), (2, 0, 1)],  # negative cycle: must not hang
    ],
)
def test_negative_weights_are_rejected(arcs):
    with pytest.raises(ValueError, match="^edge_betweenness: negative edge weight$"):
        t.edge_betweenness(graph_of(3, arcs))


def test_criticality():
    g = graph_of(3, [(0, 1, 1), (0, 2, 5), (1, 2, 1)])  # scores [2, 0, 2]
    c = t.BetweennessConfig()
    c.edge_capacity = [4.0, 2.0, 0.0]
    assert t.edge_betweenness(g, c).criticality == [0.5, 0.0, 0.0]
    c.edge_capacity = [-1.0, math.nan, 1.0]
    assert t.edge_betweenness(g, c).criticality == [0.0, 0.0, 2.0]
    c.edge_capacity = []
    assert t.edge_betweenness(g, c).criticality == []
    # Criticality follows the scaled scores of a sample.
    c.edge_capacity, c.sample_sources = [2.0, 2.0, 2.0], 2
    r = t.edge_betweenness(g, c)
    assert r.criticality == pytest.approx([x / 2.0 for x in r.edge_scores])


def test_capacity_weighted_importance():
    r = t.edge_betweenness(graph_of(3, [(0, 1, 1), (1, 2, 1)]))
    assert t.capacity_weighted_importance(betweenness=r, capacity=[3.0, -0.5]) == [6.0, -1.0]
    with pytest.raises(ValueError, match="^capacity_weighted_importance: capacity length must equal edge_count$"):
        t.capacity_weighted_importance(r, [1.0])
    empty = t.edge_betweenness(t.Graph([0], [], []))
    assert t.capacity_weighted_importance(empty, []) == []


def diamond_chain(k, bundle):
    r"""k diamonds in a row, every arc forward and repeated `bundle` times:

        0 --> 1 --> 3 --> 4 --> 6 ...
         \         ^ \         ^
          --> 2 --/   --> 5 --/

    From node 0 the paths to node 3i number (2 bundle^2)^i."""
    arcs = []
    for i in range(k):
        j = 3 * i
        for u, v in ((j, j + 1), (j, j + 2), (j + 1, j + 3), (j + 2, j + 3)):
            arcs += [(u, v)] * bundle
    return 3 * k + 1, arcs


def exact_unit_betweenness(n, arcs):
    """Brandes' sums over every source of a unit-weight graph, with exact path counts (Python ints)
    and exact shares (fractions); a bundle of parallel arcs is credited to its first arc."""
    first, mult, succ = {}, {}, [[] for _ in range(n)]
    for i, (u, v) in enumerate(arcs):
        if (u, v) not in first:
            first[(u, v)], mult[(u, v)] = i, 0
            succ[u].append(v)
        mult[(u, v)] += 1
    edge, node = [Fraction(0)] * len(arcs), [Fraction(0)] * n
    for s in range(n):
        dist, sigma, order, preds = {s: 0}, {s: 1}, [s], {s: []}
        for v in order:  # breadth-first: `order` grows while it is read
            for w in succ[v]:
                if w not in dist:
                    dist[w], sigma[w], preds[w] = dist[v] + 1, 0, []
                    order.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v] * mult[(v, w)]
                    preds[w].append(v)
        delta = dict.fromkeys(order, Fraction(0))
        for w in reversed(order):
            for v in preds[w]:
                c = Fraction(sigma[v] * mult[(v, w)], sigma[w]) * (1 + delta[w])
                delta[v] += c
                edge[first[(v, w)]] += c
            if w != s:
                node[w] += delta[w]
    return [float(x) for x in edge], [float(x) for x in node]


def diamond_chain_closed_form(k):
    """Scores of diamond_chain(k, 1). Arc 3i -> 3i+1 carries the 3i+1 nodes up to 3i to node 3i+1
    whole and to the 3(k-i)-2 nodes past it by half; arc 3i+1 -> 3i+3 carries those halves and node
    3i+1's own pairs onwards; joint 3i lies on every pair across it, a middle node on half of them."""
    edge, node = [], [0.0] * (3 * k + 1)
    for i in range(k):
        before, after = 3 * i + 1, 3 * (k - i) - 2
        into, out = before * (1 + after / 2), before * after / 2 + after
        edge += [into, into, out, out]
        node[3 * i] = 3 * i * 3 * (k - i)
        node[3 * i + 1] = node[3 * i + 2] = before * after / 2
    return edge, node


@pytest.mark.parametrize(
    "k, bundle, oracle",
    [
        # 94 diamonds of 32-arc bundles: 2^1034 paths end to end, few enough nodes to count exactly
        (94, 32, lambda n, arcs, k: exact_unit_betweenness(n, arcs)),
        # 1,030 plain diamonds: 2^1030 paths end to end
        (1030, 1, lambda n, arcs, k: diamond_chain_closed_form(k)),
    ],
    ids=["exact-count", "closed-form"],
)
def test_path_counts_past_the_largest_double(k, bundle, oracle):
    n, arcs = diamond_chain(k, bundle)
    r = t.edge_betweenness(graph_of(n, [(u, v, 1) for u, v in arcs]))
    edge, node = oracle(n, arcs, k)
    np.testing.assert_allclose(r.edge_scores, edge, rtol=1e-12, atol=0)
    np.testing.assert_allclose(r.node_scores, node, rtol=1e-12, atol=0)


def test_sampled_grid_with_counts_past_the_largest_double():
    # Seed 3 samples two sources, each far enough from some corner that the C(dr + dc, dr) shortest
    # paths leading there pass the largest double.
    side, seed = 700, 3
    c = t.BetweennessConfig()
    c.sample_sources, c.seed = 2, seed
    r = t.edge_betweenness(t.make_grid_graph(side, side), c)
    edge, node = np.array(r.edge_scores), np.array(r.node_scores)
    assert np.isfinite(edge).all() and np.isfinite(node).all()
    # Every pair (s, x) spreads one unit over each arc of its shortest paths, and one over each of
    # their inner nodes: the sums are the Manhattan distances from the sources.
    rows, cols = np.divmod(np.arange(side * side), side)
    hops = sum(np.abs(rows - s // side) + np.abs(cols - s % side) for s in sampled_sources(side * side, 2, seed))
    scale = side * side / 2
    assert edge.sum() == pytest.approx(scale * hops.sum(), rel=1e-12)
    assert node.sum() == pytest.approx(scale * (hops.sum() - 2 * (side * side - 1)), rel=1e-12)


def test_scores_do_not_depend_on_threads(max_threads_restored):
    arcs = random_arcs(300, 1200, 11, wmax=7)
    g = graph_of(300, arcs)
    runs = []
    for threads in (1, 3, 8):
        t.set_max_threads(threads)
        r = t.edge_betweenness(g)
        runs.append((r.edge_scores, r.node_scores))
    c = t.BetweennessConfig()
    c.deterministic = True
    r = t.edge_betweenness(g, c)
    runs.append((r.edge_scores, r.node_scores))
    assert all(run == runs[0] for run in runs)  # bit for bit


# ---------------------------------------------------------------------------------------------
# algebraic connectivity


def lambda2(n, arcs):
    # The dense eigenvalue is off by about 1e-16 of the largest: below a long path (lambda_2 3e-6 beside
    # a largest of 10) that is 3e-10 of lambda_2. Where the graph is connected, the Rayleigh quotient
    # of its vector, summed over the edges, is off by the square of the vector's error instead.
    lap = undirected_laplacian(n, arcs)
    values, vectors = np.linalg.eigh(lap)
    if not values[1] > 1e-12 * values[-1]:
        return values[1]
    x = vectors[:, 1]
    u, v = np.nonzero(np.triu(-lap, 1))
    return float(np.sum((x[u] - x[v]) ** 2) / np.dot(x, x))


@pytest.mark.parametrize(
    "n, arcs, expected",
    [
        (0, [], 0.0),
        (1, [], 0.0),
        (2, [(0, 1, 1), (1, 0, 7)], 2.0),
        (2, [(0, 1, 1)], 2.0),
        # Connected only through an arc towards node 0: still one piece for the Laplacian.
        (2, [(1, 0, 1)], 2.0),
        (3, [(0, 1, 1), (1, 2, 1), (2, 0, 1)], 3.0),
        (4, [(0, 1, 1), (2, 3, 1)], 0.0),
        (3, [(0, 1, 1), (0, 1, 9), (1, 1, 1), (1, 2, math.nan)], 1.0),
    ],
)
def test_algebraic_connectivity_small(n, arcs, expected):
    g = graph_of(n, arcs) if n else t.Graph([0], [], [])
    assert t.algebraic_connectivity(graph=g) == pytest.approx(expected, abs=1e-12)


def connected_arcs(n, extra, seed):
    """A random spanning tree (arcs in random directions) plus random extra arcs."""
    rng = np.random.default_rng(seed)
    arcs = []
    for v in range(1, n):
        u = int(rng.integers(0, v))
        arcs.append((u, v, 1) if rng.random() < 0.5 else (v, u, 1))
    for _ in range(extra):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        arcs.append((u, v, float(rng.integers(1, 9))))
    return arcs


@pytest.mark.parametrize("n, extra", [(10, 5), (64, 40), (65, 40), (150, 200)])
@pytest.mark.parametrize("seed", range(3))
def test_algebraic_connectivity_matches_eigvalsh(n, extra, seed):
    arcs = connected_arcs(n, extra, seed)
    assert t.algebraic_connectivity(graph_of(n, arcs)) == pytest.approx(lambda2(n, arcs), rel=1e-6, abs=1e-9)


def test_algebraic_connectivity_of_a_grid_above_the_dense_size():
    arcs = grid_arcs(8, 9)
    assert t.algebraic_connectivity(graph_of(72, arcs)) == pytest.approx(lambda2(72, arcs), rel=1e-6)


def test_algebraic_connectivity_of_a_long_thin_grid():
    # lambda_2 ~ 4e-5 sits too close to 0 for the shifted Lanczos solve to separate; the answer must
    # still be the true value, not 0.0.
    n = 2 * 500
    g = grid_graph(2, 500)
    src, dst, _ = g.to_coo()
    a = sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)).tocsr()
    lap = sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a
    expected = np.sort(sla.eigsh(lap.tocsc(), k=2, sigma=-1e-3, which="LM", return_eigenvectors=False))[1]
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("n", [10, 100, 50002])
def test_algebraic_connectivity_of_two_components_is_zero(n):
    half = n // 2
    arcs = [(i, i + 1, 1) for i in range(half - 1)] + [(i, i + 1, 1) for i in range(half, n - 1)]
    assert t.algebraic_connectivity(graph_of(n, arcs)) == 0.0


def arc_arrays_graph(n, src, dst, rng):
    return t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), rng.uniform(1.0, 5.0, len(src)))


@pytest.mark.parametrize(
    "rows, cols, both_ways",
    [
        (1, 50001, True),  # a path: its ends have one neighbour each, and lambda_2 is about 4e-9
        (2, 25001, False),  # a ladder, one arc per street
        (1, 64, True),
        (3, 30, False),
    ],
)
def test_algebraic_connectivity_of_paths_and_ladders_is_the_closed_form(rows, cols, both_ways):
    # The Laplacian of a grid graph has the eigenvalues of its two path factors summed; the smallest
    # non-zero one belongs to the longer side: 2 (1 - cos(pi / cols)).
    n = rows * cols
    idx = np.arange(n).reshape(rows, cols)
    src = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    dst = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    if both_ways:
        src, dst = np.concatenate([src, dst]), np.concatenate([dst, src])
    g = arc_arrays_graph(n, src, dst, np.random.default_rng(1))
    expected = 4.0 * math.sin(math.pi / (2 * cols)) ** 2  # 2 (1 - cos(pi / cols)), without its cancellation
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-6, abs=0)


def test_algebraic_connectivity_above_50000_nodes_matches_scipy_shift_invert():
    # A 226 x 222 grid with streets in random directions and local diagonal chords: above the size
    # where the value used to be a degree-based guess (it gave 2 / sqrt(n), 40 times the truth).
    rng = np.random.default_rng(7)
    w, h = 226, 222
    n = w * h
    idx = np.arange(n).reshape(h, w)
    src = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    dst = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    flip = rng.random(len(src)) < 0.5
    src, dst = np.where(flip, dst, src), np.where(flip, src, dst)
    corner = rng.integers(0, n - w - 1, 5000)
    src, dst = np.concatenate([src, corner]), np.concatenate([dst, corner + w + 1])
    a = sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    lap = (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsc()
    expected = np.sort(sla.eigsh(lap, k=2, sigma=-1e-5, which="LM", return_eigenvectors=False))[1]
    got = t.algebraic_connectivity(arc_arrays_graph(n, src, dst, rng))
    assert got == pytest.approx(expected, rel=1e-6)
    assert got < 2.0 / math.sqrt(n) / 10


@pytest.mark.parametrize("n", [65, 300])
@pytest.mark.parametrize("seed", range(2))
def test_algebraic_connectivity_of_sparse_random_trees_matches_eigvalsh(n, seed):
    # Tree-like graphs have tiny lambda_2, where a shifted Lanczos run gives up; shift-invert answers.
    arcs = connected_arcs(n, n // 20, seed)
    assert t.algebraic_connectivity(graph_of(n, arcs)) == pytest.approx(lambda2(n, arcs), rel=1e-6, abs=1e-12)


def laplacian_of(n, src, dst):
    """The Laplacian of the undirected shape of arcs src -> dst, as a scipy matrix."""
    src, dst = np.asarray(src), np.asarray(dst)
    keep = src != dst
    a = sp.coo_matrix((np.ones(keep.sum()), (src[keep], dst[keep])), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    return (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsc()


def arcs_laplacian(n, arcs):
    return laplacian_of(n, [a[0] for a in arcs], [a[1] for a in arcs])


OSM_MONACO = data_path("osm", "monaco-2012.osm.pbf")

# In the race the first method to converge wins, which hangs on their times; the tests that name the
# method that answers run the methods in turn (the Lanczos run, the iterations, the factor), so that
# it is the first of them that converges at all and does not give up for the others.
IN_TURN = dict(in_turn=True)


@pytest.mark.parametrize("n, extra, tail, method", [(1200, 3600, 0, "lanczos"), (3000, 6000, 0, "lanczos"),
                                                     (3000, 6000, 300, "iterations")])
def test_algebraic_connectivity_of_random_expanders_matches_scipy(n, extra, tail, method):
    # Random graphs fill their factor densely; their lambda_2 stands apart against the shift, and the
    # Lanczos run converges. A path hanging off one gives a lambda_2 near 1e-5, far below the shift,
    # where it does not, and shift-invert by iterations answers. However much memory the factor may
    # have, the same method answers, and where each method's first eigen-solver run throws the value
    # still comes.
    arcs = connected_arcs(n, extra, 5) + [(i - 1 if i > n else 0, i, 1) for i in range(n, n + tail)]
    n += tail
    expected = np.sort(sla.eigsh(arcs_laplacian(n, arcs), k=2, sigma=-1e-3, which="LM", return_eigenvectors=False))[1]
    g = graph_of(n, arcs)
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-6, abs=0)
    for budget in (64, 2**30):
        trace = hook.fiedler_trace(g, factor_entries_per_input=budget, **IN_TURN)
        assert trace["method"] == method and trace["factorisations"] == 0
    trace = hook.fiedler_trace(g, throwing_runs=1, **IN_TURN)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize("n", [50000, 50001])
def test_algebraic_connectivity_prices_the_factor_at_every_size(n):
    # A random core of 10,000 nodes and a path out to 50,000 or 50,001 nodes (either side of a size past
    # which no Lanczos run was once tried): the factor fits the memory budget but fills the core
    # densely. Its factorisation, which cannot be stopped once begun, takes several seconds; it waits
    # until the other methods have run about as long, and the iterations answer within a second, on
    # any number of threads, before it is made.
    c = 10000
    arcs = connected_arcs(c, 2 * c, 3) + [(i - 1 if i > c else 0, i, 1) for i in range(c, n)]
    g = graph_of(n, arcs)
    for threads in (0, 1):
        trace = hook.fiedler_trace(g, threads=threads)
        assert (trace["method"], trace["factorisations"]) == ("iterations", 0)
    if n > 50000:
        # The exact factor alone gives the same digits.
        exact = hook.fiedler_trace(g, methods=["factor"])
        assert exact["method"] == "factor" and exact["factorisations"] == 1
        assert trace["value"] == pytest.approx(exact["value"], rel=1e-9, abs=0)


def test_algebraic_connectivity_above_50000_nodes_by_a_lanczos_run():
    # No size bars the Lanczos run: on a random graph of 60,000 nodes, whose lambda_2 stands apart
    # against its shift, it answers first.
    n = 60000
    arcs = connected_arcs(n, 2 * n, 9)
    trace = hook.fiedler_trace(graph_of(n, arcs), **IN_TURN)
    assert trace["method"] == "lanczos"
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(arcs_laplacian(n, arcs)), rel=1e-9, abs=0)


def test_algebraic_connectivity_of_a_hub_and_weak_cut_by_each_method():
    # A hub and a weak cut on 30,000 nodes: the Lanczos run converges against its shift (15,000) far
    # short of lambda_2 (1.2e-5), where even a tighter run could not promise the residual needed (its
    # floor reaches lambda_2 / shift of 1e-9, here 8e-10). Alone it has no answer and says so; shift-
    # invert by iterations alone, from a random start, gives every digit.
    n, arcs = hub_and_bridged_halves(14994, 4)
    g = graph_of(n, arcs)
    expected = FO.scipy_cg_lambda2(arcs_laplacian(n, arcs))
    with pytest.raises(RuntimeError, match="no method converged"):
        hook.fiedler_trace(g, methods=["lanczos"])
    iterations = hook.fiedler_trace(g, methods=["iterations"])
    assert iterations["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-9, abs=0)


def test_algebraic_connectivity_of_a_lanczos_run_alone_runs_on_to_its_cap():
    # Preferential attachment, 1,000 nodes: the Lanczos run's rates put it past its cap twice early
    # on, yet it converges after some 70 restarts. With no other method to answer, it runs on.
    n, src, dst = FO.barabasi_albert(1000, 3, 2)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    trace = hook.fiedler_trace(g, factor_entries_per_input=0, methods=["lanczos"])
    assert trace["method"] == "lanczos" and trace["lanczos_iterations"] > 30
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian_of(n, src, dst)), rel=1e-9, abs=0)


def test_algebraic_connectivity_where_a_lanczos_run_stalls():
    # Preferential attachment, the factor refused: the Lanczos run cannot reach its tolerance within its
    # cap, its hubs spreading the spectrum. Alone it runs on to its cap, has no answer, and says so; in
    # the race its rates say so, and it gives up long before its cap (which, its rounds counted, is
    # about 107 iterations); shift-invert by iterations answers.
    n, src, dst = FO.barabasi_albert(3000, 2, 1)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    with pytest.raises(RuntimeError, match="algebraic_connectivity: no method converged"):
        hook.fiedler_trace(g, factor_entries_per_input=0, methods=["lanczos"])
    trace = hook.fiedler_trace(g, factor_entries_per_input=0, **IN_TURN)
    assert trace["method"] == "iterations" and trace["lanczos_iterations"] < 30
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian_of(n, src, dst)), rel=1e-9, abs=0)


@pytest.mark.parametrize("graph", ["random", "hub"])
def test_algebraic_connectivity_does_not_depend_on_node_order(graph):
    # The methods run on the Laplacian with its rows in order of length and node 0 grounded wherever
    # that puts it. Relabelled at random (node 0 then a leaf of the hub's block, or a node of any
    # degree), the graph gives the same lambda_2, by the same method.
    n, arcs = hub_and_bridged_halves(600, 2) if graph == "hub" else (1200, connected_arcs(1200, 2400, 7))
    label = np.random.default_rng(11).permutation(n)
    relabelled = [(int(label[u]), int(label[v]), w) for u, v, w in arcs]
    first, second = (hook.fiedler_trace(graph_of(n, a), factor_entries_per_input=0, **IN_TURN) for a in (arcs, relabelled))
    assert first["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert second["value"] == pytest.approx(first["value"], rel=1e-11, abs=0)
    assert first["method"] == second["method"]


@pytest.mark.parametrize("graph", ["clustered", "hub"])
def test_algebraic_connectivity_on_any_number_of_threads(graph):
    # The methods take turns by their running time on one thread, share two, and run at once on three
    # or more; whichever answers first, the value is lambda_2.
    n, arcs = STAGED_GRAPHS[graph]
    g = graph_of(n, arcs)
    expected = lambda2(n, arcs)
    for threads in (1, 2, 3, 0):
        trace = hook.fiedler_trace(g, threads=threads)
        assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)


TEXTBOOK_GRAPHS = [
    (FO.barbell, FO.barbell_lambda2, (200, 300)),
    (FO.barbell, FO.barbell_lambda2, (500, 1000)),
    # A factor of 1.0 million entries, doubled where its ordering was made on the rows in order of length
    (FO.barbell, FO.barbell_lambda2, (1000, 3000)),
    (FO.lollipop, FO.lollipop_lambda2, (300, 600)),
    (FO.lollipop, FO.lollipop_lambda2, (800, 2500)),
    (FO.ring_of_cliques, FO.ring_of_cliques_lambda2, (30, 40)),
    (FO.ring_of_cliques, FO.ring_of_cliques_lambda2, (100, 100)),
]


@pytest.mark.parametrize("generator, exact, args", TEXTBOOK_GRAPHS,
                         ids=[f"{g.__name__}{a}" for g, _, a in TEXTBOOK_GRAPHS])
def test_algebraic_connectivity_of_textbook_graphs_is_exact(generator, exact, args):
    # lambda_2 to every digit from the quotient over the cliques (a grounded condition number up to
    # 1e10 here, where 1 / Ritz value lost up to 3e-7 of it). Whichever method answers, refused any
    # factor or with the exact factor alone, the digits must be the same.
    n, src, dst = generator(*args)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    value = exact(*args)
    for staged in ({}, dict(factor_entries_per_input=0), dict(methods=["factor"])):
        trace = hook.fiedler_trace(g, **staged)
        assert trace["value"] == pytest.approx(value, rel=1e-9, abs=0)
    assert trace["method"] == "factor"


def complete_arcs(n):
    return [(u, v, 1) for u in range(n) for v in range(u + 1, n)]


def hub_and_bridged_halves(half, seed):
    """Node 0 joined to every node of the first of two random halves, the halves joined by a 10-node
    path: lambda_2 near 1e-4, under a largest degree of `half`."""
    first = [(u + 1, v + 1, w) for u, v, w in connected_arcs(half, 2 * half, seed)]
    second = [(u + 1 + half, v + 1 + half, w) for u, v, w in connected_arcs(half, 2 * half, seed + 1)]
    hub = [(0, v, 1) for v in range(1, half + 1)]
    chain = [1] + list(range(2 * half + 1, 2 * half + 11)) + [half + 1]
    return 2 * half + 11, first + second + hub + list(zip(chain, chain[1:], [1] * len(chain)))


@pytest.mark.parametrize(
    "n, arcs, certified",
    [
        # Complete graphs: lambda_2 = n, and sigma I - L the all-ones matrix, on whose complement of the
        # ones vector the Lanczos run answers in its first space. The factor's run finds copies of
        # lambda_2 that agree: no neighbour puts its answer in doubt, and no count proves it.
        (150, complete_arcs(150), False),
        (1000, complete_arcs(1000), False),
        # The shift (about 1000) is 1e7 times lambda_2, where sigma - mu kept only 8 of its digits. Its
        # answer in doubt (staged), 5e-10 of lambda_2 is below the rounding of a factor of L - sigma I,
        # whose count would prove nothing: it is not made either.
        hub_and_bridged_halves(1000, 1) + (False,),
    ],
    ids=["K150", "K1000", "hub and bridged halves"],
)
def test_algebraic_connectivity_of_graphs_with_dense_factors_matches_eigvalsh(n, arcs, certified):
    g = graph_of(n, arcs)
    expected = lambda2(n, arcs)
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-9, abs=0)
    # The factor alone at the default budget, 64 factor entries for each node and each edge: it fits.
    trace = hook.fiedler_trace(g, methods=["factor"])
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert (trace["method"], trace["certified"], trace["inertia_factorisations"]) == ("factor", certified, int(certified))
    # Staged in doubt, one more factorisation just below its value proves it where the rounding
    # allows; where the count cannot decide, it is not made.
    trace = hook.fiedler_trace(g, methods=["factor"], inflation=1e-13)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    proved = n < 2000
    assert (trace["certified"], trace["inertia_factorisations"]) == (proved, int(proved))


@pytest.mark.parametrize("over", [0, 1])
def test_algebraic_connectivity_factor_budget_boundary_is_exact(over):
    # K129 at one factor entry for each node and each edge: its factor has exactly one entry for each
    # edge, so the budget, less a staged count of n, is met exactly and the factor races; one entry
    # more is over it, and the factor is made only after the race, as the method left.
    n = 129
    trace = hook.fiedler_trace(graph_of(n, complete_arcs(n)), factor_entries_per_input=1,
                               staged_factor_entries=n + over, methods=["factor"])
    assert trace["value"] == pytest.approx(n, rel=1e-12, abs=0)
    assert trace["method"] == ("factor past the budget" if over else "factor")


def heavy_tailed(n, exponent, degree, seed):
    """A Chung-Lu graph (hubs and leaves, a power-law tail of degrees) on a random path through every
    node, which keeps it connected."""
    rng = np.random.default_rng(seed)
    ends = FO.chung_lu_ends(n, exponent, degree, rng)
    order = rng.permutation(n)
    return n, [(int(u), int(v), 1) for u, v in ends if u != v] + [(int(u), int(v), 1) for u, v in zip(order, order[1:])]


def clustered_blocks(a, m, k, seed):
    """A hub (node 0) joined to every node of a random block of `a` nodes, and `k` random blocks of `m`
    nodes, block i hanging off node i + 1 of the first by a path of 10 new nodes: lambda_2 has k - 2
    neighbours within a few percent of it (with k = 8 and 471 nodes, six within 2.4 %)."""
    arcs = [(u + 1, v + 1, w) for u, v, w in connected_arcs(a, 2 * a, seed)] + [(0, v, 1) for v in range(1, a + 1)]
    base = a + 1
    for i in range(k):
        block = base + 10
        arcs += [(u + block, v + block, w) for u, v, w in connected_arcs(m, 2 * m, seed + 1 + i)]
        chain = [i + 1] + list(range(base, base + 10)) + [block]
        arcs += [(u, v, 1) for u, v in zip(chain, chain[1:])]
        base = block + m
    return base, arcs


def test_algebraic_connectivity_under_an_address_space_limit_reserves_no_factor():
    # The factor of this graph would have some 59 million entries: it is counted, found past the
    # budget and never reserved, where 0.7 GB of address space went to counting it.
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    got = run_child("""
        import json
        import _tarvik as t
        g = t.make_random_graph(50000, 100000, seed=1)
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, ((size << 10) + (512 << 20), resource.RLIM_INFINITY))
        print(json.dumps(t.algebraic_connectivity(g)))
    """)
    assert got == pytest.approx(t.algebraic_connectivity(t.make_random_graph(50000, 100000, seed=1)), rel=1e-12, abs=0)


# A grid in a fresh interpreter (SIDE x SIDE, or SIDE^3 with THREE_D), under caps of each of CAPS MiB above
# what the process holds (WHICH_CAP "AS": the address-space cap over its size; "DATA": the data cap over its
# private writable memory), one after another, on THREADS threads with METHODS taking part: its value,
# the method that went first, the one that answered and how many times a memory bound was re-priced, or
# "MemoryError", for each cap; and the MemoryErrors' messages and the seconds each call took.
CAPPED_GRID = """
    import json, time
    import numpy as np
    import _tarvik as t, _tarvik_testing as hook
    idx = np.arange(SIDE ** (3 if THREE_D else 2)).reshape((SIDE,) * (3 if THREE_D else 2))
    pairs = [(idx[:-1], idx[1:]), (idx[:, :-1], idx[:, 1:])] + ([(idx[:, :, :-1], idx[:, :, 1:])] if THREE_D else [])
    src = np.concatenate([a.ravel() for a, _ in pairs]).astype(np.uint32)
    dst = np.concatenate([b.ravel() for _, b in pairs]).astype(np.uint32)
    g = t.Graph.from_coo(idx.size, src, dst, np.ones(len(src)))
    field = "VmSize:" if "WHICH_CAP" == "AS" else "VmData:"
    size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(field))
    outcomes, messages, seconds = [], [], []
    for cap in CAPS:
        resource.setrlimit(resource.RLIMIT_WHICH_CAP, ((size << 10) + (cap << 20), resource.RLIM_INFINITY))
        began = time.perf_counter()
        try:
            trace = hook.fiedler_trace(g, threads=THREADS, methods=METHODS)
            outcomes.append([trace["value"], trace["first"], trace["method"], trace["repriced"]])
            messages.append(None)
        except MemoryError as e:
            outcomes.append("MemoryError")
            messages.append(str(e))
        seconds.append(time.perf_counter() - began)
        resource.setrlimit(resource.RLIMIT_WHICH_CAP, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps([outcomes, messages, seconds]))
"""


def capped_grid(side, caps, threads=0, three_d=False, methods=("lanczos", "iterations", "factor"), limit="AS",
                everything=False):
    """The outcomes; with `everything`, also the messages and the seconds."""
    code = CAPPED_GRID.replace("SIDE", str(side)).replace("CAPS", str(list(caps))).replace("METHODS", str(list(methods)))
    code = code.replace("WHICH_CAP", limit)
    out = run_child(code.replace("THREADS", str(threads)).replace("THREE_D", str(three_d)))
    return out if everything else out[0]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("cap", [8, 16, 32, 48, 56, 96, 128, 256])
def test_algebraic_connectivity_under_a_memory_cap_never_ends_the_process(cap, threads):
    # A 300 x 300 grid. Each method's thread makes the runtime's exception state before any method
    # allocates: made when it first threw for want of memory, the C library could not, and ended the
    # process ("cannot allocate memory for thread-local data", at caps of 56 MiB here). Under any cap
    # the call gives the value or MemoryError. (Caps where only shift-invert by iterations fits take
    # it some 45 s here, and are left to the next test's smaller grid.)
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    [outcome] = capped_grid(300, [cap], threads)
    assert outcome == "MemoryError" or outcome[0] == pytest.approx(4 * math.sin(math.pi / 600) ** 2, rel=1e-9, abs=0)


@pytest.mark.parametrize("limit", ["AS", "DATA"])
def test_algebraic_connectivity_under_a_cap_where_only_a_slow_method_fits(limit):
    # A 300 x 300 grid: the exact factor answers in under a second. 48 MiB above the process (its size
    # under the address-space cap, its private writable memory under the data cap) it runs out; the
    # Lanczos run and the iterations, which fit, would take minutes. They run only under the bound of ten
    # times what was expected of the factor, and the call raises MemoryError saying about how much more
    # memory the factor needs. A cap that much higher lets it answer, and so does one where it fits
    # with room to spare.
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    exact = 4 * math.sin(math.pi / 600) ** 2
    [[uncapped], _, [took]] = capped_grid(300, [1 << 20], limit=limit, everything=True)
    assert uncapped[0] == pytest.approx(exact, rel=1e-9, abs=0)
    [[outcome], [message], [seconds]] = capped_grid(300, [48], limit=limit, everything=True)
    assert outcome == "MemoryError"
    found = re.fullmatch(r"algebraic_connectivity: out of memory: the exact factor needs about (\d+) MiB more than "
                         r"the memory limit leaves, and the methods that need less would take more than 10 times "
                         r"as long", message)
    assert found, message
    # Well within the bound (10 times the factor's expected time, or 1 s) and what led up to it; a run
    # left to go on would take minutes.
    assert seconds < 10 * took + 30
    more = int(found.group(1))
    for cap in (48 + more, 256):
        [outcome] = capped_grid(300, [cap], limit=limit)
        assert outcome != "MemoryError", cap
        assert outcome[0] == pytest.approx(exact, rel=1e-9, abs=0)
        assert outcome[1:] == ["factor", "factor", 0]


def test_algebraic_connectivity_answers_where_one_method_fits_the_cap_and_another_does_not():
    # A 20^3 grid: the exact factor goes first. Under caps its working set passes, it answers; under
    # smaller ones, which the Lanczos run's passes, it runs out of memory and gives up alone, and the
    # Lanczos run answers, under the memory bound, which it re-prices as it runs (gauging the machine's
    # speed under the cap); where the factor answers, no bound is set, and nothing is gauged.
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    outcomes = capped_grid(20, range(8, 65, 8), three_d=True)
    values = [o for o in outcomes if o != "MemoryError"]
    assert values and all(v[0] == pytest.approx(4 * math.sin(math.pi / 40) ** 2, rel=1e-9, abs=0) for v in values)
    assert any(first == "factor" and method != "factor" for _, first, method, _ in values)
    assert all(repriced >= 1 for _, first, method, repriced in values if first == "factor" and method != "factor")
    assert outcomes[-1][1:] == ["factor", "factor", 0]


def test_algebraic_connectivity_under_a_cap_without_proc_runs_the_methods_on_the_callers_thread():
    # Under an address-space cap the room for the methods' threads is read from /proc/self/statm. In a
    # mount namespace whose /proc is an empty file system it cannot be read; the call still answers
    # (no thread is made then, and the methods run in turn on the caller's thread).
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    import json
    import os
    import shutil
    import subprocess

    from test_hardening import python_child

    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare to hide /proc")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && ! test -e /proc/self"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount over /proc here")
    args, env = python_child("""
        import json
        import numpy as np
        import _tarvik as t, _tarvik_testing as hook
        side = 20
        idx = np.arange(side ** 3).reshape(side, side, side)
        pairs = [(idx[:-1], idx[1:]), (idx[:, :-1], idx[:, 1:]), (idx[:, :, :-1], idx[:, :, 1:])]
        src = np.concatenate([a.ravel() for a, _ in pairs]).astype(np.uint32)
        dst = np.concatenate([b.ravel() for _, b in pairs]).astype(np.uint32)
        g = t.Graph.from_coo(idx.size, src, dst, np.ones(len(src)))
        resource.setrlimit(resource.RLIMIT_AS, (64 << 30, resource.RLIM_INFINITY))
        print(json.dumps([hook.fiedler_trace(g, threads=0, methods=m)["value"]
                          for m in (["lanczos", "iterations", "factor"], ["iterations", "factor"])]))
    """, "import resource")
    out = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"'] + args,
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    values = json.loads(out.stdout.splitlines()[-1])
    assert values == [pytest.approx(4 * math.sin(math.pi / 40) ** 2, rel=1e-9, abs=0)] * 2


@pytest.mark.parametrize("threads", [1, 0])
def test_algebraic_connectivity_answers_under_every_cap_that_one_method_alone_passes(threads):
    # A 20^3 grid, each cap in a fresh interpreter: 2 MiB above the least cap the Lanczos run alone
    # passes, and at caps past it, the call with every method answers. Where the exact factor went
    # first and ran out, the others, on threads of their own, found no room for those threads' heaps
    # (the C library reserves 64 MiB of address space for each), took a page for each allocation (the
    # incomplete factor's lists, 4 KiB an entry), and raised MemoryError at 10 and 18 MiB. Under a cap
    # that leaves no such room no thread is made, and the methods run in turn on the caller's thread.
    if SANITIZED:
        pytest.skip("the address sanitizer reserves terabytes of address space")
    caps = range(2, 41, 2)
    alone = capped_grid(20, caps, threads, three_d=True, methods=["lanczos"])
    least = next(cap for cap, outcome in zip(caps, alone) if outcome != "MemoryError")
    for cap in range(least + 2, 41, 4):
        [outcome] = capped_grid(20, [cap], threads, three_d=True)
        assert outcome != "MemoryError", cap
        assert outcome[0] == pytest.approx(4 * math.sin(math.pi / 40) ** 2, rel=1e-9, abs=0)


def joined(n, src, dst, hubs=1, first=False):
    """`hubs` new nodes, each joined to every node of the graph on n nodes (src -> dst) and not to each
    other, numbered before the graph's (`first`) or after: lambda_2 = hubs + lambda_2 of the graph."""
    src, dst = np.asarray(src, np.int64), np.asarray(dst, np.int64)
    shift = hubs if first else 0
    hub_ids = np.arange(hubs) if first else np.arange(n, n + hubs)
    s = [src + shift] + [np.full(n, h) for h in hub_ids]
    d = [dst + shift] + [np.arange(n) + shift for _ in hub_ids]
    return n + hubs, np.concatenate(s), np.concatenate(d)


def grid_arrays(width, height):
    idx = np.arange(width * height).reshape(height, width)
    pairs = [(idx[:-1], idx[1:]), (idx[:, :-1], idx[:, 1:])]
    return width * height, np.concatenate([a.ravel() for a, _ in pairs]), np.concatenate([b.ravel() for _, b in pairs])


def path_arrays(m, cycle=False):
    src = np.arange(m - 1 + cycle)
    return m, src, (src + 1) % m


def monaco_roads():
    reason = missing_reason(OSM_MONACO)
    if reason:
        pytest.skip(reason)
    g = t.load_osm_graph(OSM_MONACO, t.SpeedProfile.car())
    src, dst, _ = g.to_coo()
    n = g.node_count
    _, label = sp.csgraph.connected_components(sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)),
                                               directed=True, connection="weak")
    keep = label == np.bincount(label).argmax()
    new_id = np.cumsum(keep) - 1
    arc = keep[src]
    return int(keep.sum()), new_id[src[arc]], new_id[dst[arc]]


# A node joined to every other (a super-source, a depot): lambda_2 = 1 + lambda_2 of the rest, with
# lambda_3 and lambda_4 within about 1e-6 of it. Shift-invert stalls on such a cluster, whatever its
# solver; inertia isolates lambda_2 and inverse iteration finds its vector. (graph, hubs, numbered
# first, lambda_2 of the rest or None for scipy's)
JOINED = [
    ("fan", lambda: path_arrays(4000), 1, True, 4 * math.sin(math.pi / 8000) ** 2),
    # lambda_3 only 3e-9 above lambda_2, under the counts' rounding of about 1e-9: a vector of the
    # cluster gave 2.9e-9 too much.
    ("fan of 100,001", lambda: path_arrays(100000), 1, True, 4 * math.sin(math.pi / 200000) ** 2),
    ("wheel", lambda: path_arrays(7000, cycle=True), 1, False, 4 * math.sin(math.pi / 7000) ** 2),
    ("fan with two hubs", lambda: path_arrays(3000), 2, False, 4 * math.sin(math.pi / 6000) ** 2),
    ("monaco's roads", monaco_roads, 1, True, None),
    ("grid 120 x 120", lambda: grid_arrays(120, 120), 1, True, 4 * math.sin(math.pi / 240) ** 2),
]


@pytest.mark.parametrize("rest, hubs, first, rest_lambda2", [j[1:] for j in JOINED], ids=[j[0] for j in JOINED])
def test_algebraic_connectivity_of_nodes_joined_to_every_other(rest, hubs, first, rest_lambda2):
    m, src, dst = rest()
    if rest_lambda2 is None:
        rest_lambda2 = FO.scipy_cg_lambda2(laplacian_of(m, src, dst))
    n, src, dst = joined(m, src, dst, hubs, first)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    expected = hubs + rest_lambda2
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-9, abs=0)
    # Neither the Lanczos run nor the iterations part the cluster in the time the isolation takes.
    trace = hook.fiedler_trace(g)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert trace["method"] == "factor" and trace["isolated"]


def fan_graph(m):
    n, src, dst = joined(*path_arrays(m), hubs=1, first=True)
    return t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src))), 1 + 4 * math.sin(math.pi / (2 * m)) ** 2


# The schedule the methods run in, with fake methods that each advance a clock of their own by a step
# of 1 ms (so that what each is charged does not hang on the machine): the first leads alone until it
# has run twice what was expected of it or projects that it will; then the others follow at a quarter
# of its running time. (work, expected, claims) a method, in order of preference, as fiedler_schedule
# takes them: work < 0 fails after -work, claims > 0 projects claims less its running time. made_at:
# the leader's running time when the follower's thread was made, None where none was: the first runs
# on the caller's thread, and another gets a thread of its own only once it is due to run beside it.
SHARE, STEP, TURN = 0.25, 1e-3, 0.005
SCHEDULES = [
    # The first, expected to take 1 s, answers in 1 s: the other never runs, and has no thread.
    ("runs alone as expected", [1.0, 0.5], [1.0, 0.0], [0.0, 0.0], 0, None),
    # It fails after 0.2 s: the next leads, alone, on the caller's thread, and answers.
    ("a leader that fails", [-0.2, 0.3], [1.0, 0.0], [0.0, 0.0], 1, None),
    # It projects 10 s where 1 s was expected: the other joins at its share (its thread made once a
    # turn fits the share), projects 0.5 s, far sooner, takes the lead, and answers with the first
    # following at its share.
    ("a leader whose rate slips", [10.0, 0.5], [1.0, 0.0], [10.0, 0.5], 1, TURN / SHARE),
    # From its first step it projects that it cannot answer: the other takes the lead at once and
    # answers, with the first following at its share.
    ("a leader that cannot tell it will answer", [2.0, 0.3], [1.0, 0.0], [math.inf, 0.0], 1, 0.0),
    # It never answers: past twice its expected 0.1 s the other follows at its share, and answers
    # after 0.2 s of its own.
    ("a leader that never answers", [math.inf, 0.2], [0.1, 0.0], [0.0, 0.0], 1, 0.2),
    # It answers after 1 s, ten times what was expected of it: the other, which never answers, costs
    # no more than its share.
    ("a follower that never answers", [1.0, math.inf], [0.1, 0.0], [0.0, 0.0], 0, 0.2),
]


@pytest.mark.parametrize("label, work, expected, claims, winner, made_at", SCHEDULES, ids=[s[0] for s in SCHEDULES])
def test_fiedler_schedule_on_one_thread(label, work, expected, claims, winner, made_at):
    out = hook.fiedler_schedule(work, expected, claims, threads=1)
    assert out["winner"] == winner
    # lead_passed counts the lead passed by a projection, not by a leader that fails or runs on.
    assert out["lead_passed"] == (label in ("a leader whose rate slips", "a leader that cannot tell it will answer"))
    assert out["threads_made_at"][0] is None
    if made_at is None:
        assert out["threads_made_at"][1] is None
    else:
        assert out["threads_made_at"][1] == pytest.approx(made_at, abs=2 * STEP)
    first, second = out["times"]
    if label == "runs alone as expected":
        assert (first, second) == (pytest.approx(1.0), 0.0)
    elif label == "a leader that fails":
        assert first == pytest.approx(0.2, abs=STEP) and second == pytest.approx(0.3, abs=STEP)
    elif label == "a leader whose rate slips":
        # It led until the other came due (a turn within the share), then followed at its share.
        assert second == pytest.approx(0.5, abs=STEP)
        assert first <= SHARE * second + (TURN + 2 * STEP) / SHARE
    elif label == "a leader that cannot tell it will answer":
        assert second == pytest.approx(0.3, abs=STEP)
        assert 0.0 < first <= SHARE * second + TURN + 2 * STEP
    elif label == "a leader that never answers":
        # Alone to twice its expectation, then four times the other's running time.
        assert second == pytest.approx(0.2, abs=STEP)
        assert second / SHARE - STEP <= first <= (second + TURN + STEP) / SHARE
    else:
        assert first == pytest.approx(1.0, abs=STEP)
        assert 0.0 < second <= SHARE * first + STEP


def test_fiedler_schedule_hands_the_lead_to_a_follower_the_leader_has_outrun():
    # A leader that never projects (it answers after 2 s, where 0.1 s was expected) and a follower that
    # projects once, on its first step, that it needs 0.4 s, then runs on at its share without
    # projecting again: once the leader has run past that projection the follower takes the lead, and
    # answers after its 0.4 s, long before the leader would have. (On one thread, where the fake
    # clocks alone decide who runs; beside it, on threads of their own, which thread takes the lock
    # first would.)
    out = hook.fiedler_schedule([2.0, 0.4], [0.1, 0.0], [0.0, 0.4], threads=1, claims_once=True)
    assert out["winner"] == 1 and out["lead_passed"]
    first, second = out["times"]
    assert second == pytest.approx(0.4, abs=STEP)
    # It led until it had run past the projection (0.4 s), then followed at its share.
    assert 0.4 <= first <= 0.4 + SHARE * second + TURN + 4 * STEP
    # Projecting at every step, the follower takes the lead no later: the hand-over needs no further
    # projection.
    every = hook.fiedler_schedule([2.0, 0.4], [0.1, 0.0], [0.0, 0.4], threads=1)
    assert every["winner"] == 1 and every["times"][0] <= 0.4 + SHARE * 0.4 + TURN + 4 * STEP


@pytest.mark.parametrize("threads", [2, 3])
def test_fiedler_schedule_on_several_threads(threads):
    # Beside the leader, on threads of their own, the followers still wait for it to run past its
    # expectation (no thread is made for them before), and then take no more than their share of its
    # running time.
    out = hook.fiedler_schedule([1.0, 0.5, 0.5], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0], threads=threads)
    assert out["winner"] == 0 and out["times"][1:] == [0.0, 0.0] and out["threads_made_at"] == [None] * 3
    out = hook.fiedler_schedule([1.0, math.inf, math.inf], [0.1, 0.0, 0.0], [0.0, 0.0, 0.0], threads=threads)
    first, *followers = out["times"]
    assert out["winner"] == 0 and sum(followers) <= SHARE * first + len(followers) * STEP
    # (A follower whose thread the machine had not yet run when the leader answered may have none.)
    assert all(at is None or at >= 0.2 for at in out["threads_made_at"][1:])
    # In turn (no share), each runs to its end before the next begins, on the caller's thread.
    out = hook.fiedler_schedule([-0.1, -0.2, 0.3], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], threads=threads, share=0.0)
    assert out["winner"] == 2 and out["times"] == [pytest.approx(0.1), pytest.approx(0.2), pytest.approx(0.3)]
    assert out["threads_made_at"] == [None] * 3
    # Even the first that projects from its first step that it cannot answer, on one thread (as the
    # library runs methods in turn) or several.
    for on in (1, threads):
        out = hook.fiedler_schedule([0.1, 0.2], [0.0, 0.0], [math.inf, 0.0], threads=on, share=0.0)
        assert out["winner"] == 0 and out["times"] == [pytest.approx(0.1), 0.0] and not out["lead_passed"]


def test_fiedler_schedule_passes_and_takes_back_the_lead():
    # On one thread, where the methods' clocks advance by their turns alone. A leader that cannot tell
    # it will answer once it has run 0.3 s passes the lead, and follows at its share of what it runs
    # from then on (not of the 0.3 s it ran ahead): it answers at 0.5 s of its own, once the new leader
    # has run 0.2 / SHARE.
    out = hook.fiedler_schedule([0.5, 1.0], [0.1, 0.0], [math.inf, 0.0], claims_from=[0.3, 0.0], threads=1)
    assert out["winner"] == 0 and out["lead_passed"]
    assert out["times"][0] == pytest.approx(0.5, abs=STEP)
    assert out["times"][1] <= (0.2 + TURN + 2 * STEP) / SHARE
    # A follower that projects a finish sooner than a leader that does not project has run (taken to
    # need at least as long again) takes the lead, and answers.
    out = hook.fiedler_schedule([5.0, 0.5], [0.1, 0.0], [0.0, 0.5], threads=1)
    assert out["winner"] == 1 and out["lead_passed"]
    assert out["times"][1] == pytest.approx(0.5, abs=STEP) and out["times"][0] < 1.0
    # A floor is no projection: the same follower saying only that it needs at least 0.5 s takes no
    # lead, and the race runs as though it had said nothing.
    out = hook.fiedler_schedule([5.0, 0.5], [0.1, 0.0], [0.0, 0.0], floors=[0.0, 0.5], threads=1)
    assert not out["lead_passed"] and out == hook.fiedler_schedule([5.0, 0.5], [0.1, 0.0], [0.0, 0.0], threads=1)


@pytest.mark.parametrize("threads", [1, 2])
def test_fiedler_schedule_runs_a_method_without_a_thread_in_turn(threads):
    # The leader fails after 0.5 s; past twice its expected 0.1 s the others are due. The thread of the
    # second cannot be made: it waits for the caller's thread, and runs there once the leader has
    # ended, while the third runs beside the leader on a thread made when the gate opened. With no
    # thread to be made at all, the later ones run first on the caller's thread.
    out = hook.fiedler_schedule([-0.5, 0.2, 0.3], [0.1, 0.0, 0.0], [0.0, 0.0, 0.0], threads=threads, failed_threads=0b01)
    assert out["threads_made_at"][:2] == [None, None] and out["threads_made_at"][2] == pytest.approx(0.2, abs=2 * STEP)
    assert out["times"][0] == pytest.approx(0.5, abs=STEP) and out["winner"] in (1, 2)
    assert out["times"][1] == pytest.approx(0.2, abs=STEP) if out["winner"] == 1 else out["times"][2] == pytest.approx(0.3)
    out = hook.fiedler_schedule([-0.5, 0.2, 0.3], [0.1, 0.0, 0.0], [0.0, 0.0, 0.0], threads=threads, failed_threads=0b11)
    assert out["threads_made_at"] == [None] * 3
    assert out["winner"] == 2 and out["times"] == [pytest.approx(0.5), 0.0, pytest.approx(0.3)]


# Fake methods that run out of memory: (work, expected, claims, out_of_memory, own_thread_only) as
# fiedler_schedule takes them, and what comes of it: the winner (None: the call ends in MemoryError),
# the method whose want of memory bounded the others where the bound stopped one, the methods run
# again, and the running time the second method had; last, the floors the methods tell (None: none).
BOUND = 1.0  # seconds the methods may take together where the leader ran out of memory, at least
MEMORY_SCHEDULES = [
    # The leader, expected to take 0.05 s, runs out of memory alone after 0.01 s: the other, which runs
    # only for that, may take what is left of BOUND, and answers within it.
    ("within the bound", [1.0, 0.5], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, 1, None, 0, 0.5, None),
    # It would take 5 s: it is stopped at BOUND, and the call says the leader wants memory.
    ("past the bound", [1.0, 5.0], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, None, 0, 0, BOUND - 0.01, None),
    # Expected to take 0.2 s, the leader lets the methods take ten times that.
    ("ten times what was expected", [1.0, 5.0], [0.2, 0.0], [0.0, 0.0], [0.01, -1.0], False, None, 0, 0, 2.0 - 0.01,
     None),
    # The other projects 3 s from its first step: it stops there.
    ("a projection past the bound", [1.0, 5.0], [0.05, 0.0], [0.0, 3.0], [0.01, -1.0], False, None, 0, 0, STEP, None),
    # It says from its first step that it needs at least 3 s (a run that first tests after twenty-one
    # solves, each at least as long as the quickest yet): it stops there. One whose floor lies within
    # the bound runs on and answers; one whose floor is infinite (it can never answer) stops at once; a
    # NaN floor says nothing, and the bound alone stops the method.
    ("a floor past the bound", [1.0, 5.0], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, None, 0, 0, STEP, [0.0, 3.0]),
    ("a floor within the bound", [1.0, 0.5], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, 1, None, 0, 0.5, [0.0, 0.9]),
    ("an infinite floor", [1.0, 0.5], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, None, 0, 0, STEP, [0.0, math.inf]),
    ("a NaN floor", [1.0, 5.0], [0.05, 0.0], [0.0, 0.0], [0.01, -1.0], False, None, 0, 0, BOUND - 0.01,
     [0.0, math.nan]),
    # Memory that runs out on a thread of its own (the C library could make it no heap there): the
    # follower runs again alone on the caller's thread once the leader has failed, and answers, with
    # no bound (the leader did not run out).
    ("out on a thread of its own", [-1.0, 0.3], [0.1, 0.0], [0.0, 0.0], [-1.0, 0.05], True, 1, None, 1, 0.35, None),
    # Out of memory beside a leader that had begun, which may hold memory: run again alone, and it
    # runs out again there, alone.
    ("crowded out, then out alone", [-1.0, 0.3], [0.1, 0.0], [0.0, 0.0], [-1.0, 0.05], False, None, None, 1, 0.1, None),
]


@pytest.mark.parametrize("label, work, expected, claims, out_of_memory, own, winner, short, again, second, floors",
                         MEMORY_SCHEDULES, ids=[s[0] for s in MEMORY_SCHEDULES])
def test_fiedler_schedule_where_memory_runs_out(label, work, expected, claims, out_of_memory, own, winner, short, again,
                                                second, floors):
    # On one thread, where the methods' clocks advance by their turns alone (on several, a leader's clock
    # may run to its end before a follower's thread has run at all).
    out = hook.fiedler_schedule(work, expected, claims, threads=1, out_of_memory=out_of_memory,
                                own_thread_only=own, floors=floors or [])
    assert (out["winner"], out["short_of_memory"], out["run_again"]) == (winner, short, again)
    assert out["out_of_memory"] == (winner is None)
    assert out["times"][1] == pytest.approx(second, abs=2 * STEP)


def test_fiedler_schedule_counts_a_floor_down_as_the_method_runs():
    # Told once, at its first step, a floor of 0.95 s is counted down by what the method runs from then
    # on: with the 0.01 s the leader ran, the call never looks past BOUND, and the method answers at
    # 0.9 s (a floor that stood still would stop it once it had run some 0.04 s).
    out = hook.fiedler_schedule([1.0, 0.9], [0.05, 0.0], [0.0, 0.0], threads=1, out_of_memory=[0.01, -1.0],
                                floors=[0.0, 0.95], floors_once=True)
    assert out["winner"] == 1 and out["times"][1] == pytest.approx(0.9, abs=2 * STEP)


def test_fiedler_schedule_runs_a_method_again_under_the_bound_that_stopped_the_others():
    # The leader runs out of memory alone, which bounds the others at BOUND. The second runs out beside
    # the third, which had begun: crowded out, it is to run again alone; the third runs on to the bound
    # and is stopped there. Run again, the second (which would now answer after 5 s) is held to what is
    # left of that bound, nothing: the call ends in the leader's want of memory, not 5 s later.
    out = hook.fiedler_schedule([1.0, 5.0, 5.0], [0.05, 0.0, 0.0], [0.0, 0.0, 0.0], threads=1,
                                out_of_memory=[0.01, 0.05, -1.0], out_of_memory_once=True)
    assert (out["winner"], out["short_of_memory"], out["run_again"], out["out_of_memory"]) == (None, 0, 1, True)
    assert out["times"][1] == pytest.approx(0.05, abs=2 * STEP)
    assert sum(out["times"]) == pytest.approx(BOUND, abs=3 * STEP)


# The memory bound re-priced as the methods run under it: the leader, expected to take 0.4 s, runs out of
# memory alone at 0.01 s, which bounds the other (which would take 5 s) at 4 s; each time the bound is
# due to be re-priced, the machine's speed is gauged again (the quickest timing of its work yet over the
# first, as `speeds` gives them in turn), and prices it. The bound it stops the other at.
REPRICED_BOUNDS = [
    ("timed twice as quick", [0.5], 2.0),
    # The fourth gauging, at some 0.17 s of the methods' time together, counts as much as the first.
    ("quick only later", [1.0, 1.0, 1.0, 0.5], 2.0),
    # The least speed read holds: a slower one after it does not lengthen the bound again.
    ("slower after quicker", [0.5, 1.0, 2.0], 2.0),
    ("slower than priced", [2.0], 4.0),
    # Speeds that are not positive and finite tell nothing.
    ("NaN", [math.nan], 4.0),
    ("zero", [0.0], 4.0),
    ("negative", [-1.0], 4.0),
    ("infinite", [math.inf], 4.0),
    # Never below half what was first priced (a gauge times other work than the expectation's).
    ("far quicker", [1e-6], 2.0),
    ("far quicker later", [0.75, 1e-6], 2.0),
]


@pytest.mark.parametrize("label, speeds, bound", REPRICED_BOUNDS, ids=[r[0] for r in REPRICED_BOUNDS])
def test_fiedler_schedule_reprices_the_memory_bound(label, speeds, bound):
    out = hook.fiedler_schedule([1.0, 5.0], [0.4, 0.0], [0.0, 0.0], threads=1, out_of_memory=[0.01, -1.0],
                                speeds=speeds)
    assert (out["winner"], out["short_of_memory"], out["out_of_memory"]) == (None, 0, True)
    assert out["times"][1] == pytest.approx(bound - 0.01, abs=2 * STEP)
    # Gauged again as the time under the bound grows by half, not at every step (some 4,000 here); only
    # readings that tell a speed count.
    tells = any(0 < s < math.inf for s in speeds)
    assert (1 if tells else 0) <= out["repriced"] <= (20 if tells else 0)


def test_fiedler_schedule_gauges_the_speed_on_one_thread_at_a_time():
    # On two threads the leader runs out of memory alone, and the two others run beside each other under
    # the bound (the lead has passed, so the second follows at its share at once). A reading of the speed
    # takes a millisecond, in which the other method steps on many times; it leaves the gauging to the
    # one that began it rather than gauging beside it.
    out = hook.fiedler_schedule([1.0, 5.0, 5.0], [0.4, 0.0, 0.0], [0.0, 0.0, 0.0], threads=2,
                                out_of_memory=[0.01, -1.0, -1.0], speeds=[1.0])
    assert (out["winner"], out["out_of_memory"]) == (None, True)
    assert out["threads_made_at"][2] is not None and min(out["times"][1:]) > 0
    assert out["repriced"] >= 2 and out["speeds_at_once"] == 1


# The gauge of the machine's speed, its readings staged (seconds its work took): those made as the
# expectations are priced, then those made as the bound is re-priced, and what each of these tells.
SPEED_GAUGES = [
    # The quicker of the two made as the expectations are priced counts, and the quickest since.
    ("the quicker pricing counts", [2.0, 1.0], [1.0, 0.5, 0.8], [1.0, 0.5, 0.5]),
    ("never above 1", [1.0, 2.0], [2.0, 1.5], [1.0, 1.0]),
    # Readings that are not positive and finite tell nothing, as pricings or as readings since.
    ("a pricing that tells nothing", [0.0, 1.0], [0.5], [0.5]),
    ("no pricing", [math.nan, -1.0], [0.5, 0.25], [math.nan, math.nan]),
    ("readings that tell nothing", [1.0], [0.0, math.nan, -1.0, math.inf, 0.8], [1.0, 1.0, 1.0, 1.0, 0.8]),
]


@pytest.mark.parametrize("label, priced, readings, told", SPEED_GAUGES, ids=[g[0] for g in SPEED_GAUGES])
def test_fiedler_speed_gauge(label, priced, readings, told):
    got = hook.fiedler_speed_gauge(priced, readings)
    assert len(got) == len(told)
    assert all((math.isnan(a) and math.isnan(b)) or a == pytest.approx(b) for a, b in zip(got, told))


def test_fiedler_speed_gauge_times_its_own_work():
    # Timing its own product, the gauge tells a speed at every reading, never above 1 and never rising.
    got = hook.fiedler_speed_gauge([], [0.0] * 5, real=True)
    assert all(0 < s <= 1 for s in got) and got == sorted(got, reverse=True)


def test_fiedler_schedule_reprices_only_under_a_memory_bound():
    # No method runs out of memory: the speed is never gauged, whatever it would read.
    out = hook.fiedler_schedule([1.0, 0.5], [0.05, 0.0], [0.0, 0.0], threads=1, speeds=[0.5])
    assert (out["winner"], out["out_of_memory"], out["repriced"]) == (0, False, 0)


def test_fiedler_schedule_runs_a_method_again_under_the_bound_as_re_priced():
    # As in the test above, with the leader expected to take 0.4 s (a bound of 4 s) and the speed gauged
    # twice as quick, then as slow as first: the third is stopped at 2 s, and the second, run again, is
    # held to what is left of the bound as re-priced (nothing), not of the 4 s first priced.
    out = hook.fiedler_schedule([1.0, 5.0, 5.0], [0.4, 0.0, 0.0], [0.0, 0.0, 0.0], threads=1,
                                out_of_memory=[0.01, 0.05, -1.0], out_of_memory_once=True, speeds=[0.5, 1.0])
    assert (out["winner"], out["short_of_memory"], out["run_again"], out["out_of_memory"]) == (None, 0, 1, True)
    assert sum(out["times"]) == pytest.approx(2.0, abs=3 * STEP)


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_algebraic_connectivity_puts_the_factor_first_on_a_fan(threads):
    # On a fan the Lanczos run makes its 100 restarts for nothing, several times as long as the
    # factor's isolation takes. The factor's count says it is cheap: it goes first on any number of
    # threads, and answers by isolation; the Lanczos run, had it started behind it, is stopped (a run
    # stopped before its end counts no restarts).
    g, expected = fan_graph(4000)
    trace = hook.fiedler_trace(g, threads=threads)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert (trace["first"], trace["method"], trace["isolated"], trace["lanczos_iterations"]) == ("factor", "factor", True, 0)


def communities(k, m, seed):
    """`k` random blocks of `m` nodes, each a spanning tree and 4 m arcs, block i joined to block i + 1
    by two arcs: lambda_2 has k - 2 neighbours close by, and the rest of the spectrum lies far above."""
    arcs = []
    for i in range(k):
        arcs += [(u + i * m, v + i * m, w) for u, v, w in connected_arcs(m, 4 * m, seed + i)]
    for i in range(k - 1):
        arcs += [(i * m, (i + 1) * m + 1, 1), ((i + 1) * m - 1, (i + 1) * m + 2, 1)]
    return k * m, arcs


def torus3_arrays(a, b, c):
    """The 3-D torus of a x b x c nodes: lambda_2 = 4 sin^2(pi / max(a, b, c))."""
    idx = np.arange(a * b * c).reshape(a, b, c)
    dst = [np.roll(idx, -1, axis).ravel() for axis in range(3)]
    return idx.size, np.tile(idx.ravel(), 3), np.concatenate(dst)


def regular_with_leaves(m, seed):
    """A random 3-regular graph on m nodes (pairs of a shuffled list of each node three times; loops and
    repeats left out) with a leaf hung on every node: lambda_2 lies at the edge of a dense band, 1 %
    below lambda_3."""
    rng = np.random.default_rng(seed)
    ends = rng.permutation(np.repeat(np.arange(m), 3)).reshape(-1, 2)
    ends = ends[ends[:, 0] != ends[:, 1]]
    return 2 * m, np.concatenate([ends[:, 0], np.arange(m)]), np.concatenate([ends[:, 1], np.arange(m, 2 * m)])


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("graph", ["communities", "preferential attachment", "a random graph with a tail", "3-D grid 34^3",
                                   "3-D torus 10 x 10 x 200", "3-D torus 5 x 5 x 300", "leaves"])
def test_algebraic_connectivity_puts_the_lanczos_run_first_where_the_factor_is_refused(graph, threads):
    # The factor refused, the Lanczos run goes first on any number of threads. On communities it reads
    # its rate in two rounds and goes on to its answer; on preferential attachment, whose hubs spread the
    # spectrum, its rates put it past its cap twice, and it gives up long before the cap (which, its
    # rounds counted, is about 107 iterations) for shift-invert by iterations, which answers. A path of
    # 300 nodes hung off a random graph makes lambda_2 tiny against the shift: after three rounds the
    # run's residual still reaches past its own bound on lambda_2, and it gives up for the iterations,
    # which answer (its rates had said its cap sufficed, and it went on to its cap, 103 iterations,
    # several times their time); it does not give up for a method that cannot answer. A 3-D grid of 34^3 cannot tell lambda_2's size after two rounds
    # either, but can after the third, and answers. A long 3-D torus (10 x 10 x 200) tells it only at its
    # fourth round, past twice what was expected of it, and keeps the lead (it gave up at the third,
    # and the iterations took 15 times as long); a longer one (5 x 5 x 300) cannot tell it then either:
    # it passes the lead to the iterations, follows at its share, tells it at the fifth and takes the
    # lead back. On a 3-regular graph with a leaf on every node, lambda_2 lies 1 % below lambda_3:
    # the Lanczos run stops at its cap a hair short of its tolerance, and the iterations begin from
    # its vector, in far fewer solves than from their own start.
    if graph == "communities":
        n, arcs = communities(4, 600, 7)
        g = graph_of(n, arcs)
        expected = lambda2(n, arcs)
    elif graph == "a random graph with a tail":
        body = t.make_random_graph(3000, 6000, seed=1)
        src, dst, _ = body.to_coo()
        path = np.arange(3000, 3300)
        src = np.concatenate([src, [0], path[:-1]])
        dst = np.concatenate([dst, path[:1], path[1:]])
        n = 3300
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
        expected = FO.scipy_cg_lambda2(laplacian_of(n, src, dst))
    elif graph == "3-D grid 34^3":
        n, src, dst = grid3_arrays(34)
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
        expected = 4 * math.sin(math.pi / 68) ** 2
    elif graph.startswith("3-D torus"):
        sides = (10, 10, 200) if "200" in graph else (5, 5, 300)
        n, src, dst = torus3_arrays(*sides)
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
        expected = 4 * math.sin(math.pi / max(sides)) ** 2
    elif graph == "leaves":
        n, src, dst = regular_with_leaves(8000, 1)
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
        expected = FO.scipy_cg_lambda2(laplacian_of(n, src, dst))
    else:
        n, src, dst = FO.barabasi_albert(3000, 2, 1)
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
        expected = FO.scipy_cg_lambda2(laplacian_of(n, src, dst))
    trace = hook.fiedler_trace(g, factor_entries_per_input=0, threads=threads)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert trace["first"] == "lanczos"
    if graph in ("preferential attachment", "a random graph with a tail"):
        assert trace["method"] == "iterations" and trace["lanczos_iterations"] < 30
    if graph == "a random graph with a tail":
        # Beside a factor refused, which cannot answer, it gives up for nothing: it runs on to its cap,
        # and the factor past the budget answers after it.
        trace = hook.fiedler_trace(g, factor_entries_per_input=0, threads=threads, methods=["lanczos", "factor"])
        assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
        assert trace["method"] == "factor past the budget" and trace["lanczos_iterations"] > 100
    elif graph == "3-D grid 34^3":
        assert trace["method"] == "lanczos"
    elif graph.startswith("3-D torus"):
        assert (trace["method"], trace["lead_passed"]) == ("lanczos", "300" in graph)
    elif graph == "leaves":
        alone = hook.fiedler_trace(g, factor_entries_per_input=0, threads=threads, methods=["iterations"])
        assert trace["method"] == "iterations" and trace["lanczos_iterations"] > 100
        assert trace["solves"] < alone["solves"] / 2


@pytest.mark.parametrize(
    "estimate, staged, counts",
    [
        (None, {}, None),
        (1e-3, {}, None),
        (1e6, {}, None),
        (1.0, dict(untrusted_counts=0b1), None),
        ("1e-9 below", dict(untrusted_counts=0b111110), 1 + 5 + 1),
        (None, dict(unreliable_inertia=True), None),
    ],
    ids=["the run's own", "far below", "far above", "its count untrusted", "a lower end no later count moves",
         "no count trusted"],
)
def test_algebraic_connectivity_isolates_from_the_count_it_timed(estimate, staged, counts):
    # On a fan shift-invert over the factor stalls. After a round, inertia times a count at half the
    # run's estimate of lambda_2 to price the isolation, and keeps it in its bracket, though not its
    # factor. Staged estimates far below or far above lambda_2: the count is kept, and the bracket holds
    # either way. At lambda_2 itself with that count untrusted: an estimate need not bound lambda_2, so
    # the count must not move the bracket's upper end. At twice (lambda_2 - 1e-9): the count finds a
    # lower end 1e-9 below lambda_2 and the next five are untrusted (the bound the bisection starts
    # from, under twice that end here, puts them within a factor of two of it), which ends the
    # bisection there: the lower end's factor is made again, the seventh count, for inverse iteration.
    # Where no count can be trusted the factor has no answer, and nothing else races: an error. The
    # isolation against a shift just below the run's estimate, which would make counts of its own, is
    # left out (see the next test).
    g, expected = fan_graph(4000)
    staged = dict(FACTOR, **IN_TURN, near=False, **staged)
    if estimate is not None:
        staged["estimate"] = 2 * (expected - 1e-9) if isinstance(estimate, str) else estimate * expected
    if staged.get("unreliable_inertia"):
        with pytest.raises(RuntimeError, match="no method converged"):
            hook.fiedler_trace(g, **staged)
        return
    trace = hook.fiedler_trace(g, **staged)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert (trace["method"], trace["isolated"], trace["priced_by_count"]) == ("factor", True, True)
    if counts is not None:
        assert trace["inertia_factorisations"] == counts


def tridiagonal_case(kind, n, rng):
    if kind == "random":
        return rng.normal(size=n), rng.normal(size=n - 1)
    if kind == "cluster":  # values within 1e-9 of each other, weakly coupled
        return 1.0 + 1e-9 * rng.normal(size=n), 1e-12 * rng.normal(size=n - 1)
    if kind == "decoupled":  # zero couplings split it into blocks
        off = rng.normal(size=n - 1)
        off[1::4] = 0.0
        return rng.normal(size=n), off
    return 1e12 * rng.normal(size=n), 1e12 * rng.normal(size=n - 1)  # a shift-invert run's scale


@pytest.mark.parametrize("kind", ["random", "cluster", "decoupled", "large"])
def test_tridiagonal_values_match_numpy(kind):
    # A Ritz pair's residual is its eigenvector's last component times the run's residual norm: the
    # values and those components (of simple values; a multiple one's vector is any in its space)
    # against numpy's full decomposition.
    rng = np.random.default_rng(7)
    for n in (1, 2, 3, 7, 20, 25):
        d, e = tridiagonal_case(kind, n, rng)
        ok, values, last = hook.tridiagonal_values(d.tolist(), e.tolist())
        h = np.diag(d) + np.diag(e, 1) + np.diag(e, -1)
        w, v = np.linalg.eigh(h)
        scale = max(np.abs(w).max(), 1e-300)
        assert ok and np.allclose(values, w, rtol=0, atol=1e-13 * scale)
        gaps = np.diff(w)
        for k in range(n):
            apart = (k == 0 or gaps[k - 1] > 1e-6 * scale) and (k == n - 1 or gaps[k] > 1e-6 * scale)
            if apart:
                assert abs(abs(last[k]) - abs(v[-1, k])) < 1e-9
        assert np.sum(np.square(last)) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_tridiagonal_values_of_a_broken_run_are_not_ok(bad):
    ok, _, _ = hook.tridiagonal_values([1.0, bad, 2.0], [0.5, 0.5])
    assert not ok


def joined_grid(side):
    n, src, dst = joined(*grid_arrays(side, side), hubs=1, first=True)
    return t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src))), 1 + 4 * math.sin(math.pi / (2 * side)) ** 2


@pytest.mark.parametrize(
    "graph, staged, near",
    [
        # A node joined to every node of a square grid: lambda_2 = lambda_3, lambda_4 1e-3 above, and
        # shift-invert at 0 does not part them in its first rounds. A count just below its estimate finds
        # lambda_2 above it, and a Lanczos run on the inverse against that count parts lambda_2 at once;
        # a count just below its answer proves it: two counts, where the isolation by counts made about 30.
        ("grid", {}, True),
        # That count untrusted, the run on that inverse throwing, or running out of memory: the factor's
        # run goes on, and the isolation by counts answers.
        ("grid", dict(untrusted_counts=0b1), False),
        ("grid", dict(throwing_runs=0b10), False),
        ("grid", dict(throwing_runs=0b10, out_of_memory=True), False),
        # On a fan lambda_2's neighbours lie 2e-6 above it, too close to part against a count 1e-3 below,
        # and its run at its cap would take more than the isolation by counts: it is not tried, and the
        # isolation answers.
        ("fan", {}, False),
    ],
    ids=["grid", "its count untrusted", "its run throws", "its run out of memory", "fan"],
)
def test_algebraic_connectivity_isolates_against_a_shift_below_the_estimate(graph, staged, near):
    g, expected = joined_grid(120) if graph == "grid" else fan_graph(4000)
    trace = hook.fiedler_trace(g, **dict(FACTOR, **IN_TURN, **staged))
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert (trace["method"], trace["isolated"]) == ("factor", True)
    assert (trace["inertia_factorisations"] == 2 and trace["certified"]) == near
    # The grounded factor gives its memory back while that isolation is tried; where it does not
    # answer, the factor is made again for the run that goes on, whose solves all succeed.
    assert trace["factorisations"] == (1 if near or graph == "fan" else 2)
    assert trace["short_solves"] == 0
    if near:
        without = hook.fiedler_trace(g, **FACTOR, **IN_TURN, near=False)
        assert without["value"] == pytest.approx(expected, rel=1e-9, abs=0)
        assert without["inertia_factorisations"] > 10 and trace["solves"] < without["solves"]


def test_algebraic_connectivity_when_the_factor_let_go_cannot_be_made_again():
    # The isolation below the estimate fails (its run throws), and the grounded factor it let go runs
    # out of memory where it is made again: the factor's method runs out of memory (made again, as
    # in the table above, the call answers), and never solves with the factor it let go.
    g, _ = joined_grid(120)
    with pytest.raises(MemoryError):
        hook.fiedler_trace(g, methods=["factor"], in_turn=True, throwing_runs=0b10, remade_out_of_memory=True)


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("clocks", [dict(clock_rate=8.0), dict(uneven_clocks=True), dict(clock_rate=8.0, uneven_clocks=True)],
                         ids=["slow", "uneven", "slow and uneven"])
@pytest.mark.parametrize("graph", ["grid", "fan", "wheel"])
def test_algebraic_connectivity_of_joined_graphs_under_slow_or_uneven_clocks(graph, clocks, threads):
    # A busy machine makes every method's clock run fast against its work, and jump now and then: what
    # the schedule decides by time may change which method answers, never whether one does.
    if graph == "grid":
        g, expected = joined_grid(120)
    elif graph == "fan":
        g, expected = fan_graph(4000)
    else:
        n, src, dst = joined(*path_arrays(7000, cycle=True))
        g, expected = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src))), 1 + 4 * math.sin(math.pi / 7000) ** 2
    trace = hook.fiedler_trace(g, threads=threads, **clocks)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize("graph, failed_threads", [("fan", 0b11), ("fan", 0b10), ("clustered", 0b01), ("clustered", 0b11)],
                         ids=["fan, no thread", "fan, none for the factor", "clustered, none for the iterations",
                              "clustered, no thread"])
def test_algebraic_connectivity_runs_every_method_where_threads_cannot_be_started(graph, failed_threads):
    # A method whose thread cannot be started runs on the caller's after the first, the exact factor
    # before the iterations: on the fan the Lanczos run fails, the iterations stall, and the factor,
    # left without a thread, still answers.
    if graph == "fan":
        g, expected = fan_graph(4000)
    else:
        n, arcs = STAGED_GRAPHS[graph]
        g, expected = graph_of(n, arcs), lambda2(n, arcs)
    trace = hook.fiedler_trace(g, failed_threads=failed_threads)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    if graph == "fan":
        assert (trace["method"], trace["isolated"]) == ("factor", True)


def hypercube_arrays(d):
    nodes = np.arange(2**d)
    src = np.concatenate([nodes[(nodes >> b) & 1 == 0] for b in range(d)])
    dst = np.concatenate([nodes[(nodes >> b) & 1 == 0] | (1 << b) for b in range(d)])
    return 2**d, src, dst


def grid3_arrays(side):
    idx = np.arange(side**3).reshape(side, side, side)
    pairs = [(idx[:-1], idx[1:]), (idx[:, :-1], idx[:, 1:]), (idx[:, :, :-1], idx[:, :, 1:])]
    return side**3, np.concatenate([a.ravel() for a, _ in pairs]), np.concatenate([b.ravel() for _, b in pairs])


def communities_arrays(blocks, size, seed):
    """`blocks` random blocks of `size` nodes (a random tree and 4 size random arcs each), one arc from
    each to the next and 20 random arcs over the whole graph."""
    rng = np.random.default_rng(seed)
    parts = [random_block_arrays(size, rng, b * size) for b in range(blocks)]
    src = [p[0] for p in parts] + [np.arange(blocks - 1) * size, rng.integers(0, blocks * size, 20)]
    dst = [p[1] for p in parts] + [np.arange(1, blocks) * size + 1, rng.integers(0, blocks * size, 20)]
    return blocks * size, np.concatenate(src), np.concatenate(dst)


def random_block_arrays(size, rng, base):
    tree = np.array([rng.integers(0, v) for v in range(1, size)])
    extra = rng.integers(0, size, (2, 4 * size))
    return (np.concatenate([tree, extra[0]]) + base, np.concatenate([np.arange(1, size), extra[1]]) + base)


def complete_bipartite_arrays(a, b):
    u, v = np.meshgrid(np.arange(a), np.arange(a, a + b), indexing="ij")
    return a + b, u.ravel(), v.ravel()


# Kinds of graph a new user tries, the method that answers them in turn, and their exact
# lambda_2 (None: scipy's). Complete and bipartite graphs, hypercubes and 3-D grids have lambda_2
# many times over; communities have it with a few close neighbours.
FAMILIES = [
    ("complete bipartite 150 + 250", lambda: complete_bipartite_arrays(150, 250), 150.0, "lanczos"),
    ("hypercube 2^10", lambda: hypercube_arrays(10), 2.0, "lanczos"),
    ("3-D grid 12^3", lambda: grid3_arrays(12), 4 * math.sin(math.pi / 24) ** 2, "lanczos"),
    ("4 communities of 1,000", lambda: communities_arrays(4, 1000, 3), None, "lanczos"),
]


@pytest.mark.parametrize("make, exact, method", [f[1:] for f in FAMILIES], ids=[f[0] for f in FAMILIES])
def test_algebraic_connectivity_of_graph_families(make, exact, method):
    n, src, dst = make()
    g = t.Graph.from_coo(n, np.asarray(src, np.uint32), np.asarray(dst, np.uint32), np.ones(len(src)))
    expected = exact if exact is not None else FO.scipy_cg_lambda2(laplacian_of(n, src, dst))
    trace = hook.fiedler_trace(g, **IN_TURN)
    assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
    assert trace["method"] == method


@pytest.mark.parametrize("d", [16, 17])
def test_algebraic_connectivity_of_large_hypercubes_keeps_its_digits(d):
    # lambda_2 = 2 on 65,536 and 131,072 nodes: the quotient, summed edge by edge over a million edges,
    # drifted by 4e-12 and came out below lambda_2, where no Rayleigh quotient can be.
    n, src, dst = hypercube_arrays(d)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    assert t.algebraic_connectivity(g) == pytest.approx(2.0, rel=0, abs=1e-13)


STAGED_GRAPHS = {"hub": hub_and_bridged_halves(150, 1), "clustered": clustered_blocks(150, 30, 8, 3),
                 "two blocks": clustered_blocks(300, 50, 2, 3), "three blocks": clustered_blocks(800, 100, 3, 3),
                 "expander": (1200, connected_arcs(1200, 3600, 5)),
                 "K66": (66, complete_arcs(66)),
                 "K33,33": (66, [(u, v, 1) for u in range(33) for v in range(33, 66)]),
                 "heavy tail": heavy_tailed(400, 2.2, 3, 2),
                 "path off a core": (1800, connected_arcs(300, 600, 3) + [(i - 1 if i > 300 else 0, i, 1) for i in range(300, 1800)])}
# The tighter Lanczos run's tolerance floor staged at the first run's tolerance: lambda_2 / sigma lies
# below the floor's reach, floor / 1e-6, as it does with a hub on 40,000 nodes (4.5e-10 under
# 1e-15 / 1e-6). That run cannot promise the residual needed: it is not made.
FLOOR = dict(lanczos_tolerance_floor=1e-10)
# A factor count past what the 32-bit index holds, over a budget that saturates there.
PAST_INDEX = dict(staged_factor_entries=2**31)
LANCZOS, ITERATIONS, FACTOR = (dict(methods=[m]) for m in ("lanczos", "iterations", "factor"))
# The floor of the Lanczos run's tolerance set between the tolerance lambda_2 needs (a tenth of 1e-6 of
# it over the shift, the largest degree + 1) and three times that: its one round goes only as far as
# the shift asks, and the tighter run is made after it (two_runs turns it into the floor for a graph).
TWO_RUNS = dict(two_runs=True)


def two_runs(n, arcs, staged):
    if not staged.get("two_runs"):
        return staged
    staged = {k: v for k, v in staged.items() if k != "two_runs"}
    shift = undirected_laplacian(n, arcs).diagonal().max() + 1
    return dict(staged, lanczos_tolerance_floor=0.3e-6 * lambda2(n, arcs) / shift)
NOT_FACTOR = dict(methods=["lanczos", "iterations"])
EVERY_RUN = 2**32 - 1


@pytest.mark.parametrize(
    "graph, broken, throwing, staged, tried",
    [
        # Shift-invert by iterations, from a random start, with the preconditioner whose probe solve cost
        # less (both are set up). The short space is tried for half the solves of the full space's first
        # test: lambda_2 stands apart on the hub, and it answers after 6 (and the solve that steps its
        # vector on). With six close neighbours it stalls, hands on after 10, and the full space answers
        # at its first test. It stalls on the heavy-tailed graph too; the full space, begun where the
        # short one stopped, answers at its first test (from the start, as the short space began, it
        # took 32 solves). Below a path of 1,500 nodes (lambda_2 3e-6) it does so with every digit: begun
        # from the short space's top Ritz vector instead, it passed a value 4e-8 off.
        ("hub", 0, [], ITERATIONS, dict(method="iterations", preconditioners=2, diagonal_first=True, solves=7)),
        ("clustered", 0, [], ITERATIONS, dict(runs=2, solves=10 + 22, hand_on_solves=10)),
        ("heavy tail", 0, [], ITERATIONS, dict(runs=2, solves=10 + 22, hand_on_solves=10)),
        ("path off a core", 0, [], ITERATIONS, dict(runs=2, solves=10 + 22, hand_on_solves=10)),
        # Where a vector far better than the short space began from is left meanwhile (staged, as a
        # Lanczos run beside may leave one: here a random one at a thousandth of the residual), the full
        # space begins from that one, and what the short space's restarts filtered goes: 32 solves on
        # the heavy-tailed graph; every digit below the path. A vector only twice as good is not taken.
        ("heavy tail", 0, [], dict(bettered_start=1e-3, **ITERATIONS), dict(runs=2, solves=10 + 32, hand_on_solves=10)),
        ("heavy tail", 0, [], dict(bettered_start=0.5, **ITERATIONS), dict(runs=2, solves=10 + 22, hand_on_solves=10)),
        ("path off a core", 0, [], dict(bettered_start=1e-3, **ITERATIONS), dict(runs=2, solves=10 + 22, hand_on_solves=10)),
        # The eigen-solver throws with the preconditioner the probes chose: the other answers.
        ("hub", 0, [1], ITERATIONS, dict(method="iterations", runs=2, preconditioners=2)),
        # Neither probe converges: the incomplete factor goes first.
        ("hub", 0, [], dict(failed_probes=True, **ITERATIONS), dict(method="iterations", diagonal_first=False)),
        # A solve that falls short ends its run at once (at the second solve here), and the other
        # preconditioner answers.
        ("hub", 0, [], dict(failing_solve=2, **ITERATIONS), dict(runs=2, solves=2 + 7)),
        ("clustered", 0, [], dict(failing_solve=2, **ITERATIONS), dict(runs=3, solves=2 + 10 + 22, hand_on_solves=12)),
        # Both incomplete factors break down and the diagonal's run throws: the factor past the budget,
        # made after the race, answers; shift-invert over it throws too, and inertia isolates lambda_2.
        ("hub", 2, [1], dict(methods=["iterations", "factor"]),
         dict(method="factor past the budget", preconditioners=3, factorisations=1, isolated=True)),
        # The Lanczos run alone: once its rate says its cap suffices, it goes on in one round to the
        # residual lambda_2 needs, far below what its shift alone would ask. Where the floor lets that
        # round go only as far as the shift asks (TWO_RUNS), it converges short of lambda_2 and runs
        # again, tighter; with a single close neighbour (two blocks), the tighter run converges within
        # twice the restarts its first run's rate predicts (the first in three rounds, each counting its
        # start).
        ("hub", 0, [], LANCZOS, dict(method="lanczos", lanczos_runs=1, solves=0)),
        ("hub", 0, [], dict(TWO_RUNS, **LANCZOS), dict(method="lanczos", lanczos_runs=2, solves=0)),
        ("two blocks", 0, [], dict(TWO_RUNS, **LANCZOS), dict(method="lanczos", lanczos_runs=2, lanczos_iterations=13 + 13)),
        # Where the tighter run fails, or is not made (the floor), or the one run stops short at its cap
        # (three blocks), the Lanczos run has no answer, and shift-invert answers.
        ("hub", 0, [2], dict(TWO_RUNS, **NOT_FACTOR), dict(method="iterations", lanczos_runs=2)),
        ("hub", 0, [], dict(FLOOR, **NOT_FACTOR), dict(method="iterations", lanczos_runs=1)),
        ("three blocks", 0, [], NOT_FACTOR, dict(method="iterations", lanczos_runs=1)),
        # The exact factor alone: shift-invert over it converges, its answer parted from every neighbour,
        # and no count is made. In doubt (staged), one factorisation just below the value proves it.
        ("expander", 0, [], dict(factor_entries_per_input=2**30, **FACTOR),
         dict(method="factor", certified=False, isolated=False, inertia_factorisations=0)),
        ("expander", 0, [], dict(factor_entries_per_input=2**30, inflation=1e-13, **FACTOR),
         dict(method="factor", certified=True, isolated=False, inertia_factorisations=1)),
        # Its answer raised by 1e-6, as if it had converged on a neighbour: that factorisation finds
        # lambda_2 below it, and inertia isolates the true one.
        ("expander", 0, [], dict(factor_entries_per_input=2**30, inflation=1e-6, **FACTOR),
         dict(method="factor", certified=False, isolated=True)),
        # Shift-invert over the factor throws: inertia isolates lambda_2 from an upper bound. On complete
        # and complete bipartite graphs the factor without pivoting meets a vanishing pivot below
        # lambda_2 too (at sigma = 33 on K66, a pivot of 1e-13): such a count says nothing of the side
        # sigma lies on, and the next is made elsewhere.
        ("hub", 0, [1], dict(factor_entries_per_input=64, **FACTOR), dict(method="factor", isolated=True, factorisations=1)),
        ("K66", 0, [1], dict(factor_entries_per_input=64, **FACTOR), dict(method="factor", isolated=True)),
        ("K33,33", 0, [1], dict(factor_entries_per_input=64, **FACTOR), dict(method="factor", isolated=True)),
        # Every count staged as untrustworthy: the value stands unproved.
        ("expander", 0, [], dict(factor_entries_per_input=2**30, unreliable_inertia=True, **FACTOR),
         dict(method="factor", certified=False, isolated=False)),
    ],
)
def test_algebraic_connectivity_survives_failing_methods(graph, broken, throwing, staged, tried):
    # Failures staged by the hook, each method counting its own eigen-solver runs and solves; the
    # methods in turn, at a factor budget of one entry for each node and each edge unless staged otherwise.
    n, arcs = STAGED_GRAPHS[graph]
    staged = two_runs(n, arcs, staged)
    trace = hook.fiedler_trace(graph_of(n, arcs), **dict(dict(factor_entries_per_input=1, **IN_TURN), **staged),
                               broken_incomplete_factors=broken, throwing_runs=sum(1 << (run - 1) for run in throwing))
    assert trace["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert {key: trace[key] for key in tried} == tried
    # The least a shift-invert run by iterations says it still needs (held against a memory bound) is
    # never more than it takes: the solves it said its method's could come to before its first test are
    # at most the solves made before the one that steps the answer's vector on (where a run answers at
    # its first test, all of them).
    assert trace["floor_solves"] <= max(trace["solves"] - 1, 0)
    if trace["method"] == "iterations":
        assert trace["floor_solves"] > 0


@pytest.mark.parametrize(
    "graph, staged, preconditioners",
    [
        # A complete graph's factor has no fill: the incomplete factor would be the exact one, whose
        # method races beside; the diagonal alone preconditions, whichever method answers.
        ("K150", dict(methods=["iterations", "factor"]), (0, 1)),
        # Unless the exact factor does not race,
        ("K150", dict(methods=["iterations"]), (2,)),
        # or runs only after (in turn),
        ("K150", dict(methods=["iterations", "factor"], **IN_TURN), (2,)),
        # or the diagonal's run fails: the incomplete factor is made then, and answers (the factor's run
        # fails too, and no count of inertia can be trusted).
        ("K150", dict(methods=["iterations", "factor"], throwing_runs=1, unreliable_inertia=True), (2,)),
        # A random graph fills its factor: the incomplete one is made at once.
        ("expander", dict(methods=["iterations", "factor"], **IN_TURN), (2,)),
    ],
    ids=["beside the factor", "alone", "in turn", "the diagonal fails", "a factor that fills"],
)
def test_algebraic_connectivity_makes_the_incomplete_factor_where_it_can_pay(graph, staged, preconditioners):
    n, arcs = (150, complete_arcs(150)) if graph == "K150" else STAGED_GRAPHS[graph]
    trace = hook.fiedler_trace(graph_of(n, arcs), **staged)
    assert trace["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert trace["preconditioners"] in preconditioners
    if len(preconditioners) == 1:
        assert trace["method"] == "iterations"


def test_algebraic_connectivity_isolated_far_below_the_largest_degree():
    # A star of 5,000 leaves with 5,000 random chords among them and a 500-node path off the hub:
    # lambda_2 near 1e-5 under a largest degree of 5,000. Shift-invert over the factor staged to
    # throw, inertia must isolate it, though the counts' rounding (5e-11 here) is far above 1e-11 of
    # lambda_2, and a vector's residual cannot come below the rounding of a product with L.
    rng = np.random.default_rng(0)
    leaves, path = 5000, 500
    n = 1 + leaves + path
    src = np.concatenate([np.zeros(leaves, np.int64), rng.integers(1, leaves + 1, leaves), np.r_[0, np.arange(leaves + 1, n - 1)]])
    dst = np.concatenate([np.arange(1, leaves + 1), rng.integers(1, leaves + 1, leaves), np.arange(leaves + 1, n)])
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    trace = hook.fiedler_trace(g, methods=["factor"], throwing_runs=1, **IN_TURN)
    assert trace["isolated"]
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian_of(n, src, dst)), rel=1e-9, abs=0)


@pytest.mark.parametrize(
    "staged",
    [
        # Every eigen-solver run throws, both incomplete factors break down and no count of inertia can
        # be trusted: within the budget and past it.
        dict(throwing_runs=EVERY_RUN, broken_incomplete_factors=2, unreliable_inertia=True),
        dict(throwing_runs=EVERY_RUN, broken_incomplete_factors=2, unreliable_inertia=True, factor_entries_per_input=1),
        # The iterations fail and the factor past the budget is past what the index holds.
        dict(throwing_runs=1, broken_incomplete_factors=2, factor_entries_per_input=1, methods=["iterations", "factor"],
             **PAST_INDEX),
        # A Lanczos run alone, whose tighter run fails: its first run's vector is no answer.
        dict(throwing_runs=2, methods=["lanczos"], **TWO_RUNS),
        dict(FLOOR, methods=["lanczos"]),
    ],
)
def test_algebraic_connectivity_where_no_method_converges_says_so(staged):
    # Not 0.0, the value of a graph that falls apart, nor a value whose vector failed its test.
    n, arcs = STAGED_GRAPHS["hub"]
    with pytest.raises(RuntimeError, match=f"algebraic_connectivity: no method converged on this connected graph of {n} nodes"):
        hook.fiedler_trace(graph_of(n, arcs), **dict(IN_TURN, **two_runs(n, arcs, staged)))


@pytest.mark.parametrize(
    "graph, staged, threads",
    [
        # Through each method alone, and through the race on one thread and on several.
        ("hub", ITERATIONS, 1),
        ("hub", LANCZOS, 1),
        ("hub", FACTOR, 1),
        ("hub", dict(factor_entries_per_input=1, **FACTOR), 1),  # the factor past the budget
        ("clustered", {}, 1),
        ("clustered", {}, 3),
    ],
)
def test_algebraic_connectivity_passes_memory_exhaustion_on(graph, staged, threads):
    # Each method runs out of memory at its first two runs: a method that ran out on a thread of its
    # own runs again on the caller's, and runs out there too.
    n, arcs = STAGED_GRAPHS[graph]
    with pytest.raises(MemoryError):
        hook.fiedler_trace(graph_of(n, arcs), throwing_runs=0b11, out_of_memory=True, threads=threads, **staged)


@pytest.mark.parametrize("threads", [1, 3])
def test_algebraic_connectivity_runs_again_on_the_callers_thread_a_method_that_ran_out_on_its_own(threads):
    # Nothing is expected of the methods, so that the iterations join the Lanczos run once it has run
    # 20 ms (a turn over their share), on a thread of their own, where every eigen-solver run is staged
    # to run out of memory (under a cap the C library may find no room for such a thread's heap). The
    # Lanczos run, which takes some 0.1 s alone here, fails on the clustered blocks; the iterations run
    # again, alone, on the caller's thread, and answer.
    n, arcs = clustered_blocks(1500, 200, 8, 3)
    src, dst = (np.array([a[i] for a in arcs]) for i in (0, 1))
    trace = hook.fiedler_trace(graph_of(n, arcs), methods=["lanczos", "iterations"], expected=0.0,
                               threads_without_heap=True, threads=threads)
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian_of(n, src, dst)), rel=1e-9, abs=0)
    assert (trace["method"], trace["threads_made"], trace["run_again"]) == ("iterations", 1, 1)
    n, arcs = STAGED_GRAPHS["clustered"]
    # Each method runs out of memory at its first run, on the caller's thread, with nothing held beside
    # it: none runs again, and the call ends in MemoryError.
    with pytest.raises(MemoryError):
        hook.fiedler_trace(graph_of(n, arcs), throwing_runs=1, out_of_memory=True, threads=threads)


# ---------------------------------------------------------------------------------------------
# Kirchhoff index


def kirchhoff_exact(n, arcs):
    lam = np.linalg.eigvalsh(undirected_laplacian(n, arcs))[1:]
    return n * sum(1.0 / x for x in lam if x > 1e-10)


def test_kirchhoff_records():
    c = t.KirchhoffConfig()
    assert (c.num_probes, c.seed) == (30, 42)
    assert t.kirchhoff_index.__doc__.splitlines()[-1] == "Compute Kirchhoff index via stochastic trace estimation"
    with pytest.raises(TypeError):
        t.kirchhoff_index(graph_of(2, []), None)


@pytest.mark.parametrize(
    "n, arcs, expected",
    [
        (0, [], 0.0),
        (1, [], 0.0),
        (2, [], 0.0),
        (2, [(1, 0, 3)], 1.0),
        (2, [(0, 1, 1), (1, 0, 1)], 1.0),
        (3, [(0, 1, 1), (2, 1, 1)], 4.0),
        (3, [(0, 1, 1), (1, 2, 2), (0, 2, 1)], 2.0),
        (4, [(0, 1, 1), (2, 3, 1)], 4.0),
    ],
)
def test_kirchhoff_small(n, arcs, expected):
    g = graph_of(n, arcs) if n else t.Graph([0], [], [])
    assert t.kirchhoff_index(graph=g) == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("n, extra, seed", [(20, 10, 0), (64, 30, 1), (40, 100, 2)])
def test_kirchhoff_exact_matches_networkx(n, extra, seed):
    arcs = connected_arcs(n, extra, seed)
    expected = nx.effective_graph_resistance(nx.Graph([(u, v) for u, v, _ in arcs if u != v]))
    assert t.kirchhoff_index(graph_of(n, arcs)) == pytest.approx(expected, rel=1e-11)


def kirchhoff_replay(n, arcs, num_probes=30, seed=42):
    """The stochastic trace estimate redone with the Python MT19937-64: centred Rademacher probes
    (top bit of each output), solves with L + I/n."""
    m = undirected_laplacian(n, arcs) + np.eye(n) / n
    g = mt64.MT64(seed)
    acc = 0.0
    for _ in range(num_probes):
        z = np.array([mt64.rademacher(g) for _ in range(n)])
        z -= z.sum() / n
        acc += float(np.linalg.solve(m, z) @ z)
    return acc / num_probes * n


@pytest.mark.parametrize("n, extra, seed", [(65, 60, 0), (160, 240, 1)])
def test_kirchhoff_estimate(n, extra, seed):
    arcs = connected_arcs(n, extra, seed)
    g = graph_of(n, arcs)
    value = t.kirchhoff_index(g)
    assert value == pytest.approx(kirchhoff_exact(n, arcs), rel=0.15)
    # The estimate is a fixed function of the seed: the replay agrees to rounding.
    assert value == pytest.approx(kirchhoff_replay(n, arcs), rel=1e-11)
    c = t.KirchhoffConfig()
    c.num_probes, c.seed = 5, 2**64 - 1
    assert t.kirchhoff_index(g, c) == pytest.approx(kirchhoff_replay(n, arcs, 5, 2**64 - 1), rel=1e-11)
    assert t.kirchhoff_index(g) == value
    c = t.KirchhoffConfig()
    c.seed = 7
    assert t.kirchhoff_index(g, c) != value
    c.num_probes = 0
    assert math.isnan(t.kirchhoff_index(g, c))


def test_kirchhoff_index_of_a_factor_past_the_32_bit_index_raises_memory_error():
    # 2,335,017,947 factor entries: counted in the factor's 32-bit index they wrapped negative, and the
    # factorisation wrote through storage never allocated. The entries alone would take 28 GB.
    with pytest.raises(MemoryError):
        t.kirchhoff_index(t.make_random_graph(100000, 1000000, seed=1))


# ---------------------------------------------------------------------------------------------
# natural connectivity


def natural_exact(n, arcs):
    return math.log(np.mean(np.exp(np.linalg.eigvalsh(adjacency(n, arcs)))))


def test_natural_connectivity_signature():
    doc = t.natural_connectivity.__doc__
    assert "num_probes: int = 20, lanczos_steps: int = 50, seed: int = 42" in doc
    assert doc.splitlines()[-1] == "Compute natural connectivity via stochastic Lanczos quadrature"


@pytest.mark.parametrize(
    "n, arcs, expected",
    [
        (0, [], 0.0),
        (1, [], 0.0),
        (2, [], 0.0),
        (2, [(0, 1, 1)], 0.4337808),
        (2, [(1, 0, 1), (0, 1, 5), (0, 1, 5)], 0.4337808),
        (3, [(0, 1, 1), (1, 2, 1), (2, 0, 1)], 0.9963107),
        (3, [(0, 1, 1), (1, 2, 1)], 0.5796737),
    ],
)
def test_natural_connectivity_small(n, arcs, expected):
    g = graph_of(n, arcs) if n else t.Graph([0], [], [])
    assert t.natural_connectivity(g) == pytest.approx(expected, abs=1e-7)


@pytest.mark.parametrize("n, extra, seed", [(12, 10, 0), (64, 50, 1)])
def test_natural_connectivity_exact_matches_eigvalsh(n, extra, seed):
    arcs = connected_arcs(n, extra, seed) + [(3, 3, 1)]  # a self-loop counts
    value = t.natural_connectivity(graph_of(n, arcs))
    assert value == pytest.approx(natural_exact(n, arcs), abs=1e-9)
    assert value != pytest.approx(natural_exact(n, arcs[:-1]), abs=1e-6)


def natural_replay(n, arcs, num_probes=20, lanczos_steps=50, seed=42):
    """Stochastic Lanczos quadrature redone with the Python MT19937-64 and polar normal draws (one
    normal stream across all probes), three-term recurrence with local re-orthogonalisation."""
    a = adjacency(n, arcs)
    g, normal = mt64.MT64(seed), mt64.NormalPolar()
    k = min(n, lanczos_steps)
    acc = 0.0
    for _ in range(num_probes):
        z = np.array([normal(g) for _ in range(n)])
        norm = np.linalg.norm(z)
        v = z / norm if norm > 0 else z
        prev = np.zeros(n)
        alphas, betas = [], [0.0]
        for j in range(k):
            w = a @ v
            if j > 0:
                w = w - betas[j] * prev
            alpha = v @ w
            w = w - alpha * v
            c = v @ w
            w = w - c * v
            alphas.append(alpha + c)
            beta = np.linalg.norm(w)
            betas.append(beta)
            if beta < 1e-14:
                break
            prev, v = v, w / beta
        steps = len(alphas)
        tri = np.diag(alphas) + np.diag(betas[1:steps], 1) + np.diag(betas[1:steps], -1)
        theta, vecs = np.linalg.eigh(tri)
        acc += float(np.sum(vecs[0] ** 2 * np.exp(theta)))
    return math.log((n / num_probes) * acc / n)


@pytest.mark.parametrize("n, extra, seed", [(65, 80, 0), (200, 360, 1)])
def test_natural_connectivity_estimate(n, extra, seed):
    arcs = connected_arcs(n, extra, seed)
    g = graph_of(n, arcs)
    value = t.natural_connectivity(g, num_probes=20, lanczos_steps=50, seed=42)
    assert value == pytest.approx(natural_exact(n, arcs), rel=0.05)
    # The estimate is a fixed function of the seed: the replay agrees to rounding.
    assert value == pytest.approx(natural_replay(n, arcs), rel=1e-11)
    assert t.natural_connectivity(g, num_probes=3, lanczos_steps=7, seed=9) == pytest.approx(
        natural_replay(n, arcs, 3, 7, 9), rel=1e-11)
    assert t.natural_connectivity(g) == value
    assert math.isnan(t.natural_connectivity(g, num_probes=0))
    assert t.natural_connectivity(g, lanczos_steps=0) == -math.inf
    # More steps than nodes are capped at n.
    small = graph_of(65, connected_arcs(65, 10, 3))
    assert t.natural_connectivity(small, lanczos_steps=1000) == pytest.approx(
        natural_exact(65, connected_arcs(65, 10, 3)), rel=0.1)


def test_natural_connectivity_bounds_the_lanczos_run():
    g = t.Graph([0] * 1026, [], [])
    with pytest.raises(ValueError, match="^natural_connectivity: lanczos_steps above 1024 on a graph of more nodes$"):
        t.natural_connectivity(g, lanczos_steps=2**32 - 1)
    assert t.natural_connectivity(g, lanczos_steps=1024) == 0.0


def test_natural_connectivity_of_isolated_nodes():
    assert t.natural_connectivity(t.Graph([0] * 66, [], [])) == 0.0


# ---------------------------------------------------------------------------------------------
# interpreter lock


@pytest.mark.parametrize(
    "call, rows",
    [
        # a wider grid: on 900 nodes the Fiedler value takes under a millisecond
        (lambda g: t.algebraic_connectivity(g), 30),
        (lambda g: t.edge_betweenness(g), 3),
        (lambda g: t.kirchhoff_index(g, _probes(300)), 3),
        (lambda g: t.natural_connectivity(g, num_probes=300), 3),
    ],
    ids=["algebraic_connectivity", "edge_betweenness", "kirchhoff_index", "natural_connectivity"],
)
def test_long_metrics_release_the_interpreter_lock(call, rows):
    g = grid_graph(rows, 300)
    assert_releases(lambda: call(g))


def _probes(k):
    c = t.KirchhoffConfig()
    c.num_probes = k
    return c
