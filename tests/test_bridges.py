import pickle
from collections import Counter

import networkx as nx
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import _tarvik as t
import _tarvik_testing as h
from lock_probe import assert_releases


def graph_from_arcs(n, arcs):
    src = np.array([a for a, _ in arcs], dtype=np.uint32)
    dst = np.array([b for _, b in arcs], dtype=np.uint32)
    return t.Graph.from_coo(n, src, dst, np.ones(len(arcs)))


def sym(edges):
    return [a for u, v in edges for a in ((u, v), (v, u))]


def brute_force(g):
    """Bridge pairs and per-CSR-edge cut sizes by removing each pair and recounting components."""
    n = g.node_count
    src, dst, _ = g.to_coo()
    mult = Counter((min(a, b), max(a, b)) for a, b in zip(src.tolist(), dst.tolist()) if a != b)

    def labels(mask):
        m = sp.coo_matrix((np.ones(mask.sum()), (src[mask], dst[mask])), shape=(n, n)).tocsr()
        return connected_components(m, directed=False)[1]

    base = labels(np.ones(len(src), dtype=bool))
    bridges, cut = [], np.zeros(len(src), dtype=np.uint32)
    for (a, b), k in sorted(mult.items()):
        if k > 2:
            continue
        on_pair = (np.minimum(src, dst) == a) & (np.maximum(src, dst) == b)
        lab = labels(~on_pair)
        if lab[a] != lab[b]:
            bridges.append((a, b))
            cut[on_pair] = min(np.sum(lab == lab[a]), np.sum(lab == lab[b]))
            assert np.sum(lab == lab[a]) + np.sum(lab == lab[b]) == np.sum(base == base[a])
    return bridges, cut


