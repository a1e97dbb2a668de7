"""Graph coarsening and reduced geography graphs, against oracles recomputed from to_coo()."""
import gc
import math
from collections import Counter

import networkx as nx
import numpy as np
import pytest
from scipy.spatial import cKDTree

import _tarvik as t
import _tarvik_testing as hook
from region_oracle import borders
from shared_data import data_path, need
from test_regions import assignment_of, quadrants, random_graph, random_rings, region

COLUMBUS = data_path("osm", "columbus-oh.osm.pbf")


def road_graph(n, seed, k=3):
    """Two-way k-nearest-neighbour roads over random points in a small lat/lon box."""
    rng = np.random.default_rng(seed)
    xy = np.column_stack([rng.uniform(40.0, 40.1, n), rng.uniform(-83.1, -83.0, n)])
    _, nb = cKDTree(xy).query(xy, k + 1)
    pairs = {(min(u, v), max(u, v)) for u in range(n) for v in nb[u, 1:]}
    src, dst, w = [], [], []
    for u, v in sorted(pairs):
        wt = float(np.hypot(*(xy[u] - xy[v])) * 1e5) + 1.0
        src += [u, v]
        dst += [v, u]
        w += [wt, wt]
    return t.Graph.from_coo(n, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w), xy)


def nx_graph(g):
    s, d, w = g.to_coo()
    G = nx.MultiDiGraph()
    G.add_nodes_from(range(g.node_count))
    G.add_weighted_edges_from(zip(s.tolist(), d.tolist(), w.tolist()))
    return G


def arcs(g):
    s, d, w = g.to_coo()
    return list(zip(s.tolist(), d.tolist(), w.tolist()))


# --- coarsening --------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("min_border_edges", [0, 1, 4])
def test_coarsening_matches_oracle(seed, min_border_edges):
    g, xy = random_graph(300, 1500, seed)
    rings = random_rings(6, seed + 20)
    a = t.assign_nodes_to_regions(g, [region(str(j), r, f"L{j}") for j, r in enumerate(rings)])
    cfg = t.CoarseningConfig()
    assert (cfg.compute_centroids, cfg.min_border_edges) == (True, 1)
    assert not hasattr(cfg, "weight_source")
    cfg.min_border_edges = min_border_edges
    res = t.coarsen_graph(g, a, t.summarize_border_edges(g, a), cfg)
    R = len(rings)
    _, summaries, _ = borders(g, a.region_index)
    expect = sorted((x, y, s[2]) for (p, q), s in summaries.items() if s[0] >= min_border_edges
                    for x, y in ((p, q), (q, p)))
    assert arcs(res.graph) == expect  # sorted by source then target, pair's smallest weight
    assert res.graph.node_count == R
    ri = np.array(a.region_index)
    src, dst, _ = g.to_coo()
    assert res.internal_edge_counts == [int(((ri[src] == r) & (ri[dst] == r)).sum()) for r in range(R)]
    assert res.node_counts == a.region_node_counts
    assert res.region_ids == [str(j) for j in range(R)] and res.region_labels == [f"L{j}" for j in range(R)]
    cent = res.graph.node_coordinates()
    for r in range(R):
        pts = xy[ri == r]
        assert cent[r] == pytest.approx(pts.mean(axis=0) if len(pts) else [0.0, 0.0], abs=1e-12)


def test_coarsening_edge_cases(tmp_path):
    # loop arc inside region 0, three one-way arcs 0 -> 1, region 2 empty, no coordinates
    g = t.Graph.from_coo(4, np.array([0, 0, 1, 0, 3], np.uint32), np.array([0, 2, 2, 2, 1], np.uint32),
                         np.array([1.0, 7.0, 1.0, 5.0, 2.0]))
    a = assignment_of(tmp_path, [0, 0, 1, -1], regions=3)
    b = t.summarize_border_edges(g, a)
    res = t.coarsen_graph(g, a, b)
    assert arcs(res.graph) == [(0, 1, 1.0), (1, 0, 1.0)]
    assert res.internal_edge_counts == [1, 0, 0]
    assert res.graph.node_coordinates().tolist() == [[0.0, 0.0]] * 3
    cfg = t.CoarseningConfig()
    cfg.compute_centroids = False
    cfg.min_border_edges = 4
    res = t.coarsen_graph(g, a, b, cfg)
    assert not res.graph.has_coordinates and res.graph.edge_count == 0 and res.graph.node_count == 3
    # no regions: no graph, empty lists
    none = t.coarsen_graph(g, assignment_of(tmp_path, [-1] * 4, regions=0), b)
    assert none.graph is None
    assert (none.region_labels, none.region_ids, none.node_counts, none.internal_edge_counts) == ([], [], [], [])
    with pytest.raises(TypeError):
        t.CoarseningResult()


