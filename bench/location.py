"""Location fragility on a 2k-node road-like area.

- MONTE_CARLO (20 runs): ours rebuilds each removal curve with one blocked search and K
  decrease-only repairs; the peer (scipy) recomputes every level of every curve with a full Dijkstra
  on the graph without the removed edges and scores it with numpy. Both use the same samples,
  direction bins and random removal orders (MT19937-64 twin in tests/mt64.py); the run values of
  every level are compared, and `ratio = peer_time / our_time` is printed.
- MONTE_CARLO and GREEDY_FRAGILITY on one thread and on all threads (ratio = one-thread time / all).
- --porto: tiled analysis over the Porto extract's bounding box, tiles per second on 1 and all threads.

    .venv/bin/python bench/location.py [--side 45] [--runs 20] [--fraction 0.1] [--porto]
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

import _tarvik as t

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from common import best_of, data_path, report  # noqa: E402
import mt64  # noqa: E402

PORTO = data_path("osm", "porto-2015.osm.pbf")

UNREACHABLE = np.finfo(np.float64).max / 2


def full_grid(side, seed=1):
    """Two-way grid with uneven travel times (equal both ways) and a diagonal at each corner, so no
    node has degree 2 and the area's contraction keeps every node under its own id."""
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
        [[idx[0, 0], idx[1, 1]], [idx[0, -1], idx[1, -2]], [idx[-1, 0], idx[-2, 1]], [idx[-1, -1], idx[-2, -2]]],
    ])
    w = rng.uniform(5.0, 120.0, len(pairs))
    src = np.concatenate([pairs[:, 0], pairs[:, 1]]).astype(np.uint32)
    dst = np.concatenate([pairs[:, 1], pairs[:, 0]]).astype(np.uint32)
    lat = (idx // side).ravel() * 0.0009 - (side // 2) * 0.0009
    lon = (idx % side).ravel() * 0.0012 - (side // 2) * 0.0012
    g = t.Graph.from_coo(side * side, src, dst, np.concatenate([w, w]), np.stack([lat, lon], axis=1))
    return g, int(idx[side // 2, side // 2])


def removal_count(total, fraction):
    up = math.ceil(float(np.float32(total) * np.float32(fraction)))
    return total if up <= -1 or up >= total else max(up, 1)


def shuffled(items, seed):
    out = list(items)
    mt64.shuffle(out, mt64.MT64(seed))
    return out


class Peer:
    """The analysis set-up (samples, bins, shortest-path arcs) and full-Dijkstra removal curves."""

    def __init__(self, g, centre, cfg):
        self.n = n = g.node_count
        src, dst, w = g.to_coo()
        self.src, self.dst, self.w = src.astype(np.int64), dst.astype(np.int64), w
        self.ukey = np.minimum(self.src, self.dst) * n + np.maximum(self.src, self.dst)
        dist = csg.dijkstra(self.csr(np.ones(len(w), bool)), indices=centre)
        cands = [k for k in range(n) if np.isfinite(dist[k]) and k != centre]
        self.samples = np.array(shuffled(cands, cfg.seed)[: cfg.sample_count])
        c = g.node_coordinates()[self.samples]
        f1, l1 = math.radians(cfg.center.lat), math.radians(cfg.center.lon)
        f2, l2 = np.radians(c[:, 0]), np.radians(c[:, 1])
        th = np.arctan2(np.sin(l2 - l1) * np.cos(f2),
                        math.cos(f1) * np.sin(f2) - math.sin(f1) * np.cos(f2) * np.cos(l2 - l1))
        th = np.where(th < 0, th + 2 * math.pi, th)
        self.nb = cfg.angular_bins
        self.bins = (th / (2 * math.pi / self.nb)).astype(np.int64) % self.nb
        big = np.maximum(dist[self.src], dist[self.dst])
        tol = np.where(big > 1, 1e-6 * big, 1e-6)
        self.sp = np.nonzero(np.abs(dist[self.src] + w - dist[self.dst]) < tol)[0]  # arc indices, CSR order
        self.k = removal_count(len(self.sp), cfg.removal_fraction)
        self.centre, self.base = centre, dist[self.samples]

    def csr(self, keep):
        return sp.csr_matrix((self.w[keep], (self.src[keep], self.dst[keep])), shape=(self.n, self.n))

    def risk(self, removed_arcs):
        keep = ~np.isin(self.ukey, self.ukey[removed_arcs])
        cur = csg.dijkstra(self.csr(keep), indices=self.centre)[self.samples]
        reached = np.isfinite(self.base)
        conn = reached & np.isfinite(cur)
        if not reached.any():
            return 0.0
        disc = (reached & ~conn).sum() / reached.sum()
        stretch = np.minimum(np.where(self.base > 1.0, cur / np.where(self.base > 1.0, self.base, 1.0), cur), 6.0)
        part = 0.3 * min((stretch[conn].mean() - 1.0) / 5.0, 1.0) if conn.any() else 0.0
        unc = 1.0 - len(np.unique(self.bins[conn])) / self.nb
        return float(min(max(0.5 * disc + part + 0.2 * unc, 0.0), 1.0))

    def curve(self, order):
        return [self.risk(order[:k]) for k in range(self.k, -1, -1)]


def monte_carlo(g, ch, centre, args):
    cfg = t.LocationFragilityConfig()
    cfg.strategy, cfg.monte_carlo_runs, cfg.removal_fraction = t.SelectionStrategy.MONTE_CARLO, args.runs, args.fraction
    ours, r = best_of(lambda: t.location_fragility(g, ch, cfg), repeat=3)
    peer = Peer(g, centre, cfg)
    assert (r.sp_edges_total, r.sp_edges_removed, r.subgraph_nodes) == (len(peer.sp), peer.k, g.node_count)
    orders = [np.array(shuffled(list(peer.sp), cfg.seed + run)) for run in range(args.runs)]
    t0 = time.perf_counter()
    curves = [peer.curve(o) for o in orders]
    peer_time = time.perf_counter() - t0
    for i, level in enumerate(r.curve):
        want = [c[i] for c in curves]
        assert np.allclose(level.run_values, want, atol=1e-9), f"level k={level.k} disagrees"
    print(f"area {r.subgraph_nodes} nodes, {r.subgraph_edges} arcs, {r.sp_edges_total} shortest-path arcs, "
          f"K = {r.sp_edges_removed}, {args.runs} curves; isolation risk {r.isolation_risk:.4f} (run values agree)")
    report(f"MONTE_CARLO {args.runs} curves vs full Dijkstra", ours, "scipy", peer_time)
    print(f"  per curve: ours {ours / args.runs * 1e3:.2f} ms, scipy full Dijkstra per level "
          f"{peer_time / args.runs * 1e3:.2f} ms")
    return cfg


def threads(g, ch, cfg, strategy, label, repeat):
    cfg.strategy = strategy
    all_threads = t.max_threads()
    t.set_max_threads(1)
    one, a = best_of(lambda: t.location_fragility(g, ch, cfg), repeat=repeat)
    t.set_max_threads(all_threads)
    many, b = best_of(lambda: t.location_fragility(g, ch, cfg), repeat=repeat)
    assert [lv.run_values for lv in a.curve] == [lv.run_values for lv in b.curve]
    assert a.removal_sequence == b.removal_sequence
    report(f"{label}: {all_threads} threads vs 1", many, "1 thread", one)


def porto_tiles(args):
    if not os.path.exists(PORTO):
        print("porto-2015.osm.pbf not available; tiled benchmark skipped")
        return
    g = t.load_osm_graph(PORTO, t.SpeedProfile.car())
    ch = t.build_ch(g)
    c = g.node_coordinates()
    cfg = t.TileConfig()
    cfg.min_lat, cfg.max_lat = float(c[:, 0].min()), float(c[:, 0].max())
    cfg.min_lon, cfg.max_lon = float(c[:, 1].min()), float(c[:, 1].max())
    cfg.tile_size_meters = args.tile_size
    cfg.location_config.radius_meters = args.tile_size
    all_threads = t.max_threads()
    t.set_max_threads(1)
    one, a = best_of(lambda: t.tiled_fragility_analysis(g, ch, cfg), repeat=1)
    t.set_max_threads(all_threads)
    many, b = best_of(lambda: t.tiled_fragility_analysis(g, ch, cfg), repeat=1)
    assert [x.fragility.isolation_risk for x in a.tiles] == [x.fragility.isolation_risk for x in b.tiles]
    n = len(a.tiles)
    print(f"Porto {g.node_count} nodes, {a.rows} x {a.cols} tiles of {args.tile_size:.0f} m: "
          f"{n / one:.1f} tiles/s on 1 thread, {n / many:.1f} tiles/s on {all_threads}; "
          f"max risk {a.max_isolation_risk:.3f}")
    report(f"tiled analysis: {all_threads} threads vs 1", many, "1 thread", one)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=int, default=45)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--fraction", type=float, default=0.1)
    ap.add_argument("--porto", action="store_true")
    ap.add_argument("--tile-size", type=float, default=2000.0)
    args = ap.parse_args()
    g, centre = full_grid(args.side)
    ch = t.build_ch(g)
    cfg = monte_carlo(g, ch, centre, args)
    threads(g, ch, cfg, t.SelectionStrategy.MONTE_CARLO, "MONTE_CARLO", 3)
    threads(g, ch, cfg, t.SelectionStrategy.GREEDY_FRAGILITY, "GREEDY_FRAGILITY", 1)
    if args.porto:
        porto_tiles(args)


if __name__ == "__main__":
    main()