def random_graph(seed, n):
    """Sparse tree-ish graphs with a few cycles, one-way arcs, parallel arcs and self-loops."""
    rng = np.random.default_rng(seed)
    arcs = []
    for v in range(1, n):
        u = int(rng.integers(0, v))
        kind = rng.random()
        if kind < 0.6:
            arcs += [(u, v), (v, u)]
        elif kind < 0.75:
            arcs.append((u, v) if rng.random() < 0.5 else (v, u))
        elif kind < 0.85:
            arcs += [(u, v)] * 2
        elif kind < 0.92:
            arcs += [(u, v)] * 3
        # else: v starts a new component
    for _ in range(n // 8):
        a, b = (int(x) for x in rng.integers(0, n, 2))
        arcs.append((a, b))
    rng.shuffle(arcs)
    return graph_from_arcs(n, arcs)


@pytest.mark.parametrize("seed", range(12))
def test_bridges_match_brute_force(seed):
    g = random_graph(seed, 10 + 7 * seed)
    bridges, cut = brute_force(g)
    found, costs = h.find_bridges(g)
    assert found == bridges and costs == []
    info = t.bridge_edge_info(g)
    assert info.is_bridge.dtype == np.uint8 and info.cut_size.dtype == np.uint32
    np.testing.assert_array_equal(info.is_bridge, (cut > 0).astype(np.uint8))
    np.testing.assert_array_equal(info.cut_size, cut)


@pytest.mark.parametrize("seed", range(4))
def test_bridges_match_networkx_on_simple_graphs(seed):
    nxg = nx.gnm_random_graph(300, 330, seed=seed)
    g = graph_from_arcs(300, sym(nxg.edges()))
    expected = sorted((min(a, b), max(a, b)) for a, b in nx.bridges(nxg))
    assert h.find_bridges(g)[0] == expected


@pytest.mark.parametrize(
    "n, arcs, cuts",
    [
        (0, [], {}),
        (3, [], {}),
        (2, sym([(0, 1)]), {(0, 1): 1}),
        (2, [(1, 0)], {(0, 1): 1}),
        (2, [(0, 1), (0, 1)], {(0, 1): 1}),
        (2, [(0, 1), (1, 0), (0, 1)], {}),
        (2, sym([(0, 1), (0, 1)]), {}),
        (3, sym([(0, 1), (1, 2)]), {(0, 1): 1, (1, 2): 1}),
        (3, [(0, 1), (1, 2), (2, 0)], {}),
        # tree with a self-loop on its middle node: the loop is ignored and never flagged
        (3, [(0, 1), (1, 0), (1, 1), (1, 2), (2, 1)], {(0, 1): 1, (1, 2): 1}),
        (4, sym([(0, 1), (0, 2), (0, 3)]), {(0, 1): 1, (0, 2): 1, (0, 3): 1}),
        # two triangles joined by 2-3
        (6, sym([(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3)]), {(2, 3): 3}),
        # a component of 4 split 1:3 next to a bigger one: cut sizes count only their own component
        (9, sym([(0, 1), (1, 2), (2, 0), (2, 3), (4, 5), (5, 6), (6, 7), (7, 8), (8, 4)]), {(2, 3): 1}),
        # two components contribute to one sorted list
        (6, sym([(3, 4), (4, 5), (0, 1), (1, 2)]), {(0, 1): 1, (1, 2): 1, (3, 4): 1, (4, 5): 1}),
    ],
)
def test_bridge_cases(n, arcs, cuts):
    g = graph_from_arcs(n, arcs)
    assert h.find_bridges(g) == (sorted(cuts), [])
    info = t.bridge_edge_info(graph=g)
    src, dst, _ = g.to_coo()
    expected = [cuts.get((min(a, b), max(a, b)), 0) if a != b else 0 for a, b in zip(src.tolist(), dst.tolist())]
    assert info.cut_size.tolist() == expected
    assert info.is_bridge.tolist() == [int(c > 0) for c in expected]


def test_deep_path_needs_no_recursion():
    n = 200_000
    g = graph_from_arcs(n, sym([(i, i + 1) for i in range(n - 1)]))
    found, _ = h.find_bridges(g)
    assert len(found) == n - 1 and found[0] == (0, 1) and found[-1] == (n - 2, n - 1)
    cut = t.bridge_edge_info(g).cut_size
    src, dst, _ = g.to_coo()
    expected = np.minimum(np.maximum(src, dst), n - np.maximum(src, dst))
    np.testing.assert_array_equal(cut, expected)


def test_edge_bridge_info_record_surface():
    g = graph_from_arcs(2, sym([(0, 1)]))
    info = t.bridge_edge_info(g)
    a = info.is_bridge
    a[:] = 0
    assert info.is_bridge.tolist() == [1, 1]
    for cls in (t.EdgeBridgeInfo, t.BridgeResult):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    with pytest.raises(TypeError):
        t.bridge_edge_info(None)
    assert t.bridge_edge_info.__doc__.rstrip().endswith(
        "Per-edge bridge analysis in one Tarjan pass (no CH needed): for each CSR edge, whether it is a bridge "
        "and how many nodes it strands (the smaller side of its cut)."
    )


def test_bridge_edge_info_releases_the_interpreter_lock():
    n = 1_000_000
    a = np.arange(n - 1, dtype=np.uint32)
    g = t.Graph.from_coo(n, np.concatenate([a, a + 1]), np.concatenate([a + 1, a]), np.ones(2 * n - 2))
    assert_releases(lambda: t.bridge_edge_info(g))


def pass_filter(g, keep):
    """A category filter that keeps exactly the CSR edges where keep is true."""
    lab = t.EdgeCategoryLabels()
    lab.categories = [0 if k else 1 for k in keep]
    return t.make_category_filter(lab, 0)


def csr_keep(g, drop):
    src, dst, _ = g.to_coo()
    return [(a, b) not in drop for a, b in zip(src.tolist(), dst.tolist())]


@pytest.mark.parametrize(
    "n, arcs, drop, expected",
    [
        # square with both arcs of 3-0 left out
        (4, sym([(0, 1), (1, 2), (2, 3), (3, 0)]), {(3, 0), (0, 3)}, [((0, 1), 1), ((1, 2), 1), ((2, 3), 1)]),
        # triangle with a pendant 2-3; dropping the arc 0->1 keeps {0, 1} on the cycle
        (4, sym([(0, 1), (1, 2), (2, 0), (2, 3)]), {(0, 1)}, [((2, 3), 0)]),
        # two undirected edges between 0 and 1, one of them kept
        (2, [(0, 1), (1, 0), (0, 1), (1, 0)], "second", [((0, 1), 1)]),
        # everything left out
        (3, sym([(0, 1), (1, 2)]), "all", []),
        # a bridge of the full graph with none of its arcs kept is not listed
        (4, sym([(0, 1), (1, 2), (2, 0), (2, 3)]), {(2, 3), (3, 2)}, []),
    ],
)
def test_classify_bridges_cases(n, arcs, drop, expected):
    g = graph_from_arcs(n, arcs)
    if drop == "all":
        keep = [False] * g.edge_count
    elif drop == "second":
        keep = [True, False] + [True, False]  # CSR: node 0 -> 1, 1; node 1 -> 0, 0
    else:
        keep = csr_keep(g, drop)
    r = t.classify_bridges(graph=g, edge_filter=pass_filter(g, keep))
    assert r.bridges == [p for p, _ in expected]
    assert r.types == [t.BridgeType(k) for _, k in expected]
    assert (r.structural_count, r.filter_induced_count) == (
        sum(k == 0 for _, k in expected), sum(k == 1 for _, k in expected))


@pytest.mark.parametrize("seed", range(6))
def test_classify_bridges_matches_brute_force_on_both_graphs(seed):
    g = random_graph(100 + seed, 40 + 5 * seed)
    rng = np.random.default_rng(seed)
    keep = rng.random(g.edge_count) < 0.8
    full, _ = brute_force(g)
    src, dst, w = g.to_coo()
    filtered = t.Graph.from_coo(g.node_count, src[keep], dst[keep], w[keep])
    expected, _ = brute_force(filtered)
    r = t.classify_bridges(g, pass_filter(g, keep.tolist()))
    assert r.bridges == expected
    assert r.types == [t.BridgeType.STRUCTURAL if b in set(full) else t.BridgeType.FILTER_INDUCED for b in expected]
    assert r.structural_count + r.filter_induced_count == len(r.bridges)
    everything = t.classify_bridges(g, t.make_category_filter(t.EdgeCategoryLabels(), 0))
    assert everything.bridges == full and everything.filter_induced_count == 0
    assert set(everything.types) <= {t.BridgeType.STRUCTURAL}


def test_bridge_type_enum_and_record_surface():
    B = t.BridgeType
    assert (int(B.STRUCTURAL), B.FILTER_INDUCED.value) == (0, 1)
    assert B.FILTER_INDUCED != 1 and not (B.STRUCTURAL == 0)
    assert repr(B.FILTER_INDUCED) == "<BridgeType.FILTER_INDUCED: 1>" and str(B.STRUCTURAL) == "BridgeType.STRUCTURAL"
    assert B(255).name == "???"
    with pytest.raises(TypeError):
        B(256)
    with pytest.raises(TypeError):
        B.STRUCTURAL < B.FILTER_INDUCED
    assert not hasattr(t, "STRUCTURAL")
    assert pickle.loads(pickle.dumps(B.FILTER_INDUCED)) == B.FILTER_INDUCED
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.BridgeClassification()
    with pytest.raises(TypeError):
        t.classify_bridges(graph_from_arcs(2, [(0, 1)]), None)
    assert t.classify_bridges.__doc__.rstrip().endswith("Classify bridges as structural or filter-induced")
    r = t.classify_bridges(graph_from_arcs(0, []), t.make_category_filter(t.EdgeCategoryLabels(), 0))
    assert (r.bridges, r.types, r.structural_count, r.filter_induced_count) == ([], [], 0, 0)


def test_empty_filter_fails_only_once_called():
    assert h.classify_with_empty_filter(graph_from_arcs(3, [])) == []
    with pytest.raises(RuntimeError):
        h.classify_with_empty_filter(graph_from_arcs(2, [(0, 1)]))
