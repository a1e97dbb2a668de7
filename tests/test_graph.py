"""The Python Graph class, Coord and Polygon, and the graph constructors behind them."""
import numpy as np
import pytest
import scipy.sparse as sp

import _tarvik as t
import _tarvik_testing as hook


# ---------------------------------------------------------------- Coord and Polygon

def test_coord_construction():
    c = t.Coord()
    assert (c.lat, c.lon) == (0.0, 0.0)
    c = t.Coord(1, 2.5)  # ints are accepted through conversion
    assert (c.lat, c.lon) == (1.0, 2.5)
    c.lat = -3.25
    assert c.lat == -3.25
    with pytest.raises(TypeError):
        t.Coord(lat=1.0, lon=2.0)  # positional only
    with pytest.raises(TypeError):
        t.Coord(1.0)


def test_polygon_vertices_are_independent_copies():
    p = t.Polygon()
    assert p.vertices == []
    p.vertices = (t.Coord(0, 0), t.Coord(0, 1), t.Coord(1, 1))  # any sequence of Coord
    got = p.vertices
    assert [(c.lat, c.lon) for c in got] == [(0, 0), (0, 1), (1, 1)]
    got[0].lat = 99.0
    assert p.vertices[0].lat == 0.0  # changing the returned element does not change the ring
    p.vertices = [t.Coord(5, 5)]
    assert got[1].lon == 1.0  # old copies stay valid after the ring is replaced
    assert p.vertices is not p.vertices
    with pytest.raises(TypeError):
        p.vertices = "abc"
    assert "tarvik::Coord" in t.Polygon.vertices.fget.__doc__


# ---------------------------------------------------------------- Graph constructor

def test_csr_constructor_and_accessors(triangle):
    g = triangle
    assert repr(g) == "Graph(nodes=3, edges=3)"
    assert (g.node_count, g.edge_count, g.has_coordinates) == (3, 3, False)
    s, d, w = g.to_coo()
    assert s.dtype == np.uint32 and d.dtype == np.uint32 and w.dtype == np.float64
    assert s.tolist() == [0, 0, 1] and d.tolist() == [1, 2, 0] and w.tolist() == [1.0, 2.5, 4.0]
    assert t.outgoing_edges(g, 0) == [(1, 1.0), (2, 2.5)]
    assert t.outgoing_edges(graph=g, node=2) == []
    assert g.node_coordinates().shape == (0, 2)
    assert g.node_coordinates().dtype == np.float64


def test_empty_graph():
    g = t.Graph([0], [], [])
    assert repr(g) == "Graph(nodes=0, edges=0)"
    assert [a.size for a in g.to_coo()] == [0, 0, 0]


def test_constructor_casts_and_reads_strided_arrays():
    offsets = np.array([0, 99, 1, 99, 2, 99], dtype=np.int64)[::2]  # strided, other dtype
    g = t.Graph(offsets, [1.9, 0.2], np.array([3, 4], dtype=np.int32))
    s, d, w = g.to_coo()
    assert d.tolist() == [1, 0] and w.tolist() == [3.0, 4.0]


@pytest.mark.parametrize("offsets, targets, weights, exc, msg", [
    ([0, 1], [1], [1.0, 2.0], RuntimeError, "targets and weights must have same length"),
    ([], [], [], ValueError, "Graph:"),
    ([1, 1], [], [], ValueError, "Graph:"),
    ([0, 2, 1], [0], [1.0], ValueError, "Graph:"),
    ([0, 1], [5], [1.0], ValueError, "Graph:"),
    ([0, 1, 1], [0, 1], [1.0, 1.0], ValueError, "Graph:"),
])
def test_constructor_rejects_broken_csr(offsets, targets, weights, exc, msg):
    with pytest.raises(exc) as e:
        t.Graph(offsets, targets, weights)
    assert str(e.value).startswith(msg)


def test_constructor_rejects_two_dimensional_arrays():
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 2; expected 1$"):
        t.Graph(np.zeros((2, 2), dtype=np.uint32), [], [])


def test_outgoing_edges_checks_the_node(triangle):
    with pytest.raises(IndexError, match="^outgoing_edges:"):
        t.outgoing_edges(triangle, 3)
    with pytest.raises(TypeError):
        t.outgoing_edges(None, 0)
    with pytest.raises(TypeError):
        t.outgoing_edges(triangle, -1)


# ---------------------------------------------------------------- from_edges

def test_from_edges_groups_by_source_keeping_input_order():
    g = t.Graph.from_edges(3, [(2, 0, 1.0), (0, 2, 5.0), (2, 1, 3.0), [0, 1, 2.0, "extra"]])
    s, d, w = g.to_coo()
    assert s.tolist() == [0, 0, 2, 2]
    assert d.tolist() == [2, 1, 0, 1]
    assert w.tolist() == [5.0, 2.0, 1.0, 3.0]