@pytest.mark.parametrize("index, regions, border_index, message", [
    ([0, 0, 1], 2, [0, 0, 1, 1], "coarsen_graph: assignment has 3 entries, graph has 4 nodes"),
    ([0, 0, 9, 1], 2, [0, 0, 1, 1], "coarsen_graph: region index 9 of node 2 is out of range (2 regions)"),
    ([0, 0, 1, 1], 2, [0, 0, 1, 2], "coarsen_graph: border pair (1, 2) is out of range (2 regions)"),
])
def test_coarsening_refuses_foreign_inputs(tmp_path, index, regions, border_index, message):
    g = t.Graph.from_coo(4, np.array([0, 1, 2], np.uint32), np.array([1, 2, 3], np.uint32), np.ones(3))
    a = assignment_of(tmp_path, index, regions, "a.tarv")
    b = t.summarize_border_edges(g, assignment_of(tmp_path, border_index, name="b.tarv"))
    with pytest.raises(ValueError) as e:
        t.coarsen_graph(g, a, b)
    assert str(e.value) == message


def test_owned_graph_keeps_its_result_alive_and_works_everywhere(tmp_path):
    g = road_graph(60, 1)
    a = t.assign_nodes_to_regions(g, quadrants(g))
    res = t.coarsen_graph(g, a, t.summarize_border_edges(g, a))
    coarse = res.graph
    assert res.graph is coarse  # one wrapper per owned graph while it lives
    expect = arcs(coarse)
    del res
    gc.collect()
    assert arcs(coarse) == expect
    ch = t.build_ch(coarse)  # the view is a Graph for every binding
    d = t.dijkstra(coarse, 0)
    assert ch.num_nodes == 4 and d.distances[0] == 0.0
    path = str(tmp_path / "coarse.trvk")
    coarse.save(path)
    assert arcs(t.Graph.load(path)) == expect


# --- reduced graphs ----------------------------------------------------------------------------


def haversine(a, b):
    la1, lo1, la2, lo2 = (math.radians(x) for x in (*a, *b))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 12742000.0 * math.asin(math.sqrt(h))


def oracle_reduced(g, region_index, rings, method, provided=None):
    """Centrals, border order, arc multiset and crossing lists recomputed with networkx."""
    ri = np.array(region_index)
    n, R = g.node_count, len(rings)
    xy = g.node_coordinates()
    src, dst, w = g.to_coo()
    members = [np.flatnonzero(ri == r).tolist() for r in range(R)]
    centrals = []
    for r in range(R):
        c = None
        if method == "centroid" and members[r] and rings[r]:
            mean = np.mean(np.array(rings[r], dtype=float), axis=0)
            c = min(members[r], key=lambda v: (haversine(mean, xy[v]), v))
        elif method == "degree":
            deg = np.bincount(src, minlength=n)
            best = [v for v in members[r] if deg[v] > 0]
            c = min(best, key=lambda v: (-deg[v], v)) if best else None
        elif method == "provided":
            p = provided[r]
            c = p if p < n and ri[p] == r else None
        centrals.append(c)
    cross = (ri[src] >= 0) & (ri[dst] >= 0) & (ri[src] != ri[dst])
    border = sorted(set(src[cross].tolist()) | set(dst[cross].tolist()))
    order = [c for c in centrals if c is not None]
    order += [v for v in border if v not in set(order)]
    rid = {v: i for i, v in enumerate(order)}
    G = nx_graph(g)
    expect = Counter()
    for r, c in enumerate(centrals):
        if c is None:
            continue
        dist = nx.single_source_dijkstra_path_length(G, c)
        for b in border:
            if ri[b] == r and b != c and b in dist:
                expect[(rid[c], rid[b], round(dist[b], 6))] += 1
                expect[(rid[b], rid[c], round(dist[b], 6))] += 1
    crossing = {}
    for u, v, wt in zip(src[cross].tolist(), dst[cross].tolist(), w[cross].tolist()):
        expect[(rid[u], rid[v], round(wt, 6))] += 1
        crossing.setdefault(tuple(sorted((ri[u], ri[v]))), []).append((rid[u], rid[v]))
    return order, centrals, expect, crossing


