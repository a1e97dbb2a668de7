"""Alternative routes by the via-node method: hand-made hierarchies for the contraction-order rules,
a pure-Python replay of the method over the hierarchy's arrays, and networkx checks of every route."""
import heapq
import math
import random

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
from test_ch_file import write_tach
from test_fragility import two_way
from shared_data import data_path, need

INF = math.inf
INVALID = 0xFFFFFFFF


def contract(n, arcs, order):
    """Hierarchy arrays for a given contraction order: every path u -> x -> v over a contracted x
    becomes a shortcut unless an arc u -> v is not longer (no witness search: only more arcs)."""
    level = [0] * n
    for i, v in enumerate(order):
        level[v] = i
    best = {}
    for u, v, w in arcs:
        if u != v and w < best.get((u, v), (INF,))[0]:
            best[(u, v)] = (w, INVALID)
    for x in order:
        ins = [(u, w) for (u, y), (w, _) in best.items() if y == x and level[u] > level[x]]
        outs = [(v, w) for (y, v), (w, _) in best.items() if y == x and level[v] > level[x]]
        for u, w1 in ins:
            for v, w2 in outs:
                if u != v and w1 + w2 < best.get((u, v), (INF,))[0]:
                    best[(u, v)] = (w1 + w2, x)
    a = {"num_nodes": n, "level": level, "order": list(order), "arc_middle": {}}
    sides = {"up": [[] for _ in range(n)], "down": [[] for _ in range(n)]}
    for (u, v), (w, mid) in sorted(best.items()):
        a["arc_middle"][(u << 32) | v] = mid
        if level[u] < level[v]:
            sides["up"][u].append((v, w, mid))
        else:
            sides["down"][v].append((u, w, mid))
    for side, lists in sides.items():
        a[side + "_offsets"] = [0]
        for name in ("targets", "weights", "middle"):
            a[f"{side}_{name}"] = []
        for lst in lists:
            for head, w, mid in lst:
                a[side + "_targets"].append(head)
                a[side + "_weights"].append(w)
                a[side + "_middle"].append(mid)
            a[side + "_offsets"].append(len(a[side + "_targets"]))
    return a


def load_hierarchy(tmp_path, a):
    p = tmp_path / "h.tach"
    p.write_bytes(write_tach(a))
    return t.CH.load(str(p))


def cfg(stretch=1.25, sharing=0.8, most=3):
    c = t.ViaPathConfig()
    c.max_stretch, c.max_sharing, c.max_alternatives = stretch, sharing, most
    return c


def routes(rs):
    return [(r.path, r.distance, r.stretch, r.sharing) for r in rs]


#   0 --1--> 1 --1--> 3      shortest 0, 1, 3 (2.0)
#   0 -1.1-> 2 -1.1-> 3      the alternative 0, 2, 3 (2.2)
DIAMOND = [(0, 1, 1.0), (1, 3, 1.0), (0, 2, 1.1), (2, 3, 1.1)]


@pytest.mark.parametrize("order,config,expected", [
    # Node 2 contracted after 0 and 3: both upward searches meet in it with sum 2.2.
    ([1, 0, 3, 2], cfg(), [([0, 2, 3], 2.2, 1.1, 0.0)]),
    ([1, 3, 0, 2], cfg(), [([0, 2, 3], 2.2, 1.1, 0.0)]),
    # Contracted before node 0 or node 3, one search never reaches it.
    ([2, 1, 0, 3], cfg(), []),
    ([1, 2, 3, 0], cfg(), []),
    # A sum equal to the bound is a candidate and a stretch equal to the limit is accepted ...
    ([1, 0, 3, 2], cfg(stretch=1.1), [([0, 2, 3], 2.2, 1.1, 0.0)]),
    ([1, 0, 3, 2], cfg(stretch=1.09), []),
    # ... while a sharing equal to the limit is rejected.
    ([1, 0, 3, 2], cfg(sharing=0.0), []),
    ([1, 0, 3, 2], cfg(most=0), []),
])
def test_contraction_order_decides_the_via_nodes(tmp_path, order, config, expected):
    ch = load_hierarchy(tmp_path, contract(4, DIAMOND, order))
    got = t.find_alternative_routes(ch, 0, 3, config)
    assert routes(got) == expected
    if expected:
        assert repr(got[0]) == "AlternateRouteResult(distance=2.200000, stretch=1.100000, sharing=0.000000)"


