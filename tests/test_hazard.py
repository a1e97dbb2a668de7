"""Hazard probabilities and edges in a polygon against a brute-force even-odd point-in-polygon."""
import math
import random

import numpy as np
import pytest

import _tarvik as t


def pip(lat, lon, ring):
    """Even-odd rule, latitude as y, ray towards growing longitude."""
    if len(ring) >= 2 and ring[-1] == ring[0]:
        ring = ring[:-1]
    if len(ring) < 3:
        return False
    inside = False
    for i in range(len(ring)):
        (ya, xa), (yb, xb) = ring[i - 1], ring[i]
        if (yb > lat) != (ya > lat) and lon < xa + (lat - ya) * (xb - xa) / (yb - ya):
            inside = not inside
    return inside


def poly(*pts):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in pts]
    return p


def graph_with_coords(n, edges, coords):
    s = np.array([e[0] for e in edges], dtype=np.uint32)
    d = np.array([e[1] for e in edges], dtype=np.uint32)
    w = np.ones(len(edges))
    return t.Graph.from_coo(n, s, d, w, np.array(coords, dtype=float))


@pytest.fixture
def strip():
    r"""Five nodes on the equator, lon 0..4, two-way edges 0-1-2-3-4, plus a parallel 1->2.

        0 <-> 1 <-> 2 <-> 3 <-> 4       zone A covers lon [-0.5, 2.5], zone B lon [1.5, 4.5]
                ==>                       (overlap holds node 2 only)
    """
    edges = []
    for u in range(4):
        edges += [(u, u + 1), (u + 1, u)]
    edges.append((1, 2))
    return graph_with_coords(5, edges, [(0.0, float(x)) for x in range(5)])


def box(lon0, lon1, lat0=-1.0, lat1=1.0):
    return poly((lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0))


def by_pair(g, values):
    s, d, _ = g.to_coo()
    return {(int(a), int(b), i): v for i, (a, b, v) in enumerate(zip(s, d, values))}


def test_overlapping_zones_max_wins_in_any_order(strip):
    a, b = box(-0.5, 2.5), box(1.5, 4.5)
    big = box(0.5, 3.5)
    for zones in ([(a, 0.3), (big, 0.7)], [(big, 0.7), (a, 0.3)]):
        p = t.hazard_edge_probabilities(strip, zones, 0.05)
        s, d, _ = strip.to_coo()
        for si, di, v in zip(s, d, p):
            lo, hi = sorted((si, di))
            exp = 0.7 if lo >= 1 and hi <= 3 else (0.3 if hi <= 2 else 0.05)
            assert v == exp, (si, di)
    # One end in zone A, the other only in zone B: baseline.
    p = t.hazard_edge_probabilities(strip, [(box(-0.5, 1.5), 0.3), (box(1.5, 4.5), 0.6)], 0.0)
    for (u, v, _), val in by_pair(strip, p).items():
        if {u, v} == {1, 2}:
            assert val == 0.0


@pytest.mark.parametrize("zones,baseline,expected", [
    ([], 0.0, 0.0),
    ([], 0.25, 0.25),
    ([(box(-1, 5), 0.1)], 0.2, 0.2),               # not above the baseline: no change
    ([(box(-1, 5), float("nan"))], 0.2, 0.2),        # NaN never raises
    ([(t.Polygon(), 0.9)], 0.0, 0.0),               # empty zone skipped
    ([(poly((-1, -1), (1, 5)), 0.9)], 0.0, 0.0),     # two vertices contain nothing
    ([(box(-1, 5), 1.7)], 0.0, 1.7),                # no clamping
])
def test_uniform_cases(strip, zones, baseline, expected):
    p = t.hazard_edge_probabilities(strip, zones, baseline)
    assert isinstance(p, np.ndarray) and p.dtype == np.float64 and p.shape == (strip.edge_count,)
    assert p.tolist() == [expected] * strip.edge_count


def test_nan_baseline_is_never_raised(strip):
    p = t.hazard_edge_probabilities(strip, [(box(-1, 5), 0.9)], float("nan"))
    assert all(math.isnan(x) for x in p)


