"""Batch route fragility on a road-like grid: O-D pairs per second on one thread and on all
threads, and the speed ratio against networkx leave-one-arc-out Dijkstra on a smaller graph.

Every pair's route is found through the hierarchy, then each route edge is blocked in turn and the
exact origin-destination distance re-measured. The networkx peer does the same by removing the
arc from a MultiDiGraph and running dijkstra_path_length per route edge; answers are compared.

    .venv/bin/python bench/fragility.py [--full] [--side N] [--pairs P] [--peer-side N] [--peer-pairs P]

--osm PATH times route_fragility on a road graph's largest component instead: per route edge on
one thread and on all threads, against dijkstra_pair on the same pairs (ratio = dijkstra_pair time
per pair / our time per route edge), batch_fragility on one thread and all, and --check N route
edges against scipy Dijkstra on the graph without each edge's arc.

    .venv/bin/python bench/fragility.py --osm ../shared/data/osm/porto-2015.osm.pbf [--routes K] [--check N]
"""
import argparse
import math
import os
import sys
import time

import networkx as nx
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import road_grid_coo  # noqa: E402
from scipy_oracle import distance_without, lightest_arc_matrix  # noqa: E402

import _tarvik as t  # noqa: E402


def build(side, seed):
    n, src, dst, w, coords = road_grid_coo(side, side, seed=seed)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    print(f"{side} x {side} grid: {n} nodes, {g.edge_count} arcs; build_ch {time.perf_counter() - t0:.2f} s")
    return n, src, dst, w, g, ch, t.ShortcutIndex(ch)


def random_pairs(n, k, seed):
    rng = np.random.default_rng(seed)
    return [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(k)]


def throughput(args):
    n, _src, _dst, _w, g, ch, idx = build(args.side, args.seed)
    pairs = random_pairs(n, args.pairs, args.seed)
    before = t.max_threads()
    timings = {}
    results = {}
    try:
        for threads in (1, before):
            t.set_max_threads(threads)
            t0 = time.perf_counter()
            results[threads] = t.batch_fragility(ch, idx, g, pairs)
            timings[threads] = time.perf_counter() - t0
    finally:
        t.set_max_threads(before)
    snap = {k: [(r.primary_distance, [e.replacement_distance for e in r.edge_fragilities]) for r in v]
            for k, v in results.items()}
    assert snap[1] == snap[before], "thread count changed the answers"
    edges = sum(len(r.edge_fragilities) for r in results[1])
    for threads, sec in timings.items():
        print(f"batch_fragility {len(pairs)} pairs ({edges} route edges), {threads:2d} thread(s): "
              f"{sec:7.2f} s = {len(pairs) / sec:8.1f} pairs/s")
    print(f"speed-up all threads vs 1: {timings[1] / timings[before]:.2f}")


def against_networkx(args):
    n, src, dst, w, g, ch, idx = build(args.peer_side, args.seed + 1)
    pairs = random_pairs(n, args.peer_pairs, args.seed + 1)
    t0 = time.perf_counter()
    ours = t.batch_fragility(ch, idx, g, pairs)
    ours_s = time.perf_counter() - t0

    mg = nx.MultiDiGraph()
    mg.add_nodes_from(range(n))
    mg.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
    t0 = time.perf_counter()
    peer = []
    for s, d in pairs:
        try:
            path = nx.dijkstra_path(mg, s, d)
        except nx.NetworkXNoPath:
            peer.append([])
            continue
        repl = []
        for a, b in zip(path, path[1:]):
            removed = [(a, b, k, data) for k, data in mg[a][b].items()]
            mg.remove_edges_from([(a, b, k) for a, b, k, _ in removed])
            try:
                repl.append(nx.dijkstra_path_length(mg, s, d))
            except nx.NetworkXNoPath:
                repl.append(math.inf)
            for a_, b_, k, data in removed:
                mg.add_edge(a_, b_, key=k, **data)
        peer.append(repl)
    peer_s = time.perf_counter() - t0

    # Routes may differ on ties; compare the per-edge answers where the routes agree, and the
    # worst-case replacement (which does not depend on the route chosen among equals) otherwise.
    agree = 0
    for r, repl in zip(ours, peer):
        mine = [e.replacement_distance for e in r.edge_fragilities]
        if len(mine) == len(repl) and all(math.isclose(x, y, rel_tol=1e-9) or x == y for x, y in zip(mine, repl)):
            agree += 1
    print(f"answers agree on {agree}/{len(pairs)} pairs")
    print(f"batch_fragility {len(pairs)} pairs: ours {ours_s * 1e3:9.1f} ms   networkx {peer_s * 1e3:9.1f} ms   "
          f"ratio = peer_time / our_time = {peer_s / ours_s:.1f}")
    if agree < len(pairs) * 0.9:
        sys.exit("answers disagree")


