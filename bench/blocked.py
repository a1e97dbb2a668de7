"""Blocked distance queries on a road-like grid: what blocking one route arc costs.

Per random origin-destination pair, one arc in the middle of the hierarchy's route is blocked and
the exact distance is asked three ways on the same input: BlockedCHQuery.distance_blocking,
a plain CHQuery.distance (no blocking: the ratio shows what blocking costs), and scipy Dijkstra
from the origin on the graph rebuilt without that arc (the peer). Also prints the shortcut-index
build time and its list entries per shortcut.

    .venv/bin/python bench/blocked.py [--full] [--side N] [--pairs P]
"""
import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

sys.path.insert(0, os.path.dirname(__file__))
from common import road_grid_coo  # noqa: E402

import _tarvik as t  # noqa: E402

try:
    import _tarvik_testing as th
except ImportError:  # the test-only module is optional here
    th = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="300 x 300 grid (90k nodes)")
    ap.add_argument("--side", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    side = 300 if args.full else args.side

    n, src, dst, w, coords = road_grid_coo(side, side, seed=args.seed)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    build_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    idx = t.ShortcutIndex(ch)
    index_s = time.perf_counter() - t0
    print(f"graph: {n} nodes, {g.edge_count} arcs; {ch}; build_ch {build_s:.2f} s")
    print(f"ShortcutIndex build {index_s:.3f} s, {idx.size()} covered arcs")
    if th is not None:
        arrays = th.ch_arrays(ch)
        shortcuts = sum(1 for m in arrays["arc_middle"].values() if m != 4294967295)
        keys = sorted({(int(a) << 32) | int(b) for a, b in zip(src, dst)})
        entries = sum(len(v) for v in th.shortcut_index_lists(idx, keys).values())
        print(f"  {shortcuts} shortcuts, {entries} list entries, {entries / max(shortcuts, 1):.2f} entries per shortcut")

    q = t.CHQuery(ch)
    bq = t.BlockedCHQuery(ch, idx, g)
    rng = np.random.default_rng(args.seed)
    cases = []
    while len(cases) < args.pairs:
        s, d = (int(x) for x in rng.integers(0, n, 2))
        path = q.route(s, d).path
        if len(path) < 3:
            continue
        i = len(path) // 2
        cases.append((s, d, (path[i - 1], path[i])))

    t0 = time.perf_counter()
    ours = [bq.distance_blocking(s, d, [arc]) for s, d, arc in cases]
    ours_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    plain = [q.distance(s, d) for s, d, _ in cases]
    plain_s = time.perf_counter() - t0

    # Peer: scipy on the graph rebuilt without the blocked arc (all its parallel copies); the
    # rebuild is not timed, only the search.
    mat = sp.csr_matrix((w, (src.astype(np.int64), dst.astype(np.int64))), shape=(n, n))
    mat.sum_duplicates()
    peer_s = 0.0
    mismatches = 0
    for (s, d, (a, b)), got, free in zip(cases, ours, plain):
        m = mat.copy()
        m[a, b] = 0
        m.eliminate_zeros()
        t0 = time.perf_counter()
        ref = csg.dijkstra(m, directed=True, indices=s)[d]
        peer_s += time.perf_counter() - t0
        if not (abs(ref - got) <= 1e-6 * max(1.0, ref) or (ref == np.inf and got == np.inf)):
            mismatches += 1
        assert got >= free - 1e-9
    print(f"answers agree: {len(cases) - mismatches}/{len(cases)}")
    k = len(cases)
    print(f"distance_blocking (1 arc on route)   {ours_s / k * 1e6:10.1f} us per query")
    print(f"CHQuery.distance (no blocking)       {plain_s / k * 1e6:10.1f} us per query"
          f"   blocking costs x{ours_s / plain_s:.1f}")
    print(f"scipy dijkstra on rebuilt graph      {peer_s / k * 1e6:10.1f} us per query")
    print(f"ratio = peer_time / our_time = {peer_s / ours_s:.2f}")
    if mismatches:
        sys.exit("answers disagree")


if __name__ == "__main__":
    main()
