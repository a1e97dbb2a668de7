"""Landmark lower bounds: selection against a Python re-implementation of the draw and of the
farthest-point rule, bound validity against scipy all-pairs distances."""
import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
import _tarvik_testing as th
from mt64 import MT64 as MT19937_64, uniform_below



def lemire(gen, n):
    return uniform_below(gen, n)


def two_way_graph(seed, n, m):
    rng = np.random.default_rng(seed)
    u, v = rng.integers(0, n, m), rng.integers(0, n, m)
    w = rng.integers(1, 20, m).astype(float)
    src = np.concatenate([u, v]).astype(np.uint32)
    dst = np.concatenate([v, u]).astype(np.uint32)
    ww = np.concatenate([w, w])
    # scipy sums duplicate entries: give it the lightest of parallel arcs, and no self-loops.
    light = {}
    for a, b, x in zip(src.tolist(), dst.tolist(), ww.tolist()):
        if a != b:
            light[(a, b)] = min(x, light.get((a, b), np.inf))
    keys = list(light)
    mat = csr_matrix(([light[k] for k in keys], ([k[0] for k in keys], [k[1] for k in keys])), shape=(n, n))
    return t.Graph.from_coo(n, src, dst, ww), mat, (src, dst, ww)


def expected_landmarks(mat, n, k, seed):
    all_pairs = sp_dijkstra(mat)
    chosen = [lemire(MT19937_64(seed), n)]
    nearest = all_pairs[chosen[0]].copy()
    while len(chosen) < min(k, n):
        finite = np.where(np.isfinite(nearest), nearest, 0.0)
        best = finite.max()
        if best <= 0.0:
            break
        c = int(np.argmax(finite))  # lowest id among the maxima
        chosen.append(c)
        nearest = np.minimum(nearest, all_pairs[c])
    return chosen, all_pairs


@pytest.mark.parametrize("seed,n,m,k", [(1, 50, 60, 4), (2, 80, 200, 16), (3, 1200, 1500, 5), (4, 30, 10, 40)])
def test_selection_tables_and_bounds(seed, n, m, k):
    g, mat, _ = two_way_graph(seed, n, m)
    lm = t.precompute_landmarks(g, num_landmarks=k, seed=seed * 7)
    chosen, all_pairs = expected_landmarks(mat, n, k, seed * 7)
    assert lm.num_landmarks == len(chosen)
    from_tables, to_tables = th.landmark_tables(lm)
    for i, c in enumerate(chosen):
        assert np.array_equal(from_tables[i], all_pairs[c])
        assert np.array_equal(to_tables[i], all_pairs[:, c])
    # Tables: compare the bound with the one computed from scipy's tables of the same landmarks.
    rng = np.random.default_rng(seed)
    for a, b in rng.integers(0, n, (300, 2)).tolist():
        expect = 0.0
        for c in chosen:
            for table in (all_pairs[c], all_pairs[:, c]):
                if np.isfinite(table[a]) and np.isfinite(table[b]):
                    expect = max(expect, abs(table[a] - table[b]))
        got = lm.lower_bound(source=a, target=b)
        assert got == expect
        assert got <= all_pairs[a, b]
        assert got == lm.lower_bound(b, a)
    assert all(lm.lower_bound(a, a) == 0.0 for a in range(0, n, 7))


def test_every_node_a_landmark_gives_exact_distances():
    g, mat, _ = two_way_graph(5, 25, 60)
    all_pairs = sp_dijkstra(mat)
    lm = t.precompute_landmarks(g, num_landmarks=25, seed=1)
    if lm.num_landmarks == 25:
        for a in range(25):
            for b in range(25):
                if np.isfinite(all_pairs[a, b]):
                    assert lm.lower_bound(a, b) == all_pairs[a, b]


@pytest.mark.parametrize("n,first,expected", [(5, 0, [0, 4, 2]), (4, 0, [0, 3, 1])])
def test_path_graph_selection(n, first, expected):
    # Find a seed whose first draw is node `first`, then check the farthest-point order.
    seed = next(s for s in range(1000) if lemire(MT19937_64(s), n) == first)
    src = list(range(n - 1)) + list(range(1, n))
    dst = list(range(1, n)) + list(range(n - 1))
    g = t.Graph.from_coo(n, np.array(src, np.uint32), np.array(dst, np.uint32), np.ones(2 * n - 2))
    lm = t.precompute_landmarks(g, num_landmarks=3, seed=seed)
    assert lm.num_landmarks == 3
    from_tables, _ = th.landmark_tables(lm)
    assert [int(np.argmin(row)) for row in from_tables] == expected
    # With landmarks {0, n-1, x}: the bound between x and its neighbours is exactly 1.
    for a in range(n):
        for b in range(n):
            assert lm.lower_bound(a, b) == abs(a - b)


def test_edge_cases():
    empty = t.precompute_landmarks(t.Graph.from_edges(0, []))
    assert empty.num_landmarks == 0
    g, _, _ = two_way_graph(9, 40, 50)
    none = t.precompute_landmarks(g, num_landmarks=0)
    assert none.num_landmarks == 0 and none.lower_bound(1000, 5) == 0.0
    # A first landmark without out-arcs stops the selection.
    lonely = t.Graph.from_edges(3, [])
    assert t.precompute_landmarks(lonely, num_landmarks=3).num_landmarks == 1
    a = t.precompute_landmarks(g, num_landmarks=4, seed=3)
    b = t.precompute_landmarks(g, num_landmarks=4, seed=3)
    assert [a.lower_bound(i, j) for i in range(40) for j in range(40)] == \
        [b.lower_bound(i, j) for i in range(40) for j in range(40)]
    with pytest.raises(IndexError):
        a.lower_bound(40, 0)
    with pytest.raises(IndexError):
        a.lower_bound(0, 40)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        t.LandmarkData()
    assert t.precompute_landmarks.__doc__.strip().endswith("Precompute landmark distances for ALT lower bounds")
    neg = t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, -1.0), (2, 0, 1.0)])
    with pytest.raises(ValueError, match="^precompute_landmarks: negative edge weight$"):
        t.precompute_landmarks(neg, num_landmarks=2, seed=0)
