"""Network-wide metrics: graph matrices, algebraic connectivity, edge betweenness, Kirchhoff index and
natural connectivity, checked against networkx / numpy / scipy oracles."""
import math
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
    return np.linalg.eigvalsh(undirected_laplacian(n, arcs))[1]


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


@pytest.mark.parametrize(
    "n, extra, tail, factorised, lanczos, diagonal_first",
    [(1200, 3600, 0, 1, False, None), (3000, 6000, 0, 0, True, True), (3000, 6000, 300, 0, False, False)],
)
def test_algebraic_connectivity_of_random_expanders_matches_scipy(n, extra, tail, factorised, lanczos, diagonal_first):
    # Random graphs factorise densely (over a hundred fill entries per node here). At 1,200 nodes the
    # factor still costs less than a Lanczos run may; from 3,000 on it costs more, however much memory
    # it is allowed, and the Lanczos run goes first: their well-separated lambda_2 (against the shift)
    # must still come out. A path hanging off one gives a lambda_2 near 1e-5, which the probes' bound
    # shows far below the shift: shift-invert goes first and must find it without the dense factor.
    arcs = connected_arcs(n, extra, 5) + [(i - 1 if i > n else 0, i, 1) for i in range(n, n + tail)]
    n += tail
    src, dst, _ = (np.array(c) for c in zip(*arcs))
    keep = src != dst
    a = sp.coo_matrix((np.ones(keep.sum()), (src[keep], dst[keep])), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    lap = (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsc()
    expected = np.sort(sla.eigsh(lap, k=2, sigma=-1e-3, which="LM", return_eigenvectors=False))[1]
    g = graph_of(n, arcs)
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-6, abs=0)
    trace = hook.fiedler_trace(g, factor_entries_per_input=2**30)
    assert trace["factorisations"] == factorised and (trace["lanczos_runs"] > 0) == lanczos
    assert trace["shift_invert_first"] == (not factorised and not lanczos)
    if diagonal_first is not None:
        # The probes find the diagonal the cheaper on the expander and the incomplete factor, exact on
        # the path, with a tail. The first eigen-solver run throws (the Lanczos run on the expander,
        # shift-invert by the incomplete factor with a tail): the value still comes out.
        trace = hook.fiedler_trace(g, throwing_runs=1)
        assert trace["value"] == pytest.approx(expected, rel=1e-9, abs=0)
        assert trace["diagonal_first"] == diagonal_first and trace["preconditioners"] == 2


@pytest.mark.parametrize("n", [50000, 50001])
def test_algebraic_connectivity_prices_the_factor_at_every_size(n):
    # A random core of 10,000 nodes and a path out to 50,000 or 50,001 nodes (either side of a size past
    # which no Lanczos run was once tried, and the factor was not priced): the factor fits the memory
    # budget but fills the core densely, several times the cost of the iterations, and is made at
    # neither size (it took 8.6 s at 50,001 nodes, where the iterations take under a second). The path's
    # tiny lambda_2 sends it to shift-invert first.
    c = 10000
    arcs = connected_arcs(c, 2 * c, 3) + [(i - 1 if i > c else 0, i, 1) for i in range(c, n)]
    g = graph_of(n, arcs)
    trace = hook.fiedler_trace(g)
    assert (trace["factorisations"], trace["lanczos_runs"], trace["preconditioners"]) == (0, 0, 2)
    if n > 50000:
        # The exact factor, where every iteration is staged to fail, gives the same digits.
        exact = hook.fiedler_trace(g, throwing_runs=0b11)
        assert exact["factorisations"] == 1
        assert trace["value"] == pytest.approx(exact["value"], rel=1e-9, abs=0)


def test_algebraic_connectivity_above_50000_nodes_by_a_lanczos_run():
    # No size bars the Lanczos run: on a random graph of 60,000 nodes, whose lambda_2 stands apart
    # against its shift, the probes price it cheaper than shift-invert, and it answers alone.
    n = 60000
    arcs = connected_arcs(n, 2 * n, 9)
    trace = hook.fiedler_trace(graph_of(n, arcs))
    assert not trace["shift_invert_first"] and trace["lanczos_runs"] >= 1 and trace["solves"] == 0
    src, dst = (np.array([arc[i] for arc in arcs if arc[0] != arc[1]]) for i in (0, 1))
    a = sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    laplacian = sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian), rel=1e-9, abs=0)


