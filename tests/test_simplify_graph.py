"""simplify_graph from Python: stages, maps, geometry hand-over, the degradation estimate."""
import math

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components, dijkstra as sp_dijkstra

import _tarvik as t
from test_simplification import two_way


@pytest.fixture
def path4():
    """0 - 1 - 2 - 3, two-way, unit weights, coordinates (0, i). Every edge is a bridge."""
    return two_way(4, [(0, 1), (1, 2), (2, 3)], coords=np.array([[0.0, i] for i in range(4)]))


def ladder(rows=6):
    """A 2 x rows ladder whose rails are subdivided: cycles everywhere, so no bridges.

        0 - a - 1 - b - 2 ...
        |       |       |
        r - c - r - d - r ...
    """
    pairs, n = [], 2 * rows
    coords = [[0.0, float(i)] for i in range(rows)] + [[1.0, float(i)] for i in range(rows)]
    for base in (0, rows):
        for i in range(rows - 1):
            mid = n
            n += 1
            coords.append([coords[base + i][0], i + 0.5])
            pairs += [(base + i, mid), (mid, base + i + 1)]
    for i in range(rows):
        pairs.append((i, rows + i))
    weights = [float(1 + (k % 3)) for k in range(len(pairs))]
    return two_way(n, pairs, weights, np.array(coords))


def test_defaults_and_records(path4):
    cfg = t.SimplificationConfig()
    assert (cfg.contract_degree2, cfg.ch_level_keep_fraction, cfg.preserve_bridges, cfg.estimate_degradation,
            cfg.degradation_samples, cfg.seed, cfg.emit_geometry) == (True, 1.0, True, True, 1000, 42, True)
    assert not hasattr(cfg, "edge_filter")
    for cls in (t.SimplificationResult, t.DegradationReport, t.StageReport):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()
    r = t.simplify_graph(path4)
    # Every node of a path is a bridge end: nothing is contracted.
    assert repr(r) == "SimplificationResult(nodes=4 -> 4, edges=6 -> 6)"
    d = r.degradation
    assert [s.stage_name for s in d.stages] == ["degree2_contraction"]
    assert (d.od_pairs_sampled, d.max_stretch, d.connectivity_ratio, d.all_bridges_preserved) == (0, 0.0, 0.0, True)
    assert "Simplify graph with configurable pruning and degradation estimation" in t.simplify_graph.__doc__


def test_contraction_without_bridge_protection(path4):
    cfg = t.SimplificationConfig()
    cfg.preserve_bridges = False
    r = t.simplify_graph(path4, config=cfg)
    assert repr(r) == "SimplificationResult(nodes=4 -> 2, edges=6 -> 2)"
    assert r.new_to_original == [0, 3]
    s, d, w = r.graph.to_coo()
    assert s.tolist() == [0, 1] and d.tolist() == [1, 0] and w.tolist() == [3.0, 3.0]
    geo = r.edge_geometry
    assert geo.polyline(0).tolist() == [[0, 0], [0, 1], [0, 2], [0, 3]]
    assert geo.polyline(1).tolist() == [[0, 3], [0, 2], [0, 1], [0, 0]]
    st = r.degradation.stages[0]
    assert (st.nodes_before, st.nodes_after, st.edges_before, st.edges_after) == (4, 2, 6, 2)


def test_no_stage_gives_a_copy_with_identity_maps(path4):
    cfg = t.SimplificationConfig()
    cfg.contract_degree2 = False
    r = t.simplify_graph(path4, config=cfg)
    assert r.graph is not path4 and r.new_to_original == [0, 1, 2, 3]
    for a, b in zip(r.graph.to_coo(), path4.to_coo()):
        assert np.array_equal(a, b)
    assert r.degradation.stages == [] and r.edge_geometry.empty


def test_properties_keep_the_result_alive(path4):
    r = t.simplify_graph(path4)
    stage = r.degradation.stages[0]
    geo = t.simplify_graph(path4).edge_geometry
    g = r.graph
    assert r.graph is g
    first = r.new_to_original
    first.append(99)
    assert r.new_to_original == [0, 1, 2, 3]
    del r
    import gc
    gc.collect()
    assert stage.stage_name == "degree2_contraction" and geo.edge_count == 6 and g.node_count == 4