METHODS = {"centroid": t.ReducedGraphConfig.Centrality.GEOMETRIC_CENTROID,
           "degree": t.ReducedGraphConfig.Centrality.HIGHEST_DEGREE,
           "provided": t.ReducedGraphConfig.Centrality.PROVIDED}


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("method", list(METHODS))
def test_reduced_graph_matches_networkx(seed, method):
    g = road_graph(250, seed)
    cells = quadrants(g)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]
    a = t.assign_nodes_to_regions(g, cells)
    cfg = t.ReducedGraphConfig()
    assert (cfg.method, cfg.precomputed_centrals, cfg.seed) == (METHODS["centroid"], [], 42)
    cfg.method = METHODS[method]
    # one good central, one out of range, one from another region, one good
    ri = a.region_index
    provided = [ri.index(0), 10**6, ri.index(0), len(ri) - 1 - ri[::-1].index(3)]
    cfg.precomputed_centrals = provided
    r = t.build_reduced_geography_graph(g, t.build_ch(g), a, t.summarize_border_edges(g, a), cfg)
    order, centrals, expect, _ = oracle_reduced(g, ri, rings, method, provided)
    assert r.valid()
    assert r.reduced_to_original == order
    assert r.original_to_reduced == {v: i for i, v in enumerate(order)}
    assert r.central_of == {f"q{c // 2}{c % 2}": order.index(v) for c, v in enumerate(centrals) if v is not None}
    assert r.is_central == [i < len(r.central_of) for i in range(len(order))]
    assert r.node_region == [cells[ri[v]].region_id for v in order]
    got = Counter((u, v, round(w, 6)) for u, v, w in arcs(r.graph))
    assert got == expect
    src = r.graph.to_coo()[0].tolist()
    assert src == sorted(src)
    assert r.graph.node_coordinates().tolist() == g.node_coordinates()[order].tolist()


def test_reduced_graph_special_cases(tmp_path):
    r"""Regions A = {0, 1}, B = {2, 3}, C = {4}; node 5 unassigned.

        0 --1-- 1 --2-- 2 --1-- 3      4 (no arcs)      5 --1-- 0
                 \---5--/
    """
    src = [0, 1, 1, 2, 2, 1, 2, 3, 5, 0]
    dst = [1, 0, 2, 1, 3, 2, 1, 2, 0, 5]
    w = [1.0, 1.0, 2.0, 2.0, 1.0, 5.0, 5.0, 1.0, 1.0, 1.0]
    g = t.Graph.from_coo(6, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w))  # no coordinates
    ch = t.build_ch(g)
    a = assignment_of(tmp_path, [0, 0, 1, 1, 2, -1], regions=3)  # ids "A", "B", "C", empty boundaries
    b = t.summarize_border_edges(g, a)
    # centroid needs a boundary and coordinates: no centrals; border nodes 1 and 2 remain
    r = t.build_reduced_geography_graph(g, ch, a, b)
    assert (r.reduced_to_original, r.central_of, r.is_central) == ([1, 2], {}, [False, False])
    assert Counter(arcs(r.graph)) == Counter([(0, 1, 2.0), (0, 1, 5.0), (1, 0, 2.0), (1, 0, 5.0)])
    assert r.graph.node_coordinates().tolist() == [[0.0, 0.0]] * 2
    # highest degree: 1 in A (degree 3 > 2 of node 0), 2 in B; C has only a degree-0 node
    cfg = t.ReducedGraphConfig()
    cfg.method = t.ReducedGraphConfig.Centrality.HIGHEST_DEGREE
    r = t.build_reduced_geography_graph(g, ch, a, b, cfg)
    assert (r.reduced_to_original, r.central_of) == ([1, 2], {"A": 0, "B": 1})
    # provided through an unlisted enum value; node 0 central of A, 3 central of B, C isolated central
    cfg.method = t.ReducedGraphConfig.Centrality(3)
    cfg.precomputed_centrals = [0, 3, 4]
    r = t.build_reduced_geography_graph(g, ch, a, b, cfg)
    assert r.reduced_to_original == [0, 3, 4, 1, 2]
    assert r.node_region == ["A", "B", "C", "A", "B"]
    assert Counter(arcs(r.graph)) == Counter([(0, 3, 1.0), (3, 0, 1.0), (1, 4, 1.0), (4, 1, 1.0),
                                              (3, 4, 2.0), (3, 4, 5.0), (4, 3, 2.0), (4, 3, 5.0)])
    # equal region ids: the later region's central wins central_of; the earlier keeps its id and arcs
    dup = assignment_of(tmp_path, [0, 0, 1, 1, 2, -1], regions=3, name="dup.tarv")
    for v in dup.regions:
        v.region_id = "X"
    r = t.build_reduced_geography_graph(g, ch, dup, b, cfg)
    assert r.central_of == {"X": 2} and r.is_central == [False, False, True, False, False]
    assert (0, 3, 1.0) in arcs(r.graph)
    # a border node the central cannot reach gets no central arc but stays
    one_way = t.Graph.from_coo(3, np.array([1, 2], np.uint32), np.array([0, 1], np.uint32), np.ones(2))
    a2 = assignment_of(tmp_path, [0, 0, 1], name="ow.tarv")
    cfg.precomputed_centrals = [0, 2]
    r = t.build_reduced_geography_graph(one_way, t.build_ch(one_way), a2, b, cfg)
    assert r.reduced_to_original == [0, 2, 1] and arcs(r.graph) == [(1, 2, 1.0)]