def test_dead_end_spur_route_is_accepted_with_its_repeated_nodes(tmp_path):
    #   0 -> 1 -> 2 shortest (unit); 1 <-> 4 a dead-end spur (0.05 each way); contracted last, 4
    #   is reached by both searches and its route runs out along the spur and back.
    arcs = [(0, 1, 1.0), (1, 2, 1.0), (1, 4, 0.05), (4, 1, 0.05)]
    ch = load_hierarchy(tmp_path, contract(5, arcs, [3, 1, 0, 2, 4]))
    got = t.find_alternative_routes(ch, 0, 2, cfg(sharing=1.0))
    assert [r.path for r in got] == [[0, 1, 4, 1, 2]]
    assert got[0].sharing == pytest.approx(0.5) and got[0].distance == pytest.approx(2.1)


def test_equal_routes_from_two_via_nodes_count_once(tmp_path):
    #   0 <-> 1 <-> 4 shortest (2); 0 <-> 2 <-> 3 <-> 4 an alternative through two nodes (2.4);
    #   both searches reach 2 (sum 2.4) and 3 (sum 3.6), and both give the same route.
    arcs = two_way([(0, 1, 1.0), (1, 4, 1.0), (0, 2, 0.8), (2, 3, 0.8), (3, 4, 0.8)])
    ch = load_hierarchy(tmp_path, contract(5, arcs, [1, 0, 4, 3, 2]))
    got = t.find_alternative_routes(ch, 0, 4, cfg(stretch=1.8, most=2))
    assert routes(got) == [([0, 2, 3, 4], pytest.approx(2.4), pytest.approx(1.2), 0.0)]


# ---------------------------------------------------------------- replay over hierarchy arrays

def upward(offsets, heads, weights, root, n):
    dist = [INF] * n
    dist[root] = 0.0
    heap = [(0.0, root)]
    while heap:
        k, x = heapq.heappop(heap)
        if k > dist[x]:
            continue
        for i in range(offsets[x], offsets[x + 1]):
            y, nd = heads[i], k + weights[i]
            if dist[y] > nd:
                dist[y] = nd
                heapq.heappush(heap, (nd, y))
    return dist


def replay(ch, s, dst, c):
    """The via-node method step by step in Python; routes between nodes come from CHQuery."""
    if s == dst:
        return []
    q = t.CHQuery(ch)
    short = q.route(s, dst)
    if short.distance == INF:
        return []
    a = th.ch_arrays(ch)
    n = a["num_nodes"]
    fwd = upward(a["up_offsets"], a["up_targets"], a["up_weights"], s, n)
    bwd = upward(a["down_offsets"], a["down_targets"], a["down_weights"], dst, n)
    on_route, route_arcs = set(short.path), set(zip(short.path, short.path[1:]))
    cands = sorted((fwd[v] + bwd[v], v) for v in range(n)
                   if fwd[v] < INF and bwd[v] < INF and fwd[v] + bwd[v] <= short.distance * c.max_stretch
                   and v not in on_route)
    out = []
    for _, v in cands:
        if len(out) >= c.max_alternatives:
            break
        r1, r2 = q.route(s, v), q.route(v, dst)
        if r1.distance == INF or r2.distance == INF:
            continue
        path, d = r1.path + r2.path[1:], r1.distance + r2.distance
        stretch = d / short.distance
        shared = sum((x, y) in route_arcs for x, y in zip(path, path[1:])) / (max(len(path), 2) - 1)
        if stretch > c.max_stretch or not shared < c.max_sharing or any(p == path for p, *_ in out):
            continue
        out.append((path, d, stretch, shared))
    return out