def test_graph_without_coordinates():
    g = t.make_grid_graph(3, 3)
    assert t.hazard_edge_probabilities(g, [(box(-10, 10, -10, 10), 0.5)], 0.1).tolist() == [0.1] * g.edge_count
    assert t.edges_in_polygon(g, box(-10, 10, -10, 10)) == []
    empty = t.Graph([0], [], [])
    assert t.hazard_edge_probabilities(empty, [(box(0, 1), 0.5)]).shape == (0,)
    assert t.edges_in_polygon(empty, box(0, 1)) == []


@pytest.mark.parametrize("seed", range(4))
def test_random_zones_match_brute_force(seed):
    rnd = random.Random(seed)
    n = 60
    coords = [(rnd.uniform(0, 10), rnd.uniform(0, 10)) for _ in range(n)]
    edges = [(rnd.randrange(n), rnd.randrange(n)) for _ in range(300)]
    edges.sort(key=lambda e: e[0])
    g = graph_with_coords(n, edges, coords)
    zones = []
    for _ in range(5):
        cx, cy = rnd.uniform(2, 8), rnd.uniform(2, 8)
        k = rnd.randint(3, 8)
        ring = [(cx + rnd.uniform(1, 4) * math.cos(2 * math.pi * i / k + rnd.uniform(0, 0.5)),
                 cy + rnd.uniform(1, 4) * math.sin(2 * math.pi * i / k + rnd.uniform(0, 0.5))) for i in range(k)]
        zones.append((ring, rnd.choice([0.1, 0.4, 0.8, 0.4])))
    baseline = 0.2
    got = t.hazard_edge_probabilities(g, [(poly(*r), p) for r, p in zones], baseline)
    s, d, _ = g.to_coo()
    for i, (u, v) in enumerate(zip(s, d)):
        exp = baseline
        for ring, p in zones:
            if pip(*coords[u], ring) and pip(*coords[v], ring):
                exp = max(exp, p)
        assert got[i] == exp
    # edges_in_polygon on each zone: the CSR-ordered edges with both ends inside.
    for ring, _ in zones:
        inside = [pip(*c, ring) for c in coords]
        assert t.edges_in_polygon(g, poly(*ring)) == [(int(u), int(v)) for u, v in zip(s, d) if inside[u] and inside[v]]


def test_edges_in_polygon_pairs(strip):
    got = t.edges_in_polygon(strip, box(0.5, 2.5))
    assert got == [(1, 2), (1, 2), (2, 1)]  # two-way road both ways; parallel edge repeated
    loops = graph_with_coords(2, [(0, 0), (0, 1)], [(0.0, 0.0), (5.0, 5.0)])
    assert t.edges_in_polygon(loops, box(-1, 1)) == [(0, 0)]
    # A closing vertex equal to the first changes nothing.
    closed = poly((-1, 0.5), (-1, 2.5), (1, 2.5), (1, 0.5), (-1, 0.5))
    assert t.edges_in_polygon(strip, closed) == got
    assert t.edges_in_polygon(graph=strip, polygon=closed) == got


def test_edges_in_polygon_two_overloads_in_doc():
    doc = t.edges_in_polygon.__doc__
    assert "Overloaded function." in doc
    first = doc.index("Find graph edges within a polygon (for hazard footprint conversion)")
    second = doc.index("Find all graph edges whose both endpoints fall within a polygon")
    assert first < second
    assert t.hazard_edge_probabilities.__doc__.endswith(
        "Per-edge failure probability (CSR order) from (polygon, prob) zones; both endpoints inside, max wins, "
        "bbox-prefiltered.\n")


@pytest.mark.parametrize("zones", [
    [(box(0, 1),)],
    [(box(0, 1), 0.5, 1.0)],
    [(0.5, box(0, 1))],
    "ab",
    [("poly", 0.5)],
])
def test_bad_zone_items_match_no_overload(strip, zones):
    with pytest.raises(TypeError):
        t.hazard_edge_probabilities(strip, zones)
    with pytest.raises(TypeError):
        t.edges_in_polygon(strip, None)


def test_zone_sequences_of_any_kind(strip):
    z = (box(-1, 5), 0.5)
    assert t.hazard_edge_probabilities(strip, (z,)).tolist() == t.hazard_edge_probabilities(strip, [list(z)]).tolist()
