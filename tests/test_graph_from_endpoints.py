"""graph_from_endpoints against a Python dict keyed by the rounded coordinates."""
import numpy as np
import pytest

import _tarvik as t


def oracle(src, tgt, w, p, directed):
    """Nodes in first-seen order; arcs grouped by source in insertion order."""
    ids, coords, arcs = {}, [], []

    def node(c):
        key = (round(c[0] * 10**p), round(c[1] * 10**p))  # Python round is half to even
        if key not in ids:
            ids[key] = len(coords)
            coords.append((c[0], c[1]))
        return ids[key]

    for s, d, wt in zip(src, tgt, w):
        a = node(s)
        b = node(d)
        arcs.append((a, b, wt))
        if not directed:
            arcs.append((b, a, wt))
    arcs.sort(key=lambda x: x[0])  # stable: insertion order within a node
    return coords, arcs


def as_lists(g):
    s, d, w = g.to_coo()
    return [tuple(r) for r in g.node_coordinates().tolist()], list(zip(s.tolist(), d.tolist(), w.tolist()))


@pytest.mark.parametrize("precision", [-1, 0, 2, 6])
@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_matches_dict_oracle(seed, precision, directed):
    rng = np.random.default_rng(seed)
    n = 200
    # Few distinct places, each end jittered below or around the rounding grid.
    base = rng.uniform(-80, 80, (30, 2)).round(precision if precision > 0 else 0)
    src = base[rng.integers(0, 30, n)] + rng.normal(0, 10.0 ** -(precision + 1.5), (n, 2))
    tgt = base[rng.integers(0, 30, n)] + rng.normal(0, 10.0 ** -(precision + 1.5), (n, 2))
    w = rng.uniform(0, 10, n)
    g = t.graph_from_endpoints(src, tgt, w, precision, directed)
    want_coords, want_arcs = oracle(src.tolist(), tgt.tolist(), w.tolist(), precision, directed)
    got_coords, got_arcs = as_lists(g)
    assert got_coords == want_coords
    assert got_arcs == want_arcs
    assert g.edge_count == (n if directed else 2 * n)
    assert g.node_count < 2 * n  # ends were merged


@pytest.mark.parametrize("src,tgt,w,p,directed,coords,arcs", [
    ([], [], [], 6, False, [], []),
    ([[0, 0]], [[0, 1]], [2.5], 6, False, [(0, 0), (0, 1)], [(0, 1, 2.5), (1, 0, 2.5)]),
    ([[0, 0]], [[0, 1]], [2.5], 6, True, [(0, 0), (0, 1)], [(0, 1, 2.5)]),
    # Ends 1e-7 apart share a node at 6 decimals (first seen wins), not at 7.
    ([[5, 5], [0, 1]], [[1e-7, 1], [6, 6]], [1, 2], 6, True, [(5, 5), (1e-7, 1), (6, 6)], [(0, 1, 1), (1, 2, 2)]),
    ([[5, 5], [0, 1]], [[1e-7, 1], [6, 6]], [1, 2], 7, True, [(5, 5), (1e-7, 1), (0, 1), (6, 6)],
     [(0, 1, 1), (2, 3, 2)]),
    # Ties go to the even key: 0.5 -> 0 (with 0.4), 1.5 -> 2 (with 2.4).
    ([[0.5, 0], [1.5, 0]], [[0.4, 0], [2.4, 0]], [1, 1], 0, True, [(0.5, 0), (1.5, 0)], [(0, 0, 1), (1, 1, 1)]),
    ([[3, 3]], [[3, 3]], [1], 3, False, [(3, 3)], [(0, 0, 1), (0, 0, 1)]),  # self-loop, twice when undirected
    ([[0, 0], [0, 0]], [[1, 1], [1, 1]], [1, 2], 3, False, [(0, 0), (1, 1)],
     [(0, 1, 1), (0, 1, 2), (1, 0, 1), (1, 0, 2)]),  # repeated segments: parallel arcs both ways
    # Negative precision: a 10-degree grid.
    ([[12, 0]], [[8, 4]], [1], -1, False, [(12, 0)], [(0, 0, 1), (0, 0, 1)]),
])
def test_cases(src, tgt, w, p, directed, coords, arcs):
    g = t.graph_from_endpoints(np.array(src, float).reshape(-1, 2), np.array(tgt, float).reshape(-1, 2), w, p, directed)
    assert as_lists(g) == (coords, arcs)
    assert g.has_coordinates == bool(coords)