def nx_check(n, arcs, s, dst, got, c):
    """Each route is a walk of graph arcs of its length; stretch and sharing as recomputed here."""
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(arcs)
    light = {}
    for u, v, w in arcs:
        light[(u, v)] = min(w, light.get((u, v), INF))
    shortest = nx.dijkstra_path_length(g, s, dst)
    assert len(got) <= c.max_alternatives and len({tuple(r.path) for r in got}) == len(got)
    for r in got:
        assert (r.path[0], r.path[-1]) == (s, dst)
        assert sum(light[e] for e in zip(r.path, r.path[1:])) == pytest.approx(r.distance, abs=1e-9)
        assert r.stretch == pytest.approx(r.distance / shortest) and r.stretch <= c.max_stretch
        assert 0.0 <= r.sharing < c.max_sharing


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("config", [cfg(), cfg(stretch=1.6, sharing=0.9, most=6), cfg(stretch=2.0, sharing=0.5, most=2)])
def test_replay_and_networkx(seed, config):
    rng = random.Random(seed)
    n = 40
    # Integer weights: sums are exact, so the replay meets the same ties and bounds.
    pairs = [(rng.randrange(n), rng.randrange(n), float(rng.randint(1, 9))) for _ in range(90)]
    arcs = two_way(pairs) if seed % 2 == 0 else pairs + two_way(pairs[:30])
    ch = t.build_ch(t.Graph.from_edges(n, arcs))
    found = 0
    for _ in range(10):
        s, dst = rng.randrange(n), rng.randrange(n)
        got = t.find_alternative_routes(ch, s, dst, config)
        assert routes(got) == replay(ch, s, dst, config)
        if got:
            nx_check(n, arcs, s, dst, got, config)
        found += len(got)
    assert found > 0


def test_no_route_same_node_and_ids():
    #   0 <-> 1 <-> 2, and 3 isolated
    g = t.Graph.from_edges(4, two_way([(0, 1, 1.0), (1, 2, 1.0)]))
    ch = t.build_ch(g)
    assert t.find_alternative_routes(ch, 0, 3) == []
    assert t.find_alternative_routes(ch, 1, 1) == []
    # Every node lies on the shortest route: no candidate.
    assert t.find_alternative_routes(ch, 0, 2) == []
    # Equal ends outside the hierarchy too, with the message of distinct ones.
    for s, dst in [(0, 4), (4, 0), (4, 4)]:
        with pytest.raises(IndexError, match=r"^CHQuery\.route: node id 4 out of range \(hierarchy has 4 nodes\)$"):
            t.find_alternative_routes(ch, s, dst)


def test_python_surface():
    c = t.ViaPathConfig()
    assert (c.max_stretch, c.max_sharing, c.max_alternatives) == (1.25, 0.8, 3)
    assert t.find_alternative_routes.__doc__.endswith("Find alternative routes via the via-path method\n")
    ch = t.build_ch(t.Graph.from_edges(4, two_way(DIAMOND)))
    got = t.find_alternative_routes(ch=ch, source=0, target=3, config=c)
    assert routes(got) == routes(t.find_alternative_routes(ch, 0, 3))
    r = got[0]
    assert r.path is not r.path and r.path == r.path
    for name in ("distance", "path", "sharing", "stretch"):
        with pytest.raises(AttributeError):
            setattr(r, name, r.path if name == "path" else 1.0)
    with pytest.raises(TypeError):
        t.AlternateRouteResult()
    with pytest.raises(TypeError):
        t.find_alternative_routes(None, 0, 3)
    with pytest.raises(TypeError):
        t.find_alternative_routes(ch, 0, 3, None)


def test_real_roads_follow_the_admission_rules():
    p = need(data_path("osm", "porto-2015.osm.pbf"))
    g = t.load_osm_graph(p, t.SpeedProfile.car())
    ch = t.build_ch(g)
    q = t.CHQuery(ch)
    src, dst, w = g.to_coo()
    offsets = np.searchsorted(src, np.arange(g.node_count + 1))

    def arc(u, v):
        heads = dst[offsets[u]:offsets[u + 1]]
        return w[offsets[u]:offsets[u + 1]][heads == v].min()

    rng = random.Random(11)
    c = cfg(stretch=1.4, sharing=0.7, most=4)
    seen = 0
    for _ in range(12):
        s, target = rng.randrange(g.node_count), rng.randrange(g.node_count)
        got = t.find_alternative_routes(ch, s, target, c)
        short = q.route(s, target)
        route_arcs = set(zip(short.path, short.path[1:]))
        assert len(got) <= 4 and len({tuple(r.path) for r in got}) == len(got)
        for r in got:
            assert (r.path[0], r.path[-1]) == (s, target)
            assert sum(arc(u, v) for u, v in zip(r.path, r.path[1:])) == pytest.approx(r.distance, rel=1e-9)
            assert r.stretch == pytest.approx(r.distance / short.distance) and r.stretch <= 1.4
            shared = sum(e in route_arcs for e in zip(r.path, r.path[1:])) / (len(r.path) - 1)
            assert r.sharing == shared < 0.7
        seen += len(got)
    assert seen > 0