@pytest.mark.parametrize("edges, exc", [
    ([(0, 1)], IndexError),
    ([(0, 2, 1.0)], ValueError),
    ([(0, "x", 1.0)], RuntimeError),
    (((0, 1, 1.0),), TypeError),  # a tuple is not a list
])
def test_from_edges_errors(edges, exc):
    with pytest.raises(exc):
        t.Graph.from_edges(2, edges)


class Meddler:
    """An id (by __index__) or a weight (by __float__) whose conversion changes the list being read,
    once: `change` empties it, or grows it far enough that its item array moves."""

    def __init__(self, value, edges, change):
        self.value, self.edges, self.change = value, edges, change

    def meddle(self):
        if self.edges is not None:
            edges, self.edges = self.edges, None
            self.change(edges)

    def __index__(self):
        self.meddle()
        return self.value

    def __float__(self):
        self.meddle()
        return float(self.value)


@pytest.mark.parametrize("change", [list.clear, lambda edges: edges.extend([(0, 0, 0.0)] * 10_000)],
                         ids=["clear", "grow"])
@pytest.mark.parametrize("field", [0, 1, 2], ids=["source", "target", "weight"])
def test_from_edges_reads_the_list_as_it_was_when_called(field, change):
    """Each element is read once, from the list as the call found it, however a conversion changes
    the list meanwhile (it used to walk the list's freed item array)."""
    plain = [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 3.0), (3, 4, 4.0), (4, 0, 5.0)]
    edges = [list(e) for e in plain]
    edges[1][field] = Meddler(plain[1][field], edges, change)
    g = t.Graph.from_edges(5, edges)
    assert [a.tolist() for a in g.to_coo()] == [a.tolist() for a in t.Graph.from_edges(5, plain).to_coo()]


def test_edge_list_constructor_stable_for_large_lists_and_drops_labels():
    rng = np.random.default_rng(3)
    es = [(int(a), int(b), float(i)) for i, (a, b) in enumerate(rng.integers(0, 20, size=(500, 2)))]
    offsets, targets, weights, labels_empty = hook.edge_list_graph(20, es)
    assert labels_empty
    expected = sorted(es, key=lambda e: e[0])  # Python's sort is stable
    assert targets == [e[1] for e in expected] and weights == [e[2] for e in expected]
    assert offsets == np.concatenate([[0], np.cumsum(np.bincount([e[0] for e in es], minlength=20))]).tolist()


# ---------------------------------------------------------------- from_coo / to_coo

def test_from_coo_keeps_input_order_within_a_node():
    g = t.Graph.from_coo(3, [2, 0, 2], [0, 1, 1], [1.0, 2.0, 3.0])
    s, d, w = g.to_coo()
    assert s.tolist() == [0, 2, 2] and d.tolist() == [1, 0, 1] and w.tolist() == [2.0, 1.0, 3.0]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_from_coo_matches_scipy_and_round_trips(seed):
    rng = np.random.default_rng(seed)
    n, m = 50, 400
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    w = rng.random(m)
    coords = rng.random((n, 2)) * 90
    g = t.Graph.from_coo(n, src, dst, w, coords)
    s, d, ww = g.to_coo()
    # Same multiset of arcs as scipy's CSR (which sums duplicates); within a row the input order holds.
    ref = sp.coo_matrix((w, (src, dst)), shape=(n, n)).tocsr()
    ours = sp.coo_matrix((ww, (s, d)), shape=(n, n)).tocsr()
    assert abs(ref - ours).max() < 1e-12
    assert np.array_equal(np.bincount(s, minlength=n), np.bincount(src, minlength=n))
    order = np.argsort(src, kind="stable")
    assert np.array_equal(s, src[order]) and np.array_equal(d, dst[order]) and np.array_equal(ww, w[order])
    assert g.has_coordinates and np.array_equal(g.node_coordinates(), coords)
    again = t.Graph.from_coo(g.node_count, *g.to_coo(), g.node_coordinates())
    for a, b in zip(again.to_coo(), g.to_coo()):
        assert np.array_equal(a, b)
    assert np.array_equal(again.node_coordinates(), coords)