def test_conversions_and_keywords():
    a = np.array([[0.0, 0.0, 9.0], [1.0, 1.0, 9.0]])[:, :2]  # not C-contiguous
    b = [[1, 1], [2, 2]]  # nested int lists
    w = np.array([1, 2], np.int32)
    g = t.graph_from_endpoints(src_coords=a, tgt_coords=b, weights=w, precision=3, directed=True)
    assert as_lists(g) == ([(0, 0), (1, 1), (2, 2)], [(0, 1, 1.0), (1, 2, 2.0)])
    doc = t.graph_from_endpoints.__doc__
    assert "Build a Graph from per-edge endpoint (lat, lon) arrays, snapping shared nodes." in doc
    for bad in [dict(precision=1.5), dict(precision=2**31), dict(directed="yes"), dict(src_coords="x")]:
        kw = {**dict(src_coords=a, tgt_coords=b, weights=w, precision=3, directed=True), **bad}
        with pytest.raises(TypeError):
            t.graph_from_endpoints(**kw)
    with pytest.raises(TypeError):
        t.graph_from_endpoints(a, b, w, 3)  # no defaults


Z2 = np.zeros((2, 2))


@pytest.mark.parametrize("src,tgt,w,msg", [
    (np.zeros(2), Z2, np.zeros(2), "array has incorrect number of dimensions: 1; expected 2"),
    (Z2, np.zeros((2, 2, 1)), np.zeros(2), "array has incorrect number of dimensions: 3; expected 2"),
    (Z2, Z2, Z2, "array has incorrect number of dimensions: 2; expected 1"),
    (np.zeros((2, 3)), Z2, np.zeros(2), "graph_from_endpoints: src_coords must have 2 columns"),
    (Z2, np.zeros((2, 1)), np.zeros(2), "graph_from_endpoints: tgt_coords must have 2 columns"),
    (Z2, np.zeros((3, 2)), np.zeros(2), "graph_from_endpoints: tgt_coords has 3 rows, src_coords has 2"),
    (Z2, Z2, np.zeros(1), "graph_from_endpoints: weights has 1 entries, src_coords has 2 rows"),
])
def test_shape_errors(src, tgt, w, msg):
    with pytest.raises(ValueError) as e:
        t.graph_from_endpoints(src, tgt, w, 6, False)
    assert str(e.value) == msg


@pytest.mark.parametrize("src,tgt,p,which", [
    ([[np.nan, 0.0]], [[0.0, 0.0]], 6, "source"),
    ([[0.0, 0.0]], [[0.0, np.inf]], 6, "target"),
    ([[1.0, 1.0]], [[2.0, 2.0]], 309, "source"),   # 10^309 overflows to inf
    ([[0.0, 0.0]], [[0.0, 0.0]], 400, "source"),   # 0 * inf is NaN
    ([[1e10, 0.0]], [[0.0, 0.0]], 9, "source"),    # 1e19 does not fit 64 bits
    ([[0.0, 0.0]], [[0.0, -9.3e18]], 0, "target"),
])
def test_keys_without_integer_value_are_rejected(src, tgt, p, which):
    with pytest.raises(ValueError) as e:
        t.graph_from_endpoints(np.array(src), np.array(tgt), [1.0], p, True)
    assert str(e.value) == (f"graph_from_endpoints: {which} coordinate of segment 0 has no finite 64-bit grid key "
                            "at this precision")


def test_largest_keys_still_fit():
    g = t.graph_from_endpoints(np.array([[-9.2e18, 0.0]]), np.array([[9.2e18, 0.0]]), [1.0], 0, True)
    assert g.node_count == 2
