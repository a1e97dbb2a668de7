"""Snapping random points onto a road-like grid: the packed R-tree snapper vs a scipy cKDTree peer.

The default graph has the size of the Porto road graph (about 273k nodes, 528k arcs) and snaps
200k points. The peer finds each point's 16 nearest segment midpoints with scipy's cKDTree (in a
local metric plane) and projects the point onto those segments with the same formulas; both must
pick a segment at the same distance. The peer's queries run on as many workers as our snapper has
threads: cKDTree.query(workers=-1) against all our threads, and one against one. A brute-force
numpy scan over every edge checks a subsample. graph_from_endpoints is timed against a numpy
np.unique keying of the same segments.

    .venv/bin/python bench/spatial.py [--full] [--points N] [--threads 1,2,8]

Default threads: 1 and all. --full: about 1 M arcs and 1 M points, threads 1, 2 and 8.
"""
import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests")]
from common import road_grid_coo  # noqa: E402
from test_spatial import DEG, project  # noqa: E402  (the tests' numpy oracle of the formulas)

import _tarvik as t  # noqa: E402
import _tarvik_testing as th  # noqa: E402

LIMIT_M = 250.0


def project_dist(plat, plon, alat, alon, blat, blon):
    return project(plat, plon, alat, alon, blat, blon)[3]


def kdtree_peer(coords, src, dst, pts, workers, k=16):
    """(tree build seconds, query seconds, distances); the k-nearest queries on `workers` threads."""
    from scipy.spatial import cKDTree

    t0 = time.perf_counter()
    lat0 = coords[:, 0].mean()
    scale = np.array([111_195.0, 111_195.0 * np.cos(lat0 * DEG)])
    mid = (coords[src] + coords[dst]) * 0.5
    tree = cKDTree(mid * scale)
    build_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    _, nb = tree.query(pts * scale, k=k, workers=workers)
    a, b = coords[src[nb]], coords[dst[nb]]
    d = project_dist(pts[:, 0:1], pts[:, 1:2], a[..., 0], a[..., 1], b[..., 0], b[..., 1])
    best = d.min(axis=1)
    return build_s, time.perf_counter() - t0, np.where(best < LIMIT_M, best, np.nan)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="about 1 M arcs and 1 M points, threads 1, 2, 8")
    ap.add_argument("--points", type=int, default=None)
    ap.add_argument("--threads", default=None, help="comma-separated thread counts")
    ap.add_argument("--brute", type=int, default=200, help="points checked by a full numpy scan")
    args = ap.parse_args()
    side = 502 if args.full else 370
    n_points = args.points or (1_000_000 if args.full else 200_000)
    threads = [int(x) for x in (args.threads or ("1,2,8" if args.full else f"1,{t.max_threads()}")).split(",")]

    n, src, dst, w, coords = road_grid_coo(side, side)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    s, d, _ = g.to_coo()
    s, d = s.astype(np.int64), d.astype(np.int64)
    rng = np.random.default_rng(5)
    lo, hi = coords.min(axis=0), coords.max(axis=0)
    pts = rng.uniform(lo - 0.002, hi + 0.002, (n_points, 2))
    print(f"graph: {g.node_count} nodes, {g.edge_count} arcs; {n_points} points, limit {LIMIT_M} m")

    ours, builds, picked = {}, {}, {}
    for nt in threads:
        t.set_max_threads(nt)
        r = th.snapper_snap_batch(g, pts, LIMIT_M)
        ours[nt] = r["snap_s"]
        builds[nt] = r["build_s"]
        picked[nt] = (r["source"], r["distance_m"])
        print(f"tarvik snap_batch, {nt} thread(s): {r['snap_s'] * 1e3:9.1f} ms  "
              f"({n_points / r['snap_s'] / 1e6:.2f} M snaps/s); index build {r['build_s'] * 1e3:.1f} ms "
              f"({r['build_s'] / (g.edge_count / 1e6):.2f} s per M edges)")
    assert all(np.array_equal(a[0], picked[threads[0]][0]) and np.array_equal(a[1], picked[threads[0]][1])
               for a in picked.values()), "snaps depend on the thread count"
    ok = r["source"] != 0xFFFFFFFF
    our_d = np.where(ok, r["distance_m"], np.nan)

    for nt in sorted(set(threads)):
        # workers=-1 is every core, as our default team; otherwise the same count as ours
        workers = -1 if nt == os.cpu_count() else nt
        peer_build, peer_s, peer_d = kdtree_peer(coords, s, d, pts, workers)
        agree = np.isclose(our_d, peer_d, rtol=1e-9, atol=1e-6, equal_nan=True)
        print(f"scipy cKDTree peer, workers={workers}:  {peer_s * 1e3:9.1f} ms queries, {peer_build * 1e3:.1f} ms "
              f"tree build  agree {agree.sum()}/{n_points}")
        if agree.mean() < 0.999:
            sys.exit("snapper and cKDTree peer disagree on more than 0.1 % of the points")
        print(f"ratio = {peer_s / ours[nt]:.2f} queries only, {(peer_s + peer_build) / (ours[nt] + builds[nt]):.2f} "
              f"with both index builds  (cKDTree peer on {workers} worker(s) / tarvik on {nt} thread(s))")
    best = min(ours.values())

    sub = rng.choice(n_points, size=min(args.brute, n_points), replace=False)
    t0 = time.perf_counter()
    brute = np.array([project_dist(pts[i, 0], pts[i, 1], coords[s, 0], coords[s, 1], coords[d, 0], coords[d, 1]).min()
                      for i in sub])
    brute_s = (time.perf_counter() - t0) / len(sub) * n_points
    brute = np.where(brute < LIMIT_M, brute, np.nan)
    if not np.allclose(our_d[sub], brute, rtol=1e-9, atol=1e-6, equal_nan=True):
        sys.exit("snapper disagrees with the brute-force scan")
    print(f"brute-force numpy scan (extrapolated from {len(sub)} points): {brute_s:9.1f} s  "
          f"ratio = {brute_s / best:.0f}")

    # graph_from_endpoints: segments per second against a numpy keying of the same segments
    sc, tc, wseg = coords[src], coords[dst], w
    t.set_max_threads(max(threads))
    t0 = time.perf_counter()
    ge = t.graph_from_endpoints(sc, tc, wseg, 6, True)
    ours_ge = time.perf_counter() - t0
    t0 = time.perf_counter()
    keys = np.rint(np.concatenate([sc, tc]) * 1e6).astype(np.int64)
    _, first, inv = np.unique(keys, axis=0, return_index=True, return_inverse=True)
    peer_ge = time.perf_counter() - t0
    assert ge.node_count == len(first) == g.node_count - np.count_nonzero(np.bincount(s, minlength=n) +
                                                                          np.bincount(d, minlength=n) == 0)
    print(f"graph_from_endpoints: {ours_ge * 1e3:9.1f} ms ({len(src) / ours_ge / 1e6:.2f} M segments/s)  "
          f"numpy np.unique keying {peer_ge * 1e3:9.1f} ms  ratio = {peer_ge / ours_ge:.2f}")


if __name__ == "__main__":
    main()