@pytest.mark.parametrize("args, exc, msg", [
    ((2, [0, 1], [1], [1.0, 2.0]), RuntimeError, "sources, targets, weights must have equal length"),
    ((2, [2], [0], [1.0]), RuntimeError, "source id >= num_nodes"),
    ((2, [0], [7], [1.0]), RuntimeError, "target id 7"),
    ((4294967295, [], [], []), ValueError, "from_coo:"),
    ((2, [0], [1], [1.0], np.zeros((0, 2))), RuntimeError, "coords must have shape (num_nodes, 2)"),
    ((2, [0], [1], [1.0], np.zeros((2, 3))), RuntimeError, "coords must have shape (num_nodes, 2)"),
    ((2, [0], [1], [1.0], np.zeros(4)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
])
def test_from_coo_errors(args, exc, msg):
    with pytest.raises(exc) as e:
        t.Graph.from_coo(*args)
    assert str(e.value).startswith(msg)


def test_arrays_are_copies(triangle):
    a = triangle.to_coo()
    a[2][0] = 100.0
    assert triangle.to_coo()[2][0] == 1.0
    offsets = np.array([0, 1, 1], dtype=np.uint32)
    targets = np.array([1], dtype=np.uint32)
    g = t.Graph(offsets, targets, np.array([2.0]))
    targets[0] = 0
    assert g.to_coo()[1].tolist() == [1]


def test_graph_signature_texts():
    assert "numpy.ndarray[numpy.uint32]" in t.Graph.__init__.__doc__
    assert "Create graph from CSR arrays (offsets, targets, weights)" in t.Graph.__init__.__doc__
    assert "coords: object = None" in t.Graph.from_coo.__doc__


# ---------------------------------------------------------------- geometry primitives

def ref_haversine(a, b):
    import math
    k = 0.017453292519943295
    s_lat = math.sin((b[0] - a[0]) * k * 0.5)
    s_lon = math.sin((b[1] - a[1]) * k * 0.5)
    h = math.cos(a[0] * k) * math.cos(b[0] * k) * s_lon * s_lon + s_lat * s_lat
    return 12742000 * math.atan2(math.sqrt(h), math.sqrt(1 - h))


def test_haversine():
    import math
    assert hook.haversine_meters(10, 20, 10, 20) == 0.0
    assert hook.haversine_meters(0, 0, 1, 0) == 12742000 * math.atan2(math.sin(math.pi / 360), math.cos(math.pi / 360))
    for a, b in [((41.1, -8.6), (41.2, -8.7)), ((-33.9, 151.2), (51.5, -0.1))]:
        assert hook.haversine_meters(*a, *b) == ref_haversine(a, b)


def test_haversine_of_antipodes_is_half_the_circumference():
    # Coordinates on a 2^-32 degree grid, so that negating the latitude and moving the longitude by
    # 180 degrees is exact: every pair is exactly antipodal, and rounding may carry h past 1.
    import math
    rng = np.random.default_rng(7)
    half = math.pi * 6371000.0
    lat = rng.integers(-90 << 32, 90 << 32, 2000, endpoint=True) / 2.0**32
    lon = rng.integers(-180 << 32, 180 << 32, 2000, endpoint=True) / 2.0**32
    for a, b in zip(lat.tolist(), lon.tolist()):
        d = hook.haversine_meters(a, b, -a, b - 180.0 if b >= 0 else b + 180.0)
        assert math.isfinite(d) and abs(d - half) < 1.0, (a, b, d)


SQUARE = [(0, 0), (0, 1), (1, 1), (1, 0)]


@pytest.mark.parametrize("ring", [SQUARE, SQUARE[::-1], SQUARE + [SQUARE[0]]])
@pytest.mark.parametrize("point, inside", [
    ((0.5, 0.5), True),
    ((0.0, 0.5), True), ((0.5, 0.0), True), ((0.0, 0.0), True),     # south / west sides and SW corner
    ((1.0, 0.5), False), ((0.5, 1.0), False),                      # north / east sides
    ((1.0, 1.0), False), ((0.0, 1.0), False), ((1.0, 0.0), False),  # other corners
    ((5.0, 0.5), False), ((0.5, -3.0), False),
])
def test_point_in_polygon_half_open(ring, point, inside):
    assert hook.point_in_polygon(*point, ring) is inside


@pytest.mark.parametrize("ring", [[], [(0, 0)], [(0, 0), (1, 1)], [(0, 0), (0, 1), (0, 0)]])
def test_degenerate_rings_contain_nothing(ring):
    assert hook.point_in_polygon(0.2, 0.1, ring) is False


def test_project_to_segment():
    (lat, lon), frac, dist = hook.project_to_segment((0.5, 0.5), (0.0, 0.0), (0.0, 1.0))
    assert frac == pytest.approx(0.5) and (lat, lon) == pytest.approx((0.0, 0.5))
    assert dist == pytest.approx(ref_haversine((0.5, 0.5), (0.0, 0.5)))
    # Beyond either end: clamped exactly.
    assert hook.project_to_segment((0.0, -2.0), (0.0, 0.0), (0.0, 1.0))[1] == 0.0
    assert hook.project_to_segment((0.0, 7.0), (0.0, 0.0), (0.0, 1.0))[1] == 1.0
    # Degenerate segment: t = 0 and the distance to a.
    (plat, plon), frac, dist = hook.project_to_segment((1.0, 1.0), (2.0, 3.0), (2.0, 3.0))
    assert (plat, plon, frac) == (2.0, 3.0, 0.0)
    assert dist == ref_haversine((1.0, 1.0), (2.0, 3.0))
