"""Grid, random and tree-with-bridges generators against networkx and a pure-Python replay of the draws."""
import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import mt64


def coo(g):
    s, d, w = g.to_coo()
    return s.tolist(), d.tolist(), w.tolist()


def replay_random(n, extra, lo, hi, seed):
    """The generators' draw sequence on the Python engine, as CSR (stable grouping by source)."""
    if n == 0:
        return [], [], []
    g = mt64.MT64(seed)
    perm = list(range(n))
    mt64.shuffle(perm, g)
    arcs = []
    for pos in range(1, n):
        parent = perm[mt64.uniform_closed(g, 0, pos - 1)]
        w = mt64.uniform_real(g, lo, hi)
        arcs += [(perm[pos], parent, w), (parent, perm[pos], w)]
    for _ in range(extra):
        a = mt64.uniform_closed(g, 0, n - 1)
        b = mt64.uniform_closed(g, 0, n - 1)
        while b == a:
            b = mt64.uniform_closed(g, 0, n - 1)
        w = mt64.uniform_real(g, lo, hi)
        arcs += [(a, b, w), (b, a, w)]
    arcs.sort(key=lambda e: e[0])  # stable: each source keeps list order
    return [a[0] for a in arcs], [a[1] for a in arcs], [a[2] for a in arcs]


def assert_symmetric_no_loops(g):
    s, d, w = coo(g)
    assert len(s) % 2 == 0
    assert all(a != b for a, b in zip(s, d))
    fwd = sorted(zip(s, d, w))
    rev = sorted(zip(d, s, w))
    assert fwd == rev


def test_grid_example_order_and_repr():
    g = t.make_grid_graph(2, 3)
    assert repr(g) == "Graph(nodes=6, edges=14)"
    s, d, w = coo(g)
    assert s == [0, 0, 1, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5]
    assert d == [1, 3, 0, 2, 4, 1, 5, 0, 4, 1, 3, 5, 2, 4]
    assert w == [1.0] * 14


@pytest.mark.parametrize("rows,cols", [(1, 1), (0, 5), (5, 0), (1, 7), (4, 3), (6, 9)])
def test_grid_matches_networkx(rows, cols):
    g = t.make_grid_graph(rows, cols)
    assert g.node_count == rows * cols
    ref = nx.grid_2d_graph(rows, cols)
    expected = sorted((r * cols + c, r2 * cols + c2) for (r, c), (r2, c2) in ref.to_directed().edges())
    s, d, w = coo(g)
    assert sorted(zip(s, d)) == expected
    assert g.edge_count == 2 * rows * max(cols - 1, 0) + 2 * max(rows - 1, 0) * cols
    assert set(w) <= {1.0}


@pytest.mark.parametrize("n,m,lo,hi,seed", [
    (2, 1, 1.0, 100.0, 42),
    (5, 0, 1.0, 100.0, 42),
    (7, 3, 2.0, 3.0, 1),       # m < n - 1: tree only
    (6, 15, 1.0, 100.0, 42),   # dense: parallel extras possible
    (30, 60, -5.0, 5.0, 2**64 - 1),
    (11, 11, 4.0, 4.0, 0),     # min_w = max_w
    (4, 4, 10.0, 1.0, 3),      # min_w > max_w passes through the formula
])
def test_random_graph_replays_draws(n, m, lo, hi, seed):
    g = t.make_random_graph(n, m, lo, hi, seed)
    assert coo(g) == replay_random(n, max(m - (n - 1), 0), lo, hi, seed)
    assert g.edge_count == 2 * max(m, n - 1)
    assert_symmetric_no_loops(g)
    ref = nx.Graph()
    ref.add_nodes_from(range(n))
    ref.add_edges_from(zip(*coo(g)[:2]))
    assert nx.is_connected(ref)


def test_random_graph_documented_values_and_defaults():
    s, d, w = coo(t.make_random_graph(2, 1))
    assert (s, d) == ([0, 1], [1, 0])
    assert w == [75.46237487405463, 75.46237487405463]
    assert coo(t.make_random_graph(40, 80)) == coo(t.make_random_graph(40, 80, 1.0, 100.0, 42))
    assert coo(t.make_random_graph(40, 80, seed=5)) != coo(t.make_random_graph(40, 80, seed=6))
    assert repr(t.make_random_graph(0, 10)) == "Graph(nodes=0, edges=0)"
    assert repr(t.make_random_graph(1, 0)) == "Graph(nodes=1, edges=0)"


@pytest.mark.parametrize("n,extra,seed", [(2, 0, 42), (25, 0, 7), (60, 0, 42), (25, 5, 9), (3, 4, 1)])
def test_tree_with_bridges(n, extra, seed):
    g = t.make_tree_with_bridges(n, extra, seed)
    assert coo(g) == replay_random(n, extra, 1.0, 50.0, seed)
    assert g.edge_count == 2 * (n - 1 + extra)
    assert_symmetric_no_loops(g)
    s, d, w = coo(g)
    assert all(1.0 <= x < 50.0 for x in w)
    if extra == 0:
        ref = nx.Graph(list(zip(s, d)))
        assert nx.is_tree(ref) and ref.number_of_nodes() == n
        assert len(list(nx.bridges(ref))) == n - 1
    assert coo(t.make_tree_with_bridges(n, extra, seed)) == coo(g)


def test_tree_small_and_default_seed():
    assert repr(t.make_tree_with_bridges(0, 0)) == "Graph(nodes=0, edges=0)"
    assert repr(t.make_tree_with_bridges(1, 0)) == "Graph(nodes=1, edges=0)"
    assert coo(t.make_tree_with_bridges(30, 2)) == coo(t.make_tree_with_bridges(30, 2, 42))


@pytest.mark.parametrize("call,message", [
    (lambda: t.make_random_graph(1, 1), "make_random_graph: extra edges need at least two nodes"),
    (lambda: t.make_tree_with_bridges(1, 1), "make_tree_with_bridges: extra edges need at least two nodes"),
    (lambda: t.make_tree_with_bridges(0, 3), "make_tree_with_bridges: extra edges need at least two nodes"),
    (lambda: t.make_grid_graph(65536, 65536), "make_grid_graph: rows * cols must be below 4294967295"),
    (lambda: t.make_grid_graph(4294967295, 1), "make_grid_graph: rows * cols must be below 4294967295"),
    (lambda: t.make_grid_graph(50000, 50000), "make_grid_graph: more than 4294967295 edges"),
    (lambda: t.make_random_graph(10, 2**31), "make_random_graph: more than 4294967295 edges"),
    (lambda: t.make_random_graph(2**32 - 1, 0), "make_random_graph: more than 4294967295 edges"),
    (lambda: t.make_tree_with_bridges(3, 2**32 - 1), "make_tree_with_bridges: more than 4294967295 edges"),
])
def test_limits_rejected(call, message):
    # Beyond these limits the draws would never end, read outside the graph or overflow the ids.
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("call", [
    lambda: t.make_grid_graph(-1, 2),
    lambda: t.make_grid_graph(2**32, 1),
    lambda: t.make_random_graph(3, 1, seed=-1),
    lambda: t.make_random_graph(3, 1, seed=2**64),
    lambda: t.make_tree_with_bridges(2.0, 0),
])
def test_out_of_range_integers_match_no_overload(call):
    with pytest.raises(TypeError):
        call()


def test_graph_arrays_are_consistent():
    g = t.make_random_graph(200, 500, seed=3)
    s, d, w = g.to_coo()
    assert np.all(np.diff(s.astype(np.int64)) >= 0)
    assert d.max() < 200
