"""Edge spatial index, its file, snapping and the snap quality report.

The oracle is a brute-force numpy evaluation of the distance formulas over every edge, and a
Python re-implementation of the sort-tile-recursive packing.
"""
import math
import struct

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th

DEG = 0.017453292519943295
CAP = 128


# ---------------------------------------------------------------- oracle formulas

def hav(alat, alon, blat, blon):
    s_lat = np.sin((blat - alat) * DEG * 0.5)
    s_lon = np.sin((blon - alon) * DEG * 0.5)
    h = np.cos(alat * DEG) * np.cos(blat * DEG) * s_lon * s_lon + s_lat * s_lat
    return 12742000.0 * np.arctan2(np.sqrt(h), np.sqrt(1.0 - h))


def project(plat, plon, alat, alon, blat, blon):
    """Projection onto segments a-b (arrays), longitude scale at a's latitude."""
    k = np.cos(alat * DEG)
    dx = (blon - alon) * k
    dy = blat - alat
    L = dx * dx + dy * dy
    with np.errstate(divide="ignore", invalid="ignore"):
        tt = ((plon - alon) * k * dx + (plat - alat) * dy) / L
    tt = np.where(L < 1e-20, 0.0, np.clip(tt, 0.0, 1.0))
    qlat = alat + tt * (blat - alat)
    qlon = alon + tt * (blon - alon)
    return qlat, qlon, tt, hav(plat, plon, qlat, qlon)


def box_dist(boxes, plat, plon):
    clat = np.minimum(np.maximum(boxes[:, 0], plat), boxes[:, 1])
    clon = np.minimum(np.maximum(boxes[:, 2], plon), boxes[:, 3])
    return hav(plat, plon, clat, clon)


def csr_edges(offsets, targets):
    src = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    return src, np.asarray(targets)


def str_pack(coords, offsets, targets):
    """Python re-implementation of the packing: entry order and tree nodes."""
    src, tgt = csr_edges(offsets, targets)
    edge = np.arange(len(tgt))
    keep = (src < len(coords)) & (tgt < len(coords))
    src, tgt, edge = src[keep], tgt[keep], edge[keep]
    n = len(src)
    if n == 0:
        return [], np.zeros((0, 3), np.int64), np.zeros((0, 4))
    a, b = coords[src], coords[tgt]
    boxes = np.column_stack([np.minimum(a[:, 0], b[:, 0]), np.maximum(a[:, 0], b[:, 0]),
                             np.minimum(a[:, 1], b[:, 1]), np.maximum(a[:, 1], b[:, 1])])
    latc = ((boxes[:, 0] + boxes[:, 1]) * 0.5).astype(np.float32)
    lonc = ((boxes[:, 2] + boxes[:, 3]) * 0.5).astype(np.float32)
    perm = np.argsort(lonc, kind="stable")
    s_count = math.ceil(math.sqrt(-(-n // CAP)))
    s_len = (n - 1 + s_count) // s_count
    for s in range(0, n, s_len):
        seg = perm[s:s + s_len]
        perm[s:s + s_len] = seg[np.argsort(latc[seg], kind="stable")]
    entries = np.column_stack([src, tgt, edge])[perm]
    boxes = boxes[perm]

    def union(bs):
        bs = np.asarray(bs)
        return (bs[:, 0].min(), bs[:, 1].max(), bs[:, 2].min(), bs[:, 3].max())

    nodes = []
    for f in range(0, n, CAP):
        nodes.append((union(boxes[f:f + CAP]), f, min(CAP, n - f), 1))
    lo, hi = 0, len(nodes)
    while hi - lo >= 2:
        for f in range(lo, hi, CAP):
            e = min(hi, f + CAP)
            nodes.append((union([nd[0] for nd in nodes[f:e]]), f, e - f, 0))
        lo, hi = hi, len(nodes)
    return nodes, entries, boxes


def index_nodes(d):
    return [(tuple(d["node_bbox"][i]), int(d["node_first"][i]), int(d["node_count"][i]), int(d["node_is_leaf"][i]))
            for i in range(len(d["node_first"]))]


def random_graph(rng, n, m, box=(41.10, 41.20, -8.70, -8.55), directed=True):
    lat = rng.uniform(box[0], box[1], n)
    lon = rng.uniform(box[2], box[3], n)
    coords = np.column_stack([lat, lon])
    s = rng.integers(0, n, m)
    d = rng.integers(0, n, m)
    if not directed:
        s, d = np.concatenate([s, d]), np.concatenate([d, s])
    w = rng.uniform(1, 100, len(s)).round(3)
    return t.Graph.from_coo(n, s.astype(np.uint32), d.astype(np.uint32), w, coords), coords


def graph_arrays(g):
    s, d, w = g.to_coo()
    offsets = np.concatenate([[0], np.cumsum(np.bincount(s, minlength=g.node_count))]).astype(np.uint32)
    return offsets, d, w


# ---------------------------------------------------------------- index build

@pytest.mark.parametrize("n_entries", [1, 5, 128, 129, 1000, 17000])
def test_packing_matches_str_reimplementation(n_entries):
    rng = np.random.default_rng(n_entries)
    nn = 300
    coords = np.column_stack([rng.uniform(40, 42, nn), rng.uniform(-9, -7, nn)])
    # Rounded coordinates give many equal float32 centres, so the stable tie order matters too.
    coords[: nn // 2] = coords[: nn // 2].round(2)
    src = np.sort(rng.integers(0, nn, n_entries))
    tgt = rng.integers(0, nn, n_entries).astype(np.uint32)
    offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=nn))]).astype(np.uint32)
    got = th.edge_index_build(coords, offsets, tgt)
    nodes, entries, boxes = str_pack(coords, offsets, tgt)
    assert np.array_equal(np.column_stack([got["edge_source"], got["edge_target"], got["edge_edge"]]), entries)
    assert np.array_equal(got["bboxes"], boxes)
    assert index_nodes(got) == nodes
    assert np.array_equal(got["coord_lat"], coords[:, 0])