def test_algebraic_connectivity_from_a_start_close_to_the_fiedler_vector():
    # A hub and a weak cut on 30,000 nodes, the Lanczos run staged first (the probes send it to
    # shift-invert): the run converges against its shift (15,000) far short of lambda_2 (1.2e-5), and
    # shift-invert starts from its vector. The run's Ritz vector, grown from a start that close, was off
    # by 7.5e-8 of lambda_2 in the quotient on L, and the Lanczos run's by more; one more solve from it
    # gives every digit.
    n, arcs = hub_and_bridged_halves(14994, 4)
    trace = hook.fiedler_trace(graph_of(n, arcs), lanczos_first=True)
    src, dst = (np.array([arc[i] for arc in arcs if arc[0] != arc[1]]) for i in (0, 1))
    a = sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    laplacian = sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(laplacian), rel=1e-9, abs=0)
    assert (trace["lanczos_runs"], trace["factorisations"], trace["solves"]) == (1, 0, 5)


def test_algebraic_connectivity_after_a_lanczos_run_that_did_not_converge_takes_the_full_space():
    # Preferential attachment, the factor refused and the Lanczos run staged first (the probes send it
    # to shift-invert): the run stops at its cap, its hubs spreading the spectrum. Its vector gives
    # shift-invert a start but no bound on lambda_4, so the full space answers at once; the short space
    # would stall on lambda_2's neighbours and hand on after 21 solves.
    n, src, dst = FO.barabasi_albert(3000, 2, 1)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    trace = hook.fiedler_trace(g, factor_entries_per_input=0, lanczos_first=True)
    a = sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    assert trace["value"] == pytest.approx(FO.scipy_cg_lambda2(sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a),
                                           rel=1e-9, abs=0)
    assert (trace["lanczos_iterations"], trace["runs"], trace["hand_on_solves"]) == (101, 2, 0)
    # Unstaged, the probes see lambda_2 (0.53) small against the hubs' shift (111) for what a solve
    # costs, and shift-invert goes first: the same value, no Lanczos run.
    natural = hook.fiedler_trace(g, factor_entries_per_input=0)
    assert natural["shift_invert_first"] and natural["lanczos_runs"] == 0
    assert natural["value"] == pytest.approx(trace["value"], rel=1e-12, abs=0)


def test_algebraic_connectivity_by_shift_invert_first_starts_at_random():
    # A hub and a weak cut on 14,011 nodes, where the probes send the graph to shift-invert first. Started
    # from the probes' second solution, already close to the Fiedler vector, its Krylov space grew from
    # the solves' rounding and the quotient came out 3.2e-10 off; from a random start it agrees with the
    # exact factor's (staged: both shift-invert runs throw) to rounding. With no Lanczos run to bound
    # lambda_4, the short space is tried, and answers at its first test (4 solves, and one to step on).
    n, arcs = hub_and_bridged_halves(7000, 6)
    g = graph_of(n, arcs)
    trace = hook.fiedler_trace(g)
    assert trace["shift_invert_first"] and (trace["lanczos_runs"], trace["runs"], trace["solves"]) == (0, 1, 5)
    exact = hook.fiedler_trace(g, throwing_runs=0b11)
    assert exact["factorisations"] == 1
    assert trace["value"] == pytest.approx(exact["value"], rel=1e-12, abs=0)


