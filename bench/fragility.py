"""Route fragility against scipy leave-one-out: one full scipy Dijkstra per route edge with that
edge's arc removed (the answers are compared on every edge the peer measures).

Default: batch_fragility on a road-like grid, pairs per second on one thread and on all threads,
then the same pairs against the peer on a smaller grid.

    .venv/bin/python bench/fragility.py [--full] [--side N] [--pairs P] [--peer-side N] [--peer-pairs P]

--far-detours EDGES times route_fragility on a road whose every closure forces a detour 10^9 long, in
one graph with Porto (or --far-detours-with PATH) and with 4,000,000 nodes without arcs, against trees
spanning the graph and the scipy peer.

    .venv/bin/python bench/fragility.py --far-detours 5000

--osm PATH ... times route_fragility on each road graph's largest component: the cost per route
edge on one thread and on all threads, against dijkstra_pair on the same pairs and against the
scipy peer on --peer-edges sampled route edges (scipy holds the interpreter lock, so its searches
run on one thread in both rows), batch_fragility on one thread and all, and route_fragility on one
thread with the hierarchy saved and read back by CH.load against the built one.

    .venv/bin/python bench/fragility.py --osm ../shared/data/osm/monaco-2012.osm.pbf \
        ../shared/data/osm/andorra-2025-01-19.osm.pbf ../shared/data/osm/porto-2015.osm.pbf
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import best_of, data_path, report, road_grid_coo, scipy_leave_one_out  # noqa: E402
from scipy_oracle import lightest_arc_matrix  # noqa: E402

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


def same_answer(ours, peer):
    return ours == peer or math.isclose(ours, peer, rel_tol=1e-9)


def against_scipy(args):
    n, src, dst, w, g, ch, idx = build(args.peer_side, args.seed + 1)
    pairs = random_pairs(n, args.peer_pairs, args.seed + 1)
    t0 = time.perf_counter()
    ours = t.batch_fragility(ch, idx, g, pairs)
    ours_s = time.perf_counter() - t0

    matrix = lightest_arc_matrix(n, src, dst, w)
    t0 = time.perf_counter()
    peer = [scipy_leave_one_out(matrix, s, d, [(e.source, e.target) for e in r.edge_fragilities])
            for (s, d), r in zip(pairs, ours)]
    peer_s = time.perf_counter() - t0
    mine = [e.replacement_distance for r in ours for e in r.edge_fragilities]
    theirs = [x for p in peer for x in p]
    bad = sum(not same_answer(x, y) for x, y in zip(mine, theirs))
    print(f"answers: {len(mine) - bad}/{len(mine)} route edges agree with scipy")
    report(f"batch_fragility {len(pairs)} pairs, 1 vs 1 thread", ours_s, "scipy leave-one-out", peer_s)
    if bad:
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


def osm(args, path):
    g = largest_component(t.load_osm_graph(path, t.SpeedProfile.car()))
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    n = g.node_count
    print(f"{os.path.basename(path)}: {n} nodes, {g.edge_count} arcs (largest strong component); "
          f"hierarchy {time.perf_counter() - t0:.1f} s")
    pairs = random_pairs(n, args.routes, args.seed)
    before = t.max_threads()
    per_thread, batch = {}, {}
    results = None
    try:
        t.set_max_threads(1)
        t0 = time.perf_counter()
        for s, d in pairs:
            t.dijkstra_pair(g, s, d)
        pair_s = (time.perf_counter() - t0) / len(pairs)
        for threads in (1, before):
            t.set_max_threads(threads)
            best = math.inf
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                rs = [t.route_fragility(ch, idx, g, s, d) for s, d in pairs]
                best = min(best, time.perf_counter() - t0)
            per_thread[threads] = best
            results = results or rs
        for threads in (1, before):
            t.set_max_threads(threads)
            t0 = time.perf_counter()
            t.batch_fragility(ch, idx, g, pairs)
            batch[threads] = time.perf_counter() - t0
    finally:
        t.set_max_threads(before)
    edges = sum(len(r.edge_fragilities) for r in results)

    # The peer on a sample of route edges; every sampled answer is compared.
    matrix = lightest_arc_matrix(n, *g.to_coo())
    rng = np.random.default_rng(args.seed)
    cases = [(s, d, e) for (s, d), r in zip(pairs, results) for e in r.edge_fragilities]
    picked = rng.choice(len(cases), min(args.peer_edges, len(cases)), replace=False)
    t0 = time.perf_counter()
    peer = [scipy_leave_one_out(matrix, cases[k][0], cases[k][1], [(cases[k][2].source, cases[k][2].target)])[0]
            for k in picked]
    peer_edge_s = (time.perf_counter() - t0) / len(picked)
    bad = sum(not same_answer(cases[k][2].replacement_distance, x) for k, x in zip(picked, peer))

    print(f"dijkstra_pair: {pair_s * 1e3:.2f} ms per pair (1 thread); scipy leave-one-out: "
          f"{peer_edge_s * 1e3:.2f} ms per route edge (1 thread), {len(picked) - bad}/{len(picked)} answers agree")
    for threads, sec in per_thread.items():
        per_edge = sec / edges
        print(f"route_fragility, {len(pairs)} routes, {edges} edges, {threads} thread(s): {per_edge * 1e6:8.1f} us per "
              f"route edge   ratio = scipy / ours = {peer_edge_s / per_edge:8.1f}   "
              f"dijkstra_pair / ours = {pair_s / per_edge:.1f}")
    print(f"route_fragility {before} threads vs 1: x{per_thread[1] / per_thread[before]:.2f}; "
          f"batch_fragility {len(pairs)} pairs: 1 thread {batch[1]:.2f} s, {before} threads {batch[before]:.2f} s "
          f"(x{batch[1] / batch[before]:.2f})")
    if bad:
        sys.exit("answers disagree")
    loaded_against_built(args, g, ch, idx, pairs)


def loaded_against_built(args, g, ch, idx, pairs):
    """route_fragility with the hierarchy read back by CH.load against the built one, one thread,
    the two timed route by route in turn (best of --repeat each); the answers must be identical.
    The first pairing of the loaded hierarchy with the graph (its arcs compared once) is timed
    apart."""
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "h.tach")
        ch.save(path)
        loaded = t.CH.load(path)
    loaded_idx = t.ShortcutIndex(loaded)
    before = t.max_threads()
    t.set_max_threads(1)
    try:
        first, _ = best_of(lambda: t.BlockedCHQuery(loaded, loaded_idx, g), 1)
        built_s, loaded_s, same = [], [], True
        for s, d in pairs:
            sec_b, rb = best_of(lambda: t.route_fragility(ch, idx, g, s, d), args.repeat)
            sec_l, rl = best_of(lambda: t.route_fragility(loaded, loaded_idx, g, s, d), args.repeat)
            built_s.append(sec_b)
            loaded_s.append(sec_l)
            same = same and [(e.source, e.target, e.replacement_distance) for e in rb.edge_fragilities] == \
                [(e.source, e.target, e.replacement_distance) for e in rl.edge_fragilities]
    finally:
        t.set_max_threads(before)
    built_s, loaded_s = np.array(built_s), np.array(loaded_s)
    print(f"route_fragility with the hierarchy read back by CH.load, {len(pairs)} routes, 1 thread: "
          f"loaded / built = {loaded_s.sum() / built_s.sum():.3f} in total, median route "
          f"{np.median(loaded_s / built_s):.3f}; answers {'identical' if same else 'DIFFER'} "
          f"(first pairing with the graph {first * 1e3:.1f} ms, not counted)")
    if not same:
        sys.exit("loaded and built hierarchies disagree")


def far_detour_road(length, rest):
    """A two-way road of unit arcs from 0 to `length`, each road edge with a one-node detour 10^9
    long, in one graph with `rest` (a separate graph, or a number of nodes without arcs)."""
    a = np.arange(length)
    d = length + 1 + a
    src = np.concatenate([a, a + 1, a, d, d, a + 1])
    dst = np.concatenate([a + 1, a, d, a, a + 1, d])
    w = np.concatenate([np.ones(2 * length), np.full(4 * length, 5e8)])
    n = 2 * length + 1
    if isinstance(rest, int):
        return t.Graph.from_coo(n + rest, src.astype(np.uint32), dst.astype(np.uint32), w)
    rs, rd, rw = rest.to_coo()
    return t.Graph.from_coo(n + rest.node_count, np.concatenate([src, rs + n]).astype(np.uint32),
                            np.concatenate([dst, rd + n]).astype(np.uint32), np.concatenate([w, rw]))


def far_detours(args):
    """A route whose every closure sends the trip far round, in a network with a large part the
    route's trees never reach: what the bounded trees cost against trees spanning the graph (ours,
    from the test module) and the scipy peer, one thread."""
    from _tarvik_testing import route_fragility_whole_graph

    rests = [("4,000,000 isolated nodes", 4_000_000)]
    if os.path.exists(args.far_detours_with):
        rests.insert(0, (f"{os.path.basename(args.far_detours_with)} beside it",
                         t.load_osm_graph(args.far_detours_with, t.SpeedProfile.car())))
    length = args.far_detours
    before = t.max_threads()
    t.set_max_threads(1)
    try:
        for name, rest in rests:
            g = far_detour_road(length, rest)
            ch = t.build_ch(g)
            idx = t.ShortcutIndex(ch)
            ours, r = best_of(lambda: t.route_fragility(ch, idx, g, 0, length), args.repeat)
            whole, (_, _, entries) = best_of(lambda: route_fragility_whole_graph(ch, idx, g, 0, length), args.repeat)
            got = [e.replacement_distance for e in r.edge_fragilities]
            assert got == [x[2] for x in entries], "bounded and spanning trees disagree"
            matrix = lightest_arc_matrix(g.node_count, *g.to_coo())
            # scipy searches the whole graph per edge (seconds each beside 4,000,000 nodes): a few edges.
            picked = np.random.default_rng(args.seed).choice(length, min(4, length), replace=False)
            t0 = time.perf_counter()
            peer = [scipy_leave_one_out(matrix, 0, length, [(int(k), int(k) + 1)])[0] for k in picked]
            peer_edge_s = (time.perf_counter() - t0) / len(picked)
            assert all(same_answer(got[k], x) for k, x in zip(picked, peer)), "answers disagree with scipy"
            print(f"road of {length} edges, detours 10^9, {name} ({g.node_count:,} nodes): route_fragility "
                  f"{ours:.3f} s, trees spanning the graph {whole:.3f} s, bounded / spanning = {ours / whole:.2f}; "
                  f"scipy leave-one-out {peer_edge_s * length:.1f} s for the route "
                  f"(ratio = scipy / ours = {peer_edge_s * length / ours:.0f})")
    finally:
        t.set_max_threads(before)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="316 x 316 grid (100k nodes), 70 x 70 peer graph")
    ap.add_argument("--side", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=16)
    ap.add_argument("--peer-side", type=int, default=40)
    ap.add_argument("--peer-pairs", type=int, default=10)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--osm", metavar="PATH", nargs="+")
    ap.add_argument("--routes", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=2, help="route_fragility timings: best of this many runs")
    ap.add_argument("--peer-edges", type=int, default=20, help="route edges the scipy peer measures per graph")
    ap.add_argument("--far-detours", type=int, metavar="EDGES",
                    help="a road of this many edges whose every closure forces a detour 10^9 long")
    ap.add_argument("--far-detours-with", default=data_path("osm", "porto-2015.osm.pbf"),
                    help="the network beside that road (default: Porto, when present)")
    args = ap.parse_args()
    if args.far_detours:
        far_detours(args)
        return
    if args.osm:
        for path in args.osm:
            osm(args, path)
        return
    if args.full:
        args.side, args.peer_side = 316, 71
    throughput(args)
    against_scipy(args)


if __name__ == "__main__":
    main()