def test_packing_129_entries_two_leaves_and_a_root():
    coords = np.column_stack([np.linspace(0, 1, 130), np.linspace(0, 1, 130)])
    offsets = np.concatenate([np.arange(130), [129]]).astype(np.uint32)  # node i -> i + 1
    d = th.edge_index_build(coords, offsets, np.arange(1, 130, dtype=np.uint32))
    assert d["node_count"].tolist() == [128, 1, 2]
    assert d["node_is_leaf"].tolist() == [1, 1, 0]
    assert d["node_first"].tolist() == [0, 128, 0]
    assert tuple(d["node_bbox"][2]) == (0.0, 1.0, 0.0, 1.0)


@pytest.mark.parametrize("coords,offsets,targets,entries", [
    (np.zeros((0, 2)), [0, 1, 1], [1], []),          # no coordinates at all
    (np.zeros((2, 2)), [0, 0, 0], [], []),            # coordinates, no edges
    (np.zeros((2, 2)), [0], [], []),                  # one offset: no node
    (np.ones((2, 2)), [0, 2, 3, 3], [1, 2, 0], [(0, 1, 0), (1, 0, 2)]),  # node 2 has no coordinate
])
def test_edges_without_coordinates_are_left_out(coords, offsets, targets, entries):
    d = th.edge_index_build(coords, np.array(offsets, np.uint32), np.array(targets, np.uint32))
    got = sorted(zip(d["edge_source"].tolist(), d["edge_target"].tolist(), d["edge_edge"].tolist()))
    assert got == entries
    assert len(d["node_first"]) == (1 if entries else 0)
    if not entries:
        assert th.edge_index_query(coords, np.array(offsets, np.uint32), np.array(targets, np.uint32), 0, 0, 5) == []


def test_bbox_min_dist():
    assert th.bbox_min_dist(0, 1, 0, 1, 0.5, 0.5) == 0.0
    assert th.bbox_min_dist(0, 1, 0, 1, 1.0, 0.0) == 0.0  # on the boundary
    got = th.bbox_min_dist(0, 1, 0, 1, 2.0, 3.0)
    assert got == pytest.approx(hav(2.0, 3.0, 1.0, 1.0), rel=1e-12)


# ---------------------------------------------------------------- queries