def test_reduced_graph_without_regions_and_errors(tmp_path):
    g = t.Graph.from_coo(3, np.array([0, 1], np.uint32), np.array([1, 2], np.uint32), np.ones(2))
    ch = t.build_ch(g)
    b = t.summarize_border_edges(g, assignment_of(tmp_path, [0, 0, 1], name="b.tarv"))
    r = t.build_reduced_geography_graph(g, ch, assignment_of(tmp_path, [0, 0], regions=0), b)
    assert r.graph is None and not r.valid()
    assert (r.node_region, r.is_central, r.central_of, r.reduced_to_original, r.original_to_reduced) == \
        ([], [], {}, [], {})
    cfg = t.ReducedGraphConfig()
    cfg.method = t.ReducedGraphConfig.Centrality.PROVIDED
    cases = [
        (assignment_of(tmp_path, [0, 0], regions=1), ch, cfg, "node_region size must equal graph.node_count()"),
        (assignment_of(tmp_path, [0, 0, 1], regions=2), ch, cfg,
         "ReducedGraphConfig::PROVIDED requires precomputed_centrals of length == regions.size()"),
        (assignment_of(tmp_path, [0, 4, 1], regions=2), ch, cfg,
         "build_reduced_geography_graph: region index 4 of node 1 is out of range (2 regions)"),
        (assignment_of(tmp_path, [0, 0, 1], regions=2), t.build_ch(t.Graph([0, 0], [], [])), t.ReducedGraphConfig(),
         "build_reduced_geography_graph: hierarchy (1 nodes) does not match graph (3 nodes)"),
    ]
    for a, h, c, message in cases:
        with pytest.raises(ValueError) as e:
            t.build_reduced_geography_graph(g, h, a, b, c)
        assert str(e.value) == message
    assert not hasattr(t, "Centrality") and not hasattr(t, "GEOMETRIC_CENTROID")
    assert int(t.ReducedGraphConfig.Centrality.PROVIDED) == 2
    with pytest.raises(TypeError):
        t.build_reduced_geography_graph(g, ch, None, b)


def test_reduced_graph_keeps_result_alive():
    g = road_graph(80, 5)
    a = t.assign_nodes_to_regions(g, quadrants(g))
    r = t.build_reduced_geography_graph(g, t.build_ch(g), a, t.summarize_border_edges(g, a))
    rg = r.graph
    expect = arcs(rg)
    del r
    gc.collect()
    assert arcs(rg) == expect and t.build_ch(rg).num_nodes == rg.node_count


@pytest.fixture(scope="module")
def columbus():
    return t.load_osm_graph(need(COLUMBUS), t.SpeedProfile.car())


def test_columbus_quadrants_reduced_graph(columbus):
    cells = quadrants(columbus)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]
    a = t.assign_nodes_to_regions(columbus, cells)
    r = t.build_reduced_geography_graph(columbus, t.build_ch(columbus), a, t.summarize_border_edges(columbus, a))
    order, _, expect, _ = oracle_reduced(columbus, a.region_index, rings, "centroid")
    assert r.reduced_to_original == order
    assert Counter((u, v, round(w, 6)) for u, v, w in arcs(r.graph)) == expect


@pytest.mark.parametrize("seed", range(3))
def test_crossing_edges_keep_both_directions_in_csr_order(seed):
    g = road_graph(200, seed)
    cells = quadrants(g)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]
    a = t.assign_nodes_to_regions(g, cells)
    r = t.build_reduced_geography_graph(g, t.build_ch(g), a, t.summarize_border_edges(g, a))
    _, _, _, crossing = oracle_reduced(g, a.region_index, rings, "centroid")
    assert hook.reduced_crossing_edges(r) == {(int(p), int(q)): arcs for (p, q), arcs in crossing.items()}


def test_native_builder_checks_node_region():
    g = t.Graph.from_coo(3, np.array([0, 1], np.uint32), np.array([1, 2], np.uint32), np.ones(2))
    ch = t.build_ch(g)
    empty = hook.build_reduced_graph(g, ch, [0], [], [])  # no regions: nothing else is checked
    assert empty.graph is None and not empty.valid()
    for node_region, message in [([0, 0], "node_region size must equal graph.node_count()"),
                                 ([0, 2, 1], "build_reduced_graph: region index 2 of node 1 is out of range (2 regions)")]:
        with pytest.raises(ValueError) as e:
            hook.build_reduced_graph(g, ch, node_region, ["A", "B"], [0, 2])
        assert str(e.value) == message
    r = hook.build_reduced_graph(g, ch, [0, -1, 1], ["A", "B"], [0, 2])  # no border nodes: isolated centrals
    assert r.reduced_to_original == [0, 2] and r.graph.edge_count == 0 and r.valid()
    assert hook.reduced_crossing_edges(r) == {}