def test_config_is_not_shared_between_calls(path4):
    r1 = t.simplify_graph(path4)
    assert r1.simplified_nodes == 4  # the module's default config was not modified by anyone


def ref_distances(graph):
    s, d, w = graph.to_coo()
    n = graph.node_count
    best = {}
    for a, b, c in zip(s.tolist(), d.tolist(), w.tolist()):
        best[(a, b)] = min(c, best.get((a, b), math.inf))
    rows = [k[0] for k in best] or [0]
    cols = [k[1] for k in best] or [0]
    vals = list(best.values()) or [0.0]
    return sp_dijkstra(sp.csr_matrix((vals, (rows, cols)), shape=(n, n)), directed=True)


def test_ladder_contraction_preserves_distances_and_geometry():
    g = ladder()
    r = t.simplify_graph(g)
    kept = r.new_to_original
    assert r.simplified_nodes == 8 and r.graph.has_coordinates  # the four corners have two neighbours too
    assert np.allclose(ref_distances(g)[np.ix_(kept, kept)], ref_distances(r.graph))
    assert r.edge_geometry.edge_count == r.simplified_edges
    coords = g.node_coordinates()
    src, dst, _ = r.graph.to_coo()
    for e in range(r.simplified_edges):
        line = r.edge_geometry.polyline(e)
        assert np.array_equal(line[0], coords[kept[src[e]]]) and np.array_equal(line[-1], coords[kept[dst[e]]])


def test_hierarchy_branch_runs_the_estimate():
    g = ladder()
    ch = t.build_ch(g)
    r = t.simplify_graph(g, ch=ch)
    d = r.degradation
    assert [s.stage_name for s in d.stages] == ["degree2_contraction"]
    assert d.od_pairs_sampled == d.pairs_connected_before == d.pairs_connected_after + d.pairs_disconnected > 0
    assert 1.0 <= d.median_stretch <= d.p90_stretch <= d.p95_stretch <= d.p99_stretch <= d.max_stretch
    assert d.connectivity_ratio == d.pairs_connected_after / d.pairs_connected_before
    assert (d.original_bridges, d.preserved_bridges, d.all_bridges_preserved) == (0, 0, True)

    cfg = t.SimplificationConfig()
    cfg.ch_level_keep_fraction = 0.5
    pruned = t.simplify_graph(g, ch=ch, config=cfg)
    assert [s.stage_name for s in pruned.degradation.stages] == ["degree2_contraction", "ch_level_pruning"]
    assert pruned.edge_geometry.empty and pruned.simplified_nodes < r.simplified_nodes

    cfg.ch_level_keep_fraction = float("nan")
    assert [s.stage_name for s in t.simplify_graph(g, ch=ch, config=cfg).degradation.stages] == ["degree2_contraction"]


def test_identity_estimate_has_unit_stretch():
    rng = np.random.default_rng(4)
    n = 40
    pairs = [(i, i + 1) for i in range(n - 1)] + [tuple(rng.choice(n, 2, replace=False)) for _ in range(30)]
    g = two_way(n, pairs, [float(x) for x in rng.integers(1, 20, len(pairs))])
    cfg = t.SimplificationConfig()
    cfg.contract_degree2 = False
    cfg.degradation_samples = 200
    d = t.simplify_graph(g, ch=t.build_ch(g), config=cfg).degradation
    assert d.max_stretch == 1.0 and d.mean_stretch == 1.0 and d.connectivity_ratio == 1.0
    assert d.od_pairs_sampled == 200
    # brute-force bridge count: pairs whose removal splits their component
    s, dd, _ = g.to_coo()
    und = {(min(a, b), max(a, b)) for a, b in zip(s.tolist(), dd.tolist()) if a != b}
    def comps(edges):
        if not edges:
            return n
        r_, c_ = zip(*edges)
        return connected_components(sp.csr_matrix(([1] * len(edges), (r_, c_)), shape=(n, n)), directed=False)[0]
    base = comps(list(und))
    bridges = sum(1 for e in und if comps([x for x in und if x != e]) > base)
    assert d.original_bridges == d.preserved_bridges == bridges

    cfg.degradation_samples = 0
    d0 = t.simplify_graph(g, ch=t.build_ch(g), config=cfg).degradation
    assert (d0.od_pairs_sampled, d0.median_stretch, d0.connectivity_ratio, d0.original_bridges) == (0, 0.0, 0.0, bridges)