@pytest.mark.parametrize("graph", ["random", "hub"])
def test_algebraic_connectivity_does_not_depend_on_node_order(graph):
    # The iterations (the factor refused) run on the Laplacian with its rows in order of length and node
    # 0 grounded wherever that puts it. Relabelled at random (node 0 then a leaf of the hub's block, or
    # a node of any degree), the graph gives the same lambda_2, by the same method.
    n, arcs = hub_and_bridged_halves(600, 2) if graph == "hub" else (1200, connected_arcs(1200, 2400, 7))
    label = np.random.default_rng(11).permutation(n)
    relabelled = [(int(label[u]), int(label[v]), w) for u, v, w in arcs]
    first, second = (hook.fiedler_trace(graph_of(n, a), factor_entries_per_input=0) for a in (arcs, relabelled))
    assert first["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert second["value"] == pytest.approx(first["value"], rel=1e-11, abs=0)
    assert first["shift_invert_first"] == second["shift_invert_first"] == (graph == "hub")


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
    # 1e10 here, where 1 / Ritz value lost up to 3e-7 of it). A clique does not fill in: the exact factor
    # is the cheaper route and goes first. Refused any factor, the Lanczos run and shift-invert by
    # iterations must give the same digits.
    n, src, dst = generator(*args)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), np.ones(len(src)))
    value = exact(*args)
    trace = hook.fiedler_trace(g)
    assert trace["value"] == pytest.approx(value, rel=1e-9, abs=0)
    assert (trace["factorisations"], trace["lanczos_runs"]) == (1, 0)
    trace = hook.fiedler_trace(g, factor_entries_per_input=0)
    assert trace["value"] == pytest.approx(value, rel=1e-9, abs=0)
    assert trace["factorisations"] == 0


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
    "n, arcs",
    [
        # Complete graphs: lambda_2 = n. A clique does not fill in: its factor is no larger than its
        # arcs, and costs less than a Lanczos run may. Under the Lanczos run the shifted matrix would be
        # the all-ones matrix.
        (150, complete_arcs(150)),
        (1000, complete_arcs(1000)),
        # The shift (about 1000) is 1e7 times lambda_2, where sigma - mu kept only 8 of its digits.
        hub_and_bridged_halves(1000, 1),
    ],
    ids=["K150", "K1000", "hub and bridged halves"],
)
def test_algebraic_connectivity_of_graphs_with_dense_factors_matches_eigvalsh(n, arcs):
    g = graph_of(n, arcs)
    expected = lambda2(n, arcs)
    assert t.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-9, abs=0)
    # (value, factorisations) at the default budget, 64 factor entries for each node and each edge
    assert hook.algebraic_connectivity_within(g, 64) == (pytest.approx(expected, rel=1e-9, abs=0), 1)


@pytest.mark.parametrize("over", [0, 1])
def test_algebraic_connectivity_factor_budget_boundary_is_exact(over):
    # K129 at one factor entry for each node and each edge: its factor has exactly one entry for each
    # edge, so the budget, less a staged count of n, is met exactly; one entry more is over it, and the
    # Lanczos run answers instead.
    n = 129
    trace = hook.fiedler_trace(graph_of(n, complete_arcs(n)), factor_entries_per_input=1,
                               staged_factor_entries=n + over)
    assert trace["value"] == pytest.approx(n, rel=1e-12, abs=0)
    assert (trace["factorisations"], trace["lanczos_runs"]) == ((0, 1) if over else (1, 0))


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
    assert got == t.algebraic_connectivity(t.make_random_graph(50000, 100000, seed=1))


STAGED_GRAPHS = {"hub": hub_and_bridged_halves(150, 1), "clustered": clustered_blocks(150, 30, 8, 3),
                 "two blocks": clustered_blocks(300, 50, 2, 3), "three blocks": clustered_blocks(800, 100, 3, 3)}
# Each of these graphs has a lambda_2 small against the shift, and the probes send it to shift-invert
# first. The Lanczos run is staged to go first where its chain of fallbacks is under test, as graphs
# whose lambda_2 stands apart against the shift take it.
LANCZOS = dict(lanczos_first=True)
# The tighter Lanczos run's tolerance floor staged at the first run's tolerance: lambda_2 / sigma lies
# below the floor's reach, floor / 1e-6, as it does with a hub on 40,000 nodes (4.5e-10 under
# 1e-15 / 1e-6). That run cannot promise the residual needed: it is not made, and shift-invert answers.
FLOOR = dict(lanczos_tolerance_floor=1e-10)
# A factor count past what the 32-bit index holds, over a budget that saturates there.
PAST_INDEX = dict(staged_factor_entries=2**31)