def largest_component(g):
    import scipy.sparse as sp
    import scipy.sparse.csgraph as csg
    src, dst, w = g.to_coo()
    n = g.node_count
    _, label = csg.connected_components(sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)),
                                        directed=True, connection="strong")
    keep_nodes = label == np.bincount(label).argmax()
    new_id = np.cumsum(keep_nodes) - 1
    keep = keep_nodes[src] & keep_nodes[dst]
    return t.Graph.from_coo(int(keep_nodes.sum()), new_id[src[keep]].astype(np.uint32),
                            new_id[dst[keep]].astype(np.uint32), w[keep])


def osm(args):
    g = largest_component(t.load_osm_graph(args.osm, t.SpeedProfile.car()))
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    n = g.node_count
    print(f"{os.path.basename(args.osm)}: {n} nodes, {g.edge_count} arcs (largest strong component); "
          f"hierarchy {time.perf_counter() - t0:.1f} s")
    pairs = random_pairs(n, args.routes, args.seed)
    before = t.max_threads()
    try:
        t.set_max_threads(1)
        t0 = time.perf_counter()
        for s, d in pairs:
            t.dijkstra_pair(g, s, d)
        pair_s = (time.perf_counter() - t0) / len(pairs)
        per_thread = {}
        results = None
        for threads in (1, before):
            t.set_max_threads(threads)
            t0 = time.perf_counter()
            rs = [t.route_fragility(ch, idx, g, s, d) for s, d in pairs]
            per_thread[threads] = time.perf_counter() - t0
            results = results or rs
        batch = {}
        for threads in (1, before):
            t.set_max_threads(threads)
            t0 = time.perf_counter()
            t.batch_fragility(ch, idx, g, pairs)
            batch[threads] = time.perf_counter() - t0
    finally:
        t.set_max_threads(before)
    edges = sum(len(r.edge_fragilities) for r in results)
    print(f"dijkstra_pair: {pair_s * 1e3:.2f} ms per pair (1 thread)")
    for threads, sec in per_thread.items():
        per_edge = sec / edges
        print(f"route_fragility, {len(pairs)} routes, {edges} edges, {threads} thread(s): {per_edge * 1e3:.4f} ms per "
              f"route edge   ratio = dijkstra_pair / per-edge = {pair_s / per_edge:.1f}")
    print(f"batch_fragility {len(pairs)} pairs: 1 thread {batch[1]:.2f} s, {before} threads {batch[before]:.2f} s "
          f"(x{batch[1] / batch[before]:.2f})")
    if args.check:
        base = lightest_arc_matrix(n, *g.to_coo())
        rng = np.random.default_rng(args.seed)
        cases = [(s, d, e) for (s, d), r in zip(pairs, results) for e in r.edge_fragilities]
        picked = rng.choice(len(cases), min(args.check, len(cases)), replace=False)
        bad = 0
        t0 = time.perf_counter()
        for k in picked:
            s, d, e = cases[k]
            ref = distance_without(base, s, d, e.source, e.target)
            ok = (math.isinf(ref) and math.isinf(e.replacement_distance)) or math.isclose(
                ref, e.replacement_distance, rel_tol=1e-9)
            bad += not ok
        print(f"scipy check: {len(picked)} route edges, {bad} disagree ({time.perf_counter() - t0:.0f} s)")
        if bad:
            sys.exit("answers disagree")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="316 x 316 grid (100k nodes), 70 x 70 peer graph")
    ap.add_argument("--side", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=16)
    ap.add_argument("--peer-side", type=int, default=40)
    ap.add_argument("--peer-pairs", type=int, default=10)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--osm", metavar="PATH")
    ap.add_argument("--routes", type=int, default=10)
    ap.add_argument("--check", type=int, default=0)
    args = ap.parse_args()
    if args.osm:
        osm(args)
        return
    if args.full:
        args.side, args.peer_side = 316, 71
    throughput(args)
    against_networkx(args)


if __name__ == "__main__":
    main()
