"""Hierarchy distances between points snapped onto arcs, against networkx with two phantom nodes
wired to the ends of each point's arc by the seed weights."""
import math

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th

BAD = 0xFFFFFFFF


def phantom_distance(g, a, b):
    s, d, w = g.to_coo()
    G = nx.MultiDiGraph()
    G.add_nodes_from(range(g.node_count))
    G.add_weighted_edges_from(zip(s.tolist(), d.tolist(), w.tolist()))
    G.add_edge("o", a[0], weight=a[2])
    G.add_edge("o", a[1], weight=a[3])
    G.add_edge(b[0], "d", weight=b[2])
    G.add_edge(b[1], "d", weight=b[3])
    try:
        return nx.shortest_path_length(G, "o", "d", weight="weight")
    except nx.NetworkXNoPath:
        return math.inf


def random_points(rng, g, count):
    s, d, w = g.to_coo()
    pts = []
    for _ in range(count):
        i = int(rng.integers(0, len(s)))
        f = float(rng.choice([0.0, 1.0, rng.uniform()]))
        pts.append((int(s[i]), int(d[i]), f * w[i], (1 - f) * w[i]))
    return pts


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("directed", [True, False])
def test_snapped_distances_match_phantom_graph(seed, directed):
    rng = np.random.default_rng(seed)
    n = 40
    s = rng.integers(0, n, 90)
    d = rng.integers(0, n, 90)
    if not directed:
        s, d = np.concatenate([s, d]), np.concatenate([d, s])
    w = rng.integers(1, 20, len(s)).astype(float)
    g = t.Graph.from_coo(n, s.astype(np.uint32), d.astype(np.uint32), w)
    ch = t.build_ch(g)
    a = random_points(rng, g, 25)
    b = random_points(rng, g, 25)
    got = th.snapped_distances(ch, a, b)  # one query object reused for every pair
    for x, y, dist in zip(a, b, got):
        assert dist == pytest.approx(phantom_distance(g, x, y))
        assert th.snapped_distance(ch, x, y) == dist
        assert th.snapped_route(ch, x, y) == (dist, [])
        d2, meeting = th.bidirectional_search_phantom(ch, x, y)
        assert d2 == dist and (meeting != BAD) == (dist != math.inf)


@pytest.fixture
def one_way():
    r"""0 --10--> 1 --1--> 2 --1--> 0 (a one-way ring), arc weights as drawn."""
    return t.Graph.from_coo(3, np.array([0, 1, 2], np.uint32), np.array([1, 2, 0], np.uint32), [10.0, 1.0, 1.0])


def test_same_arc_is_left_through_an_end(one_way):
    ch = t.build_ch(one_way)
    # 0.2 and 0.7 along the weight-10 arc: back to its source (2), then on to the destination (7).
    assert th.snapped_distance(ch, (0, 1, 2.0, 8.0), (0, 1, 7.0, 3.0)) == 9.0
    # The origin may start towards its arc's source, against the one-way arc.
    assert th.snapped_distance(ch, (0, 1, 2.0, 8.0), (0, 1, 0.0, 10.0)) == 2.0
    # At fraction 0: a start at node 0 with cost 0 and at node 1 with the full weight.
    assert th.snapped_distance(ch, (0, 1, 0.0, 10.0), (1, 2, 1.0, 0.0)) == 11.0
    # A destination may be entered from its arc's target: node 0 is 1 away from a point at node 2.
    assert th.snapped_distance(ch, (0, 1, 0.0, 10.0), (2, 0, 0.0, 1.0)) == 1.0
    # A self-loop starts with the smaller share.
    assert th.snapped_distance(ch, (1, 1, 5.0, 3.0), (2, 2, 0.0, 0.0)) == 4.0


def test_unsnapped_points_and_ids(one_way):
    ch = t.build_ch(one_way)
    snapped = (0, 1, 2.0, 8.0)
    for a, b in [((BAD, BAD, 0, 0), snapped), (snapped, (BAD, 7, 0, 0)), ((BAD, 0, 0, 0), (BAD, BAD, 0, 0))]:
        assert th.snapped_distance(ch, a, b) == math.inf
        assert th.snapped_route(ch, a, b) == (math.inf, [])
    with pytest.raises(IndexError) as e:
        th.snapped_distance(ch, (0, 3, 1.0, 1.0), snapped)
    assert str(e.value) == "snapped_distance: node 3 out of range (hierarchy has 3 nodes)"
    with pytest.raises(IndexError) as e:
        th.snapped_route(ch, snapped, (BAD - 1, 0, 1.0, 1.0))
    assert str(e.value) == "snapped_route: node 4294967294 out of range (hierarchy has 3 nodes)"


def test_snapped_points_from_the_snapper():
    coords = np.array([[0.0, 0.0], [0.0, 0.01], [0.01, 0.01], [0.01, 0.0]])
    s = np.array([0, 1, 2, 3, 1, 2, 3, 0], np.uint32)
    d = np.array([1, 2, 3, 0, 0, 1, 2, 3], np.uint32)
    g = t.Graph.from_coo(4, s, d, [4.0, 3.0, 2.0, 1.0, 4.0, 3.0, 2.0, 1.0], coords)
    ch = t.build_ch(g)
    r = th.snapper_snap_batch(g, np.array([[0.0, 0.0025], [0.01, 0.005]]), 1e4)
    pts = [(int(r["source"][i]), int(r["target"][i]), r["weight_to_source"][i], r["weight_to_target"][i])
           for i in range(2)]
    assert th.snapped_distance(ch, pts[0], pts[1]) == pytest.approx(phantom_distance(g, pts[0], pts[1]))
