import gc
import math

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as h


def even_odd(lat, lon, ring):
    """Independent even-odd rule: latitude as y, explicit closing vertex dropped."""
    if len(ring) < 3:
        return False
    if ring[-1] == ring[0]:
        ring = ring[:-1]
    inside = False
    j = len(ring) - 1
    for i in range(len(ring)):
        (ay, ax), (by, bx) = ring[i], ring[j]
        if (ay > lat) != (by > lat):
            x = (lat - ay) * (bx - ax) / (by - ay) + ax
            if x > lon:
                inside = not inside
        j = i
    return inside


def polygon(ring):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in ring]
    return p


def star_ring(rng, k, centre=(0.5, 0.5)):
    ang = np.sort(rng.uniform(0, 2 * math.pi, k))
    rad = rng.uniform(0.15, 0.5, k)
    return [(centre[0] + r * math.sin(a), centre[1] + r * math.cos(a)) for a, r in zip(ang, rad)]


def random_geo_graph(rng, n, m):
    coords = rng.uniform(0, 1, (n, 2))
    # snap some nodes onto a coarse lattice so that points on sides and vertices occur
    coords[: n // 4] = np.round(coords[: n // 4] * 4) / 4
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    w = rng.uniform(0.5, 3, m)
    return t.Graph.from_coo(n, src, dst, w, coords), coords


@pytest.mark.parametrize("seed, sides", [(0, 4), (1, 12), (2, 40), (3, 300)])
def test_extract_subgraph_matches_induced_subgraph(seed, sides):
    rng = np.random.default_rng(seed)
    g, coords = random_geo_graph(rng, 400, 1500)
    ring = star_ring(rng, sides) if sides > 4 else [(0.0, 0.0), (0.0, 0.5), (0.75, 0.5), (0.75, 0.0)]
    sub = t.extract_subgraph(graph=g, boundary=polygon(ring))

    kept = [u for u in range(400) if even_odd(coords[u, 0], coords[u, 1], ring)]
    assert sub.new_to_original == kept
    assert sub.original_to_new == {u: i for i, u in enumerate(kept)}

    src, dst, w = g.to_coo()
    full = nx.MultiDiGraph()
    full.add_nodes_from(range(400))
    for k, (a, b, x) in enumerate(zip(src.tolist(), dst.tolist(), w.tolist())):
        full.add_edge(a, b, key=k, weight=x)
    induced = full.subgraph(kept)
    # the subgraph lists each node's inside arcs in the input's CSR order
    expected = sorted((sub.original_to_new[a], k, sub.original_to_new[b], d["weight"])
                      for a, b, k, d in induced.edges(keys=True, data=True))
    s2, d2, w2 = sub.graph.to_coo()
    assert list(zip(s2.tolist(), d2.tolist(), w2.tolist())) == [(a, b, x) for a, _, b, x in expected]
    np.testing.assert_array_equal(sub.graph.node_coordinates(), coords[kept])


def test_boundary_rules_and_renumbering():
    r"""Nodes on the rectangle (0,0)-(1,1), lat first:

        3 (1,1)  NE corner: out     7 (0.5, 0.5): in    9 (0.5, 1): east side: out
        0 (0,0)  SW corner: in      2 (0, 0.5): south side: in    5 (0.5, 0): west side: in
    """
    coords = np.array([(0, 0), (2, 2), (0, 0.5), (1, 1), (3, 3), (0.5, 0), (5, 5), (0.5, 0.5), (9, 9), (0.5, 1)],
                      dtype=float)
    arcs = [(0, 7, 1.5), (7, 0, 2.5), (7, 9, 1.0), (9, 7, 1.0), (7, 7, 4.0), (2, 5, 3.0), (2, 5, 3.5), (3, 0, 1.0)]
    g = t.Graph.from_coo(10, *[np.array(c) for c in zip(*arcs)], coords=coords)
    sub = t.extract_subgraph(g, polygon([(0, 0), (0, 1), (1, 1), (1, 0), (0, 0)]))
    assert sub.new_to_original == [0, 2, 5, 7]
    assert sub.original_to_new == {0: 0, 2: 1, 5: 2, 7: 3}
    s, d, w = sub.graph.to_coo()
    assert list(zip(s.tolist(), d.tolist(), w.tolist())) == [
        (0, 3, 1.5), (1, 2, 3.0), (1, 2, 3.5), (3, 0, 2.5), (3, 3, 4.0)]


def test_everything_inside_gives_the_same_arrays():
    rng = np.random.default_rng(5)
    g, coords = random_geo_graph(rng, 60, 200)
    sub = t.extract_subgraph(g, polygon([(-1, -1), (-1, 2), (2, 2), (2, -1)]))
    assert sub.new_to_original == list(range(60))
    for a, b in zip(sub.graph.to_coo(), g.to_coo()):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "ring, with_coords",
    # no ring, two vertices, two vertices plus a closing one, no coordinates
    [([], True), ([(0, 0), (1, 1)], True), ([(0, 0), (1, 1), (0, 0)], True),
     ([(-9, -9), (-9, 9), (9, 9), (9, -9)], False)],
)
def test_empty_results(ring, with_coords):
    coords = np.array([(0.5, 0.25), (0.1, 0.2)]) if with_coords else None
    g = t.Graph.from_coo(2, np.array([0, 1]), np.array([1, 0]), np.array([1.0, 1.0]), coords)
    sub = t.extract_subgraph(g, polygon(ring))
    assert sub.new_to_original == [] and sub.original_to_new == {}
    assert sub.graph.node_count == 0 and sub.graph.edge_count == 0 and not sub.graph.has_coordinates
    assert sub.graph.to_coo()[0].tolist() == []


