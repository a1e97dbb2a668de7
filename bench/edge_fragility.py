"""Whole-graph edge fragility and landmark-screened route fragility.

edge_fragility: undirected edges per second on a road-like grid (one thread and all threads), and
against networkx brute force (remove each street, shortest path between its ends) on a ~2k-edge
grid, checking the replacement distances agree. filtered_route_fragility against route_fragility
on the same pairs (the screens must not change any computed answer).
"""
import argparse
import math
import os
import sys
import time

import networkx as nx
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, report, road_grid_coo  # noqa: E402

import _tarvik as t  # noqa: E402


def graph(side, seed=1):
    n, src, dst, w, coords = road_grid_coo(side, side, seed)
    return t.Graph.from_coo(n, src, dst, w, coords)


def undirected_edges(g):
    s, d, _ = g.to_coo()
    return len({(min(a, b), max(a, b)) for a, b in zip(s.tolist(), d.tolist()) if a != b})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=int, default=160, help="grid side; 160 gives about 50k streets")
    args = ap.parse_args()

    g = graph(args.side)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    m = undirected_edges(g)
    all_threads = t.max_threads()
    t.set_max_threads(1)
    one, r1 = best_of(lambda: t.edge_fragility(ch, idx, g), repeat=1)
    t.set_max_threads(all_threads)
    many, rn = best_of(lambda: t.edge_fragility(ch, idx, g), repeat=1)
    assert np.array_equal(r1.replacement_distance, rn.replacement_distance)
    print(f"{g}: {m:,} streets; 1 thread {m / one:,.0f} streets/s, {all_threads} threads {m / many:,.0f} streets/s "
          f"(x{one / many:.2f})")

    # Peer on a small grid: networkx removes each street and searches between its ends.
    small = graph(32, seed=2)
    sch = t.build_ch(small)
    sidx = t.ShortcutIndex(sch)
    ours, res = best_of(lambda: t.edge_fragility(sch, sidx, small), repeat=3)
    s, d, w = small.to_coo()
    G = nx.DiGraph()
    for a, b, c in zip(s.tolist(), d.tolist(), w.tolist()):
        if not G.has_edge(a, b) or c < G[a][b]["weight"]:
            G.add_edge(a, b, weight=c)
    t0 = time.perf_counter()
    expected = {}
    for a, b in {(min(a, b), max(a, b)) for a, b in zip(s.tolist(), d.tolist()) if a != b}:
        saved = [(x, y, G[x][y]["weight"]) for x, y in ((a, b), (b, a)) if G.has_edge(x, y)]
        G.remove_edges_from([(x, y) for x, y, _ in saved])
        try:
            expected[(a, b)] = nx.dijkstra_path_length(G, a, b, weight="weight")
        except nx.NetworkXNoPath:
            expected[(a, b)] = math.inf
        G.add_weighted_edges_from(saved)
    peer = time.perf_counter() - t0
    got = res.replacement_distance
    for i, (a, b) in enumerate(zip(s.tolist(), d.tolist())):
        if a < b:
            e = expected[(a, b)]
            assert (math.isinf(e) and math.isinf(got[i])) or math.isclose(e, got[i], rel_tol=1e-9), (a, b)
    print(f"{small}: {len(expected):,} streets, replacement distances agree with networkx")
    report("edge_fragility (~2k streets)", ours, "networkx brute force", peer)

    # Screens before blocked queries: same answers on computed edges, fewer queries.
    lm = t.precompute_landmarks(g)
    rng = np.random.default_rng(3)
    pairs = [tuple(map(int, rng.integers(0, g.node_count, 2))) for _ in range(20)]
    t0 = time.perf_counter()
    full = [t.route_fragility(ch, idx, g, a, b) for a, b in pairs]
    plain = time.perf_counter() - t0
    t0 = time.perf_counter()
    filt = [t.filtered_route_fragility(ch, idx, g, lm, a, b) for a, b in pairs]
    screened = time.perf_counter() - t0
    computed = sum(f.edges_computed for f in filt)
    total = sum(len(f.edge_fragilities) for f in filt)
    for f, r in zip(filt, full):
        assert f.primary_distance == r.primary_distance
    print(f"filtered: {computed} of {total} route edges needed a blocked query")
    report("filtered_route_fragility (20 routes)", screened, "route_fragility", plain)


if __name__ == "__main__":
    main()