@pytest.mark.parametrize("seed", range(4))
def test_query_returns_first_entries_by_box_distance(seed):
    rng = np.random.default_rng(100 + seed)
    g, coords = random_graph(rng, 400, 3000)
    offsets, tgt, _ = graph_arrays(g)
    src, _ = csr_edges(offsets, tgt)
    a, b = coords[src], coords[tgt]
    boxes = np.column_stack([np.minimum(a[:, 0], b[:, 0]), np.maximum(a[:, 0], b[:, 0]),
                             np.minimum(a[:, 1], b[:, 1]), np.maximum(a[:, 1], b[:, 1])])
    for _ in range(5):
        plat, plon = rng.uniform(41.05, 41.25), rng.uniform(-8.75, -8.5)
        k = int(rng.integers(1, 60))
        got = th.edge_index_query(coords, offsets, tgt, plat, plon, k)
        assert len(got) == k
        dist = [c[3] for c in got]
        assert dist == sorted(dist)
        e = np.array([c[2] for c in got])
        assert np.array_equal(src[e], [c[0] for c in got]) and np.array_equal(tgt[e], [c[1] for c in got])
        assert np.allclose(dist, project(plat, plon, a[e, 0], a[e, 1], b[e, 0], b[e, 1])[3], rtol=1e-9, atol=1e-6)
        # Best-first over boxes: the chosen entries carry the k smallest box distances.
        assert np.allclose(np.sort(box_dist(boxes[e], plat, plon)), np.sort(box_dist(boxes, plat, plon))[:k],
                           atol=1e-6)


def heap_walk(d, plat, plon, k):
    """The query's best-first walk over the built tree, with full great-circle box distances."""
    import heapq
    nodes = index_nodes(d)
    if not nodes or k == 0:
        return []
    one = lambda b: float(box_dist(np.array([b]), plat, plon)[0])  # noqa: E731
    heap = [(one(nodes[-1][0]), 0, len(nodes) - 1, False)]
    tick, out = 1, []
    while heap and len(out) < k:
        _, _, i, is_entry = heapq.heappop(heap)
        if is_entry:
            out.append(i)
            continue
        _, first, count, leaf = nodes[i]
        for j in range(first, first + count):
            heapq.heappush(heap, (one(d["bboxes"][j] if leaf else nodes[j][0]), tick, j, bool(leaf)))
            tick += 1
    return out