def test_graph_is_shared_and_outlives_the_result():
    coords = np.array([(0.5, 0.5), (0.6, 0.6)])
    g = t.Graph.from_coo(2, np.array([0]), np.array([1]), np.array([2.0]), coords)
    sub = t.extract_subgraph(g, polygon([(0, 0), (0, 1), (1, 1), (1, 0)]))
    a = sub.graph
    assert sub.graph is a
    del sub
    gc.collect()
    assert a.node_count == 2 and a.has_coordinates and a.to_coo()[2].tolist() == [2.0]
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.SubgraphResult()
    with pytest.raises(TypeError):
        t.extract_subgraph(None, t.Polygon())
    assert t.extract_subgraph.__doc__.rstrip().endswith("Extract subgraph within polygon boundary")


@pytest.mark.parametrize("seed, sides", [(0, 9), (1, 64), (2, 1000), (3, 5000)])
def test_ring_index_answers_like_the_plain_walk(seed, sides):
    rng = np.random.default_rng(seed)
    ring = star_ring(rng, sides)
    if seed % 2:
        ring = [(round(a * 8) / 8, round(b * 8) / 8) for a, b in ring]  # repeated and flat sides
        ring.append(ring[0])
    pts = rng.uniform(-0.1, 1.1, (3000, 2)).tolist()
    pts += [list(v) for v in ring]  # vertices
    pts += [[(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] for a, b in zip(ring, ring[1:])]  # side midpoints
    pts += [[ring[0][0], x] for x in np.linspace(-1, 2, 50)]
    pts += [[math.nan, 0.5], [0.5, math.nan], [math.inf, 0.5], [0.5, -math.inf]]
    fast, plain = h.ring_index_vs_plain(pts, ring)
    assert fast == plain
    assert sum(fast) > 0


def test_ring_index_falls_back_on_non_finite_rings():
    ring = [(0, 0), (0, 1), (math.nan, 1), (1, 1), (1, 0.5), (math.inf, 0.3), (1, 0), (0.5, -1), (0.2, 0)]
    pts = np.random.default_rng(1).uniform(-0.5, 1.5, (500, 2)).tolist()
    fast, plain = h.ring_index_vs_plain(pts, ring)
    assert fast == plain
