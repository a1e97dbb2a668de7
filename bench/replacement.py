"""Replacement paths and alternative routes on road-like grids.

1. hershberger_suri on a grid of about 100k arcs, corner to corner (a route of about 300 edges),
   against scipy leave-one-out: one full scipy Dijkstra per route edge with that arc removed.
   Replacement distances are compared; bernstein_approx is timed beside it and checked to stay
   between the primary and the exact distances.
2. find_alternative_routes per query on a grid of about 100k nodes, against the two full scipy
   searches (from the origin, and into the destination on the transposed graph) that a via-node
   method needs without a hierarchy. Each returned route's stretch is checked against the scipy
   shortest distance.

    .venv/bin/python bench/replacement.py [--hs-side N] [--alt-side N] [--queries Q]
"""
import argparse
import math
import os
import sys
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import best_of, report, road_grid_coo, scipy_leave_one_out  # noqa: E402
from scipy_oracle import lightest_arc_matrix  # noqa: E402

import _tarvik as t  # noqa: E402


def replacement_paths(side, seed):
    n, src, dst, w, coords = road_grid_coo(side, side, seed=seed)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    s, target = 0, n - 1
    ours_s, h = best_of(lambda: t.hershberger_suri(g, s, target))
    bern_s, b = best_of(lambda: t.bernstein_approx(g, s, target))
    print(f"{side} x {side} grid: {n} nodes, {g.edge_count} arcs; route of {len(h.edge_fragilities)} edges")

    matrix = lightest_arc_matrix(n, src, dst, w)
    t0 = time.perf_counter()
    peer = scipy_leave_one_out(matrix, s, target, [(e.source, e.target) for e in h.edge_fragilities])
    peer_s = time.perf_counter() - t0

    ours = [e.replacement_distance for e in h.edge_fragilities]
    assert np.allclose(ours, peer, rtol=1e-9), "replacement distances differ from leave-one-out"
    approx = [e.replacement_distance for e in b.edge_fragilities]
    assert all(h.primary_distance <= a <= x * (1 + 1e-12) for a, x in zip(approx, ours))
    print(f"bernstein_approx (epsilon 0.1): {bern_s * 1e3:.2f} ms, "
          f"{sum(a < x for a, x in zip(approx, ours))} of {len(ours)} entries below the exact value")
    report("hershberger_suri, 1 vs 1 thread", ours_s, "scipy leave-one-out", peer_s)


def alternative_routes(side, queries, seed):
    n, src, dst, w, coords = road_grid_coo(side, side, seed=seed)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    print(f"{side} x {side} grid: {n} nodes, {g.edge_count} arcs; build_ch {time.perf_counter() - t0:.2f} s")
    rng = np.random.default_rng(seed)
    pairs = [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(queries)]

    t0 = time.perf_counter()
    ours = [t.find_alternative_routes(ch, s, d) for s, d in pairs]
    ours_s = (time.perf_counter() - t0) / queries

    m = csr_matrix((w, (src, dst)), shape=(n, n))
    mt = m.T.tocsr()
    t0 = time.perf_counter()
    shortest = []
    for s, d in pairs:
        forward = sp_dijkstra(m, indices=s)
        backward = sp_dijkstra(mt, indices=d)
        shortest.append(forward[d])
        assert math.isclose(backward[s], forward[d], rel_tol=1e-9) or backward[s] == forward[d]
    peer_s = (time.perf_counter() - t0) / queries

    found = 0
    for routes, best in zip(ours, shortest):
        for r in routes:
            assert r.distance >= best * (1 - 1e-12) and math.isclose(r.stretch, r.distance / best, rel_tol=1e-9)
            assert r.stretch <= 1.25 and r.sharing < 0.8
        found += len(routes)
    print(f"{queries} queries, {found} alternative routes; "
          f"ours {ours_s * 1e3:.2f} ms per query")
    report("find_alternative_routes per query", ours_s, "scipy two searches", peer_s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hs-side", type=int, default=160, help="grid side for the replacement paths (160: ~100k arcs)")
    ap.add_argument("--alt-side", type=int, default=316, help="grid side for alternative routes (316: ~100k nodes)")
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--seed", type=int, default=3)
    args = ap.parse_args()
    replacement_paths(args.hs_side, args.seed)
    alternative_routes(args.alt_side, args.queries, args.seed)


if __name__ == "__main__":
    main()