@pytest.mark.parametrize(
    "graph, broken, throwing, staged, tried",
    [
        # Shift-invert goes first, from a random start, with the preconditioner whose probe solve cost
        # less (both are set up). With no Lanczos run to bound lambda_4, the short space is tried for
        # half the solves of the full space's first test: lambda_2 stands apart on the hub, and it
        # answers after 6 (and the solve that steps its vector on). With six close neighbours it
        # stalls, hands on after 10, and the full space answers at its first test.
        ("hub", 0, [], {}, dict(shift_invert_first=True, lanczos_runs=0, preconditioners=2, factorisations=0, solves=7)),
        ("clustered", 0, [], {}, dict(shift_invert_first=True, lanczos_runs=0, runs=2, solves=10 + 22, hand_on_solves=10)),
        # The eigen-solver throws with the preconditioner the probes chose: the other answers.
        ("hub", 0, [1], {}, dict(lanczos_runs=0, runs=2, preconditioners=2, factorisations=0)),
        # Both incomplete factors break down and the diagonal's run throws: the factor past the budget
        # answers; where its run throws too, the Lanczos run; where the index cannot hold the factor,
        # the Lanczos run at once.
        ("hub", 2, [1], {}, dict(lanczos_runs=0, preconditioners=3, factorisations=1)),
        ("hub", 2, [1, 2], {}, dict(lanczos_runs=2, preconditioners=3, factorisations=1)),
        ("hub", 2, [1], PAST_INDEX, dict(lanczos_runs=2, preconditioners=3, factorisations=0)),
        # Neither probe solve converges: nothing prices shift-invert, and the Lanczos run goes first,
        # as where its steps cost less; its tighter run answers.
        ("hub", 0, [], dict(failed_probes=True), dict(shift_invert_first=False, lanczos_runs=2, solves=0)),
        # ... where the Lanczos run throws, shift-invert answers with the incomplete factor, tried first
        # (the diagonal's probe, which decides the order, counted as failed).
        ("hub", 0, [1], dict(failed_probes=True), dict(lanczos_runs=1, runs=2, diagonal_first=False, factorisations=0)),
        # The Lanczos run, staged first, stops at a residual too large against lambda_2 and runs again,
        # tighter.
        ("hub", 0, [], LANCZOS, dict(lanczos_runs=2, preconditioners=2, factorisations=0, solves=0)),
        # That second run fails: shift-invert answers, from the first run's vector.
        ("hub", 0, [2], LANCZOS, dict(lanczos_runs=2, preconditioners=2, factorisations=0)),
        # The eigen-solver throws in the Lanczos run, then in shift-invert with the preconditioner the
        # probes chose: the other answers.
        ("hub", 0, [1], LANCZOS, dict(lanczos_runs=1, preconditioners=2, factorisations=0)),
        ("hub", 0, [1, 2], LANCZOS, dict(lanczos_runs=1, preconditioners=2, factorisations=0)),
        # The incomplete factor breaks down: retried with a larger shift, then left to the diagonal.
        ("hub", 1, [1], LANCZOS, dict(lanczos_runs=1, preconditioners=3, factorisations=0)),
        ("hub", 2, [1], LANCZOS, dict(lanczos_runs=1, preconditioners=3, factorisations=0)),
        # Every iterative method fails: only then is the factor past the budget paid for.
        ("hub", 2, [1, 2], LANCZOS, dict(lanczos_runs=1, preconditioners=3, factorisations=1)),
        # ... unless the index cannot hold it: the Lanczos run, tried again, answers.
        ("hub", 2, [1, 2], dict(PAST_INDEX, **LANCZOS), dict(lanczos_runs=3, preconditioners=3, factorisations=0)),
        # A budget beyond the index saturates there: a count past it is never factorised.
        ("hub", 0, [], dict(PAST_INDEX, factor_entries_per_input=2**40, **LANCZOS), dict(lanczos_runs=2, factorisations=0)),
        # After the converged Lanczos run no tighter run follows. Its third Ritz value puts lambda_4 far
        # above lambda_2: the short space answers, from the run's vector, at its second test (5 solves),
        # and one more solve steps its Ritz vector on. That vector, grown from a start already that
        # close, is off by 6e-6 of lambda_2 in the quotient on L; the smallest quotient is the answer.
        ("hub", 0, [], dict(FLOOR, **LANCZOS), dict(lanczos_runs=1, preconditioners=2, factorisations=0, solves=6)),
        # The chosen preconditioner's run throws there: the other answers.
        ("hub", 0, [2], dict(FLOOR, **LANCZOS), dict(lanczos_runs=1, preconditioners=2, factorisations=0)),
        # Six eigenvalues within a few percent of lambda_2: the run's Ritz values predict no gain from
        # three vectors, and the full space answers at its first test (21 solves, and the one that
        # steps its vector on). A tighter run, which would replay the first's 98 restarts, is not made.
        ("clustered", 0, [], LANCZOS,
         dict(lanczos_runs=1, lanczos_iterations=99, runs=2, preconditioners=2, solves=22, hand_on_solves=0)),
        # A single close neighbour (two blocks): the tighter run is made and converges one restart after
        # the first, within twice the restarts its first run's rate predicts.
        ("two blocks", 0, [], LANCZOS, dict(lanczos_runs=2, lanczos_iterations=12 + 13, solves=0, factorisations=0)),
        # Three blocks: the first run converges after 23 restarts, the tighter one stops at twice its
        # predicted 32, short of the residual needed, and the full space answers.
        ("three blocks", 0, [], LANCZOS,
         dict(lanczos_runs=2, lanczos_iterations=24 + 65, runs=3, preconditioners=2, factorisations=0, solves=22)),
        ("clustered", 0, [], dict(FLOOR, **LANCZOS), dict(lanczos_runs=1, runs=2, preconditioners=2, solves=22, hand_on_solves=0)),
        # Sent to the short space all the same, it stalls and hands on to the full space on the same
        # preconditioner after 21 solves, as many as the full space makes before its first test.
        ("clustered", 0, [], dict(FLOOR, short_space=True, **LANCZOS),
         dict(lanczos_runs=1, runs=3, preconditioners=2, factorisations=0, hand_on_solves=21)),
        # A solve that falls short ends its run at once (at the second solve here), and the other
        # preconditioner answers.
        ("hub", 0, [], dict(FLOOR, failing_solve=2, **LANCZOS), dict(lanczos_runs=1, runs=3, preconditioners=2, solves=2 + 6)),
        ("clustered", 0, [], dict(failing_solve=2), dict(runs=3, preconditioners=2, solves=2 + 10 + 22, hand_on_solves=12)),
        # The full space a stalled short space hands on to throws: the other preconditioner goes on in
        # the short space, whose stall hands on again.
        ("clustered", 0, [3], dict(FLOOR, short_space=True, **LANCZOS),
         dict(lanczos_runs=1, runs=5, preconditioners=2, factorisations=0, hand_on_solves=42)),
    ],
)
def test_algebraic_connectivity_over_the_budget_survives_failing_methods(graph, broken, throwing, staged, tried):
    # Over a factor budget of one entry for each node and each edge unless staged otherwise; failures
    # staged by the hook.
    n, arcs = STAGED_GRAPHS[graph]
    trace = hook.fiedler_trace(graph_of(n, arcs), **dict(dict(factor_entries_per_input=1), **staged),
                               broken_incomplete_factors=broken, throwing_runs=sum(1 << (run - 1) for run in throwing))
    assert trace["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert {key: trace[key] for key in tried} == tried


def test_algebraic_connectivity_within_the_budget_ends_with_lanczos_when_every_other_method_fails():
    # The exact factor's run throws, both incomplete factors break down and the diagonal's run throws:
    # the Lanczos run, never tried where the factor fits, answers rather than 0.0.
    n, arcs = hub_and_bridged_halves(150, 1)
    trace = hook.fiedler_trace(graph_of(n, arcs), factor_entries_per_input=64, broken_incomplete_factors=2,
                               throwing_runs=0b11)
    assert trace["value"] == pytest.approx(lambda2(n, arcs), rel=1e-9, abs=0)
    assert (trace["factorisations"], trace["preconditioners"]) == (1, 3) and trace["lanczos_runs"] >= 1


@pytest.mark.parametrize(
    "graph, factor_entries_per_input, run, staged",
    [
        # Through shift-invert by iterations (over the budget), shift-invert over the exact factor
        # (within it), the Lanczos run staged first and, after it converged and no tighter run follows,
        # shift-invert by iterations.
        ("hub", 1, 1, {}),
        ("hub", 64, 1, {}),
        ("hub", 1, 1, LANCZOS),
        ("hub", 1, 2, dict(FLOOR, **LANCZOS)),
        # and through the full space a stalled short space hands on to.
        ("clustered", 1, 3, dict(FLOOR, short_space=True, **LANCZOS)),
    ],
)
def test_algebraic_connectivity_passes_memory_exhaustion_on(graph, factor_entries_per_input, run, staged):
    n, arcs = STAGED_GRAPHS[graph]
    with pytest.raises(MemoryError):
        hook.fiedler_trace(graph_of(n, arcs), factor_entries_per_input=factor_entries_per_input,
                           throwing_runs=1 << (run - 1), out_of_memory=True, **staged)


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