def test_mismatched_hierarchy_is_refused(path4):
    other = two_way(5, [(0, 1), (1, 2), (2, 3), (3, 4)])
    with pytest.raises(ValueError, match=r"^simplify_graph: .*5.*4"):
        t.simplify_graph(path4, ch=t.build_ch(other))


def test_shortcut_index_changes_nothing():
    g = ladder()
    ch = t.build_ch(g)
    a = t.simplify_graph(g, ch=ch)
    b = t.simplify_graph(g, ch=ch, shortcut_index=t.ShortcutIndex(ch))
    assert a.new_to_original == b.new_to_original
    assert a.degradation.mean_stretch == b.degradation.mean_stretch
    with pytest.raises(TypeError):
        t.simplify_graph(None)


def test_estimate_reproduced_by_reference():
    """Every count and percentile of the estimate, recomputed from the same draws in Python."""
    import heapq
    from mt64 import MT64, uniform_below

    rng = np.random.default_rng(9)
    n0 = 30
    pairs = [tuple(rng.choice(n0, 2, replace=False)) for _ in range(45)]
    # Subdivide every street into a chain so contraction removes nodes; one-way streets included.
    src, dst, w, n = [], [], [], n0
    for a, b in pairs:
        k = int(rng.integers(0, 4))
        chain = [int(a)] + list(range(n, n + k)) + [int(b)]
        n += k
        for u, v in zip(chain, chain[1:]):
            src.append(u); dst.append(v); w.append(float(rng.uniform(50, 400)))
            if rng.random() < 0.8:
                src.append(v); dst.append(u); w.append(float(rng.uniform(50, 400)))
    g = t.Graph.from_coo(n, src, dst, w)
    cfg = t.SimplificationConfig()
    cfg.preserve_bridges = False
    cfg.degradation_samples = 150
    cfg.seed = 7
    r = t.simplify_graph(g, ch=t.build_ch(g), config=cfg)
    d = r.degradation

    before = ref_distances(g)
    after = ref_distances(r.graph)
    o2n = {u: i for i, u in enumerate(r.new_to_original)}
    adj = [[] for _ in range(n)]
    for a, b, c in zip(src, dst, w):
        adj[a].append((b, c))

    def nearest(u):
        if u in o2n:
            return o2n[u], 0.0
        dist, heap = {u: 0.0}, [(0.0, u)]
        while heap:
            dd, c = heapq.heappop(heap)
            if dd > dist[c]:
                continue
            if dd > 600:
                break
            if c in o2n:
                return o2n[c], dd
            for v, x in adj[c]:
                gg = dd + x
                if gg < 600 and (v not in dist or gg < dist[v]):
                    dist[v] = gg
                    heapq.heappush(heap, (gg, v))
        return None, math.inf

    gen = MT64(7)
    sampled = connected = after_ok = disconnected = 0
    stretches = []
    for _ in range(3 * 150):
        if sampled >= 150:
            break
        s_, t_ = uniform_below(gen, n), uniform_below(gen, n)
        if s_ == t_ or not np.isfinite(before[s_, t_]):
            continue
        connected += 1
        sampled += 1
        (ns, ds), (nt, dt) = nearest(s_), nearest(t_)
        if ns is None or nt is None or not np.isfinite(after[ns, nt]):
            disconnected += 1
            continue
        after_ok += 1
        stretches.append(max(1.0, ((after[ns, nt] + ds) + dt) / before[s_, t_]))
    stretches.sort()
    k = len(stretches)
    assert (d.od_pairs_sampled, d.pairs_connected_before, d.pairs_connected_after, d.pairs_disconnected) == \
        (sampled, connected, after_ok, disconnected)
    assert k > 10
    assert d.median_stretch == pytest.approx(stretches[k // 2], rel=1e-12)
    assert d.p90_stretch == pytest.approx(stretches[min(9 * k // 10, k - 1)], rel=1e-12)
    assert d.p99_stretch == pytest.approx(stretches[min(99 * k // 100, k - 1)], rel=1e-12)
    assert d.max_stretch == pytest.approx(stretches[-1], rel=1e-12)
    assert d.mean_stretch == pytest.approx(sum(stretches) / k, rel=1e-12)