@pytest.mark.parametrize("seed", range(3))
def test_query_walk_on_world_sized_boxes(seed):
    # Boxes spanning continents and both poles' neighbourhoods, where box distance is not
    # monotone from a node to its children; the walk must still follow the stated order.
    # Edges of up to a few degrees, so that few boxes hold the point (ties at box distance 0 may
    # be taken in any order).
    rng = np.random.default_rng(200 + seed)
    n, m = 1200, 2000
    centre = np.column_stack([rng.uniform(-88, 88, n // 2), rng.uniform(-180, 180, n // 2)])
    coords = np.concatenate([centre, centre + rng.uniform(-2, 2, (n // 2, 2))])
    pair = rng.integers(0, n // 2, m)
    src = np.sort(pair)
    tgt = (src + n // 2).astype(np.uint32)
    offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.uint32)
    d = th.edge_index_build(coords, offsets, tgt)
    for plat, plon, k in [(0.0, 0.0, 16), (89.99, 170.0, 16), (-60.0, -179.9, 40), (45.0, 90.0, 1), (-89.5, 3.0, 30)]:
        got = th.edge_index_query(coords, offsets, tgt, plat, plon, k)
        want = heap_walk(d, plat, plon, k)
        # Parallel edges share a box; which of them comes first is free, so compare node pairs.
        assert sorted(c[:2] for c in got) == sorted((int(d["edge_source"][i]), int(d["edge_target"][i])) for i in want)


def test_query_k_beyond_entries_returns_all_sorted():
    rng = np.random.default_rng(7)
    g, coords = random_graph(rng, 30, 200)
    offsets, tgt, _ = graph_arrays(g)
    src, _ = csr_edges(offsets, tgt)
    got = th.edge_index_query(coords, offsets, tgt, 41.15, -8.6, 10_000)
    assert sorted(c[2] for c in got) == list(range(len(tgt)))
    want = project(41.15, -8.6, coords[src, 0], coords[src, 1], coords[tgt, 0], coords[tgt, 1])[3]
    assert np.allclose([c[3] for c in got], np.sort(want), rtol=1e-9, atol=1e-6)
    assert th.edge_index_query(coords, offsets, tgt, 41.15, -8.6, 0) == []


def test_query_is_not_exact_nearest():
    # The long diagonal's box holds the point (box distance 0) so it is reached first, although
    # the short edge's segment is far nearer.
    coords = np.array([[0.0, 0.0], [1.0, 1.0], [0.9, 0.12], [0.9, 0.13]])
    offsets = np.array([0, 1, 1, 2, 2], np.uint32)
    tgt = np.array([1, 3], np.uint32)
    (c,) = th.edge_index_query(coords, offsets, tgt, 0.9, 0.1, 1)
    assert c[:3] == (0, 1, 0)
    assert [x[:3] for x in th.edge_index_query(coords, offsets, tgt, 0.9, 0.1, 2)] == [(2, 3, 1), (0, 1, 0)]


def test_point_box_edges_are_found():
    coords = np.array([[41.0, -8.0], [41.0, -8.0]])
    offsets = np.array([0, 2, 2], np.uint32)
    tgt = np.array([0, 1], np.uint32)  # a self-loop and an edge between equal coordinates
    got = th.edge_index_query(coords, offsets, tgt, 41.01, -8.0, 4)
    assert [c[2] for c in got] == [0, 1] or [c[2] for c in got] == [1, 0]
    for c in got:
        assert c[3] == pytest.approx(hav(41.01, -8.0, 41.0, -8.0), rel=1e-12)
    assert th.edge_index_query(coords, offsets, tgt, 41.0, -8.0, 1)[0][3] == 0.0


# ---------------------------------------------------------------- snapping

def brute_snap(g, coords, plat, plon, limit):
    offsets, tgt, w = graph_arrays(g)
    src, _ = csr_edges(offsets, tgt)
    if len(src) == 0 or not (limit > 0):
        return None, None
    qlat, qlon, tt, m = project(plat, plon, coords[src, 0], coords[src, 1], coords[tgt, 0], coords[tgt, 1])
    i = int(np.argmin(m))
    if not m[i] < limit:
        return None, m
    return dict(edge=i, source=int(src[i]), target=int(tgt[i]), fraction=tt[i], projected=(qlat[i], qlon[i]),
                distance_m=m[i]), m


def first_arc_weight(g, u, v):
    offsets, tgt, w = graph_arrays(g)
    for i in range(offsets[u], offsets[u + 1]):
        if tgt[i] == v:
            return w[i]
    return 0.0


@pytest.mark.parametrize("seed", range(12))
def test_snap_matches_brute_force_on_small_graphs(seed):
    rng = np.random.default_rng(seed)
    g, coords = random_graph(rng, 8, int(rng.integers(1, 9)), directed=bool(seed % 2))  # at most 16 arcs
    for _ in range(20):
        plat, plon = rng.uniform(41.08, 41.22), rng.uniform(-8.72, -8.52)
        limit = float(rng.choice([50.0, 500.0, 3000.0, 1e9]))
        got = th.snapper_snap(g, plat, plon, limit)
        want, m = brute_snap(g, coords, plat, plon, limit)
        if want is None:
            # Not snapped only when nothing lies within the limit (allow for last-ulp differences).
            assert got["source"] == 0xFFFFFFFF and got["target"] == 0xFFFFFFFF
            assert got["distance_m"] == 0.0 and got["fraction"] == 0.0 and got["edge_weight"] == 0.0
            assert m is None or m.min() >= limit * (1 - 1e-12)
            continue
        assert got["distance_m"] == pytest.approx(want["distance_m"], rel=1e-9, abs=1e-6)
        # Near-equal distances (the two directions of one street) may pick either arc.
        near = np.flatnonzero(np.abs(m - want["distance_m"]) <= 1e-6 + 1e-9 * want["distance_m"])
        offsets, tgt, _ = graph_arrays(g)
        src, _ = csr_edges(offsets, tgt)
        assert (got["source"], got["target"]) in {(int(src[i]), int(tgt[i])) for i in near}
        i = next(i for i in near if (src[i], tgt[i]) == (got["source"], got["target"]))
        qlat, qlon, tt, _ = project(plat, plon, coords[src[i], 0], coords[src[i], 1], coords[tgt[i], 0],
                                    coords[tgt[i], 1])
        assert got["fraction"] == pytest.approx(tt, abs=1e-12)
        assert got["projected"] == pytest.approx((qlat, qlon), abs=1e-12)
        w = first_arc_weight(g, got["source"], got["target"])
        assert got["edge_weight"] == w
        assert got["weight_to_source"] == pytest.approx(got["fraction"] * w)
        assert got["weight_to_target"] == pytest.approx((1 - got["fraction"]) * w)
        assert got["at_node"] == (got["fraction"] < 0.01 or got["fraction"] > 0.99)


def test_snap_batch_on_larger_graph_is_consistent():
    rng = np.random.default_rng(3)
    g, coords = random_graph(rng, 500, 2000, directed=False)
    pts = np.column_stack([rng.uniform(41.1, 41.2, 200), rng.uniform(-8.7, -8.55, 200)])
    r = th.snapper_snap_batch(g, pts, 400.0)
    ok = r["source"] != 0xFFFFFFFF
    assert ok.any() and (~ok).any()
    s, d = r["source"][ok], r["target"][ok]
    _, _, tt, m = project(pts[ok, 0], pts[ok, 1], coords[s, 0], coords[s, 1], coords[d, 0], coords[d, 1])
    assert np.allclose(r["distance_m"][ok], m, rtol=1e-9, atol=1e-6)
    assert (r["distance_m"][ok] < 400.0).all()
    assert np.allclose(r["fraction"][ok], tt, atol=1e-12)
    assert (r["distance_m"][~ok] == 0).all()
    # The quality report agrees with the numbers it summarises.
    q = r["quality"]
    dist = np.sort(r["distance_m"][ok])
    assert (q["total"], q["succeeded"], q["failed"]) == (200, ok.sum(), (~ok).sum())
    assert q["exact_node"] == r["at_node"][ok].sum()
    assert q["p50_distance_m"] == dist[len(dist) // 2] and q["max_distance_m"] == dist[-1]


@pytest.mark.parametrize("n_points", [0, 1, 16, 17, 300])
def test_snap_batch_equals_single_snaps(n_points):
    rng = np.random.default_rng(n_points)
    g, _ = random_graph(rng, 60, 150)
    pts = np.column_stack([rng.uniform(41.1, 41.2, n_points), rng.uniform(-8.7, -8.55, n_points)])
    r = th.snapper_snap_batch(g, pts.reshape(-1, 2), 800.0)
    assert len(r["source"]) == n_points
    for i in range(n_points):
        one = th.snapper_snap(g, pts[i, 0], pts[i, 1], 800.0)
        assert (r["source"][i], r["target"][i]) == (one["source"], one["target"])
        assert r["distance_m"][i] == one["distance_m"] and r["fraction"][i] == one["fraction"]


@pytest.fixture
def line():
    r"""One directed arc 0 -> 1 along the meridian, weight 10, and a parallel arc of weight 4.

        0 (0,0) ==10 / 4==> 1 (1,0)
    """
    coords = np.array([[0.0, 0.0], [1.0, 0.0]])
    return t.Graph.from_coo(2, np.array([0, 0], np.uint32), np.array([1, 1], np.uint32), [10.0, 4.0], coords)


@pytest.mark.parametrize("lat,lon,fraction,at_node", [
    (0.0, 0.0, 0.0, True),      # on a node
    (1.0, 0.0, 1.0, True),
    (0.01, 0.0, 0.01, False),   # exactly 1 % along: not at the node
    (0.005, 0.0, 0.005, True),
    (0.25, 0.0, 0.25, False),
    (-0.5, 0.001, 0.0, True),   # beyond an end: clamped onto it
    (1.5, 0.0, 1.0, True),
])
def test_snap_fraction_and_at_node(line, lat, lon, fraction, at_node):
    r = th.snapper_snap(line, lat, lon, 1e9)
    assert (r["source"], r["target"]) == (0, 1)
    assert r["fraction"] == fraction and r["at_node"] is at_node
    assert r["edge_weight"] == 10.0  # the first arc in CSR order, not the parallel one
    assert r["weight_to_source"] == pytest.approx(fraction * 10.0)
    assert r["weight_to_target"] == pytest.approx((1 - fraction) * 10.0)
    qlat, qlon, _, m = project(lat, lon, 0.0, 0.0, 1.0, 0.0)
    assert r["distance_m"] == pytest.approx(m, rel=1e-12, abs=1e-9)


def test_snap_limits(line):
    assert th.snapper_snap(line, 0.25, 0.0, 0.0)["source"] == 0xFFFFFFFF  # limit 0, point on the edge
    assert th.snapper_snap(line, 0.25, 0.0, -1.0)["source"] == 0xFFFFFFFF
    assert th.snapper_snap(line, 0.25, 0.0, float("nan"))["source"] == 0xFFFFFFFF
    d = th.snapper_snap(line, 0.5, 0.01, 1e9)["distance_m"]
    assert th.snapper_snap(line, 0.5, 0.01, d)["source"] == 0xFFFFFFFF  # exactly at the limit
    r = th.snapper_snap(line, 0.5, 0.01, math.nextafter(d, math.inf))
    assert r["source"] == 0 and r["distance_m"] == d
    empty = {"source": 0xFFFFFFFF, "target": 0xFFFFFFFF, "fraction": 0.0, "projected": (0.0, 0.0),
             "weight_to_source": 0.0, "weight_to_target": 0.0, "distance_m": 0.0, "at_node": False,
             "edge_weight": 0.0}
    assert th.snapper_snap(line, 30.0, 0.0, 1000.0) == empty


def test_snapper_needs_coordinates(triangle):
    with pytest.raises(RuntimeError) as e:
        th.snapper_snap(triangle, 0.0, 0.0, 10.0)
    assert str(e.value) == "Snapper requires a graph with coordinates"
    no_edges = t.Graph.from_coo(3, np.array([], np.uint32), np.array([], np.uint32), [], np.zeros((3, 2)))
    r = th.snapper_snap_batch(no_edges, np.zeros((20, 2)), 1e9)
    assert (r["source"] == 0xFFFFFFFF).all()


# ---------------------------------------------------------------- snap quality

ZERO_REPORT = dict(total=0, succeeded=0, failed=0, exact_node=0, warned=0, p50_distance_m=0.0, p90_distance_m=0.0,
                   p95_distance_m=0.0, p99_distance_m=0.0, max_distance_m=0.0)
BAD = 0xFFFFFFFF


def report(**kw):
    return {**ZERO_REPORT, **kw}


def dists(*ds):
    return [(1, float(d), False) for d in ds]


@pytest.mark.parametrize("items,warn,want", [
    ([], 200.0, ZERO_REPORT),
    ([(BAD, 0.0, False)] * 3, 200.0, report(total=3, failed=3)),
    (dists(7.5), 200.0, report(total=1, succeeded=1, p50_distance_m=7.5, p90_distance_m=7.5, p95_distance_m=7.5,
                               p99_distance_m=7.5, max_distance_m=7.5)),
    (dists(*range(10, 0, -1)), 200.0, report(total=10, succeeded=10, p50_distance_m=6, p90_distance_m=10,
                                              p95_distance_m=10, p99_distance_m=10, max_distance_m=10)),
    (dists(4, 2, 3, 1), 200.0, report(total=4, succeeded=4, p50_distance_m=3, p90_distance_m=4, p95_distance_m=4,
                                      p99_distance_m=4, max_distance_m=4)),
    (dists(*range(1, 101)), 200.0, report(total=100, succeeded=100, p50_distance_m=51, p90_distance_m=91,
                                          p95_distance_m=96, p99_distance_m=100, max_distance_m=100)),
    (dists(200.0, math.nextafter(200.0, 300)) + [(BAD, 900.0, True), (2, 0.0, True)], 200.0,
     report(total=4, succeeded=3, failed=1, exact_node=1, warned=1, p50_distance_m=200.0,
            p90_distance_m=math.nextafter(200.0, 300), p95_distance_m=math.nextafter(200.0, 300),
            p99_distance_m=math.nextafter(200.0, 300), max_distance_m=math.nextafter(200.0, 300))),
])
def test_snap_quality_table(items, warn, want):
    assert th.snap_quality_of(items, warn) == want


def test_snap_quality_from_python():
    r = t.snap_quality([])
    assert {k: getattr(r, k) for k in ZERO_REPORT} == ZERO_REPORT
    assert isinstance(r.total, int) and isinstance(r.p50_distance_m, float)
    assert t.snap_quality(results=(), warn_threshold_m=5).total == 0
    with pytest.raises(TypeError):
        t.snap_quality([None])
    with pytest.raises(TypeError):
        t.snap_quality("")
    assert "tarvik::SnapResult" in t.snap_quality.__doc__
    assert "Generate snap quality report from batch results" in t.snap_quality.__doc__
    assert "warn_threshold_m: float = 200.0" in t.snap_quality.__doc__
    with pytest.raises(TypeError, match="No constructor defined!$"):
        t.SnapQualityReport()
    with pytest.raises(AttributeError):
        r.total = 3
    props = [k for k, v in vars(t.SnapQualityReport).items() if isinstance(v, property)]
    assert props == list(ZERO_REPORT)
