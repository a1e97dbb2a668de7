"""Progressive removal: Monte Carlo runs per second on a ~10k-node area against a scipy peer that
replays the same runs (same draws, every level searched from scratch; answers must agree), the cost of
one restored level against a fresh search, greedy-fragility evaluations per second on 1 vs all
threads, and seconds per level of the three strategies on Andorra la Vella when the extract exists."""
import os
import sys
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

import _tarvik as t
from common import data_path, report, road_grid_coo

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import mt64  # noqa: E402  (the draw module's Python twin)

UNREACHABLE = sys.float_info.max / 2
ANDORRA = data_path("osm", "andorra-2025-01-19.osm.pbf")


def polygon(ring):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in ring]
    return p


def around(coords, pad=1e-3):
    lat, lon = coords[:, 0], coords[:, 1]
    return [(lat.min() - pad, lon.min() - pad), (lat.min() - pad, lon.max() + pad),
            (lat.max() + pad, lon.max() + pad), (lat.max() + pad, lon.min() - pad)]


def config(strategy, ring, k, runs=1, od=100):
    c = t.ProgressiveFragilityConfig()
    c.base_config.boundary = polygon(ring)
    c.base_config.od_sample_count = od
    c.selection_strategy = strategy
    c.k_max = k
    c.monte_carlo_runs = runs
    return c


class Peer:
    """Monte Carlo level scores from scratch: scipy Dijkstra on the area without the blocked roads."""

    def __init__(self, sub):
        self.n = sub.graph.node_count
        s, d, w = sub.graph.to_coo()
        self.s, self.d, self.w = s.astype(np.int64), d.astype(np.int64), w
        self.key = np.minimum(self.s, self.d) * self.n + np.maximum(self.s, self.d)

    def dist(self, sources, blocked_keys=()):
        keep = ~np.isin(self.key, np.fromiter(blocked_keys, dtype=np.int64)) if blocked_keys else slice(None)
        # Parallel arcs: the lightest one counts (csr_matrix would add them up).
        order = np.lexsort((self.w[keep], self.d[keep], self.s[keep]))
        s, d, w = self.s[keep][order], self.d[keep][order], self.w[keep][order]
        first = np.ones(len(s), bool)
        first[1:] = (s[1:] != s[:-1]) | (d[1:] != d[:-1])
        mat = csr_matrix((w[first], (s[first], d[first])), shape=(self.n, self.n))
        out = dijkstra(mat, indices=sources)
        return np.where(np.isinf(out), UNREACHABLE, out)

    def context(self, od, seed):
        g = mt64.MT64(seed)
        draws, samples = [], []
        rows = {}
        for _ in range(5 * od):
            if len(samples) >= od:
                break
            a, b = mt64.uniform_below(g, self.n), mt64.uniform_below(g, self.n)
            if a == b:
                continue
            if a not in rows:
                rows[a] = self.dist([a])[0]
            if rows[a][b] < UNREACHABLE:
                samples.append((a, b, rows[a][b]))
        return samples

    def score(self, samples, blocked):
        srcs = sorted({a for a, _, _ in samples})
        table = dict(zip(srcs, self.dist(srcs, blocked)))
        cur = [table[a][b] for a, b, _ in samples]
        m, conn = len(samples), [c for c in cur if c < UNREACHABLE]
        stretch = sum(c / base for c, (_, _, base) in zip(cur, samples) if c < UNREACHABLE)
        cut = 0.6 * (1 - len(conn) / m)
        if not conn:
            return cut
        x = (stretch / len(conn) - 1) / 5
        return (0.4 * x if x < 1 else 0.4) + cut

    def run(self, samples, seed, k):
        order = [(int(a), int(b)) for a, b in zip(self.s, self.d)]
        mt64.shuffle(order, mt64.MT64(seed))
        keys = [min(a, b) * self.n + max(a, b) for a, b in order[:k]]
        out, blocked = [0.0] * k, set(keys)
        out[k - 1] = self.score(samples, blocked)
        for level in range(k - 1, 0, -1):
            blocked.discard(keys[level])
            out[level - 1] = self.score(samples, blocked)
        return out


def monte_carlo(side, k=10, runs=2, od=100):
    n, src, dst, w, coords = road_grid_coo(side, side)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    ring = around(coords)
    c = config(t.SelectionStrategy.MONTE_CARLO, ring, k, runs, od)
    ours, res = min((timed(lambda: t.progressive_fragility(g, ch, idx, c)) for _ in range(3)), key=lambda x: x[0])

    peer = Peer(t.extract_subgraph(g, c.base_config.boundary))
    t0 = time.perf_counter()
    samples = peer.context(od, c.base_seed + 999999)
    want = [peer.run(samples, c.base_seed + r, k) for r in range(runs)]
    peer_time = time.perf_counter() - t0
    got = [[lv.run_values[r] for lv in res.curve[1:]] for r in range(runs)]  # up to 2 runs: run order
    assert np.allclose(got, want, rtol=1e-9, atol=1e-12), (got, want)
    print(f"grid {side}x{side}: {n} nodes, {g.edge_count} arcs, k {k}, {len(samples)} pairs")
    report(f"Monte Carlo, {runs} runs x {k} levels", ours, "scipy replay", peer_time)

    # Thread scaling and the price of one restored level against the one fresh search of a run.
    before = t.max_threads()
    many = config(t.SelectionStrategy.MONTE_CARLO, ring, 1, 48, od)
    deep = config(t.SelectionStrategy.MONTE_CARLO, ring, 41, 48, od)
    for threads in sorted({1, before}):
        t.set_max_threads(threads)
        one_level, _ = timed(lambda: t.progressive_fragility(g, ch, idx, many))
        all_levels, _ = timed(lambda: t.progressive_fragility(g, ch, idx, deep))
        per_restore = (all_levels - one_level) / (48 * 40)
        per_fresh = one_level / 48
        print(f"  {threads:2d} threads: {48 / all_levels:7.1f} runs/s at k 41; one restored level "
              f"{per_restore * 1e3:.3f} ms vs a run's fresh searches {per_fresh * 1e3:.3f} ms "
              f"(x{per_fresh / max(per_restore, 1e-12):.1f})")
    t.set_max_threads(before)


def greedy_scaling(g, ch, idx, ring, label, k=1):
    before = t.max_threads()
    c = config(t.SelectionStrategy.GREEDY_FRAGILITY, ring, k, od=30)
    c.recompute_mode = t.RecomputeMode.FAST_APPROXIMATE
    results = {}
    for threads in sorted({1, before}):
        t.set_max_threads(threads)
        sec, res = timed(lambda: t.progressive_fragility(g, ch, idx, c))
        results[threads] = (sec, res)
    t.set_max_threads(before)
    one, many = results[1][1], results[before][1]
    assert one.removal_sequence == many.removal_sequence
    assert [lv.mean_composite for lv in one.curve] == [lv.mean_composite for lv in many.curve]
    evals = sum(one.subgraph_edges for _ in range(one.k_max_used))
    print(f"{label}: greedy fragility, {one.subgraph_edges} candidates x {one.k_max_used} levels")
    report("  evaluations, all threads vs 1", results[before][0], "1 thread", results[1][0])
    print(f"  {evals / results[before][0]:.1f} evaluations/s on {before} threads")


def andorra():
    g = t.load_osm_graph(ANDORRA, t.SpeedProfile.car())
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    lat, lon, dlat, dlon = 42.5063, 1.5218, 0.0135, 0.0183  # 3 km box around Andorra la Vella
    box = [(lat - dlat, lon - dlon), (lat - dlat, lon + dlon), (lat + dlat, lon + dlon), (lat + dlat, lon - dlon)]
    for strategy, k, runs in ((t.SelectionStrategy.MONTE_CARLO, 10, 50), (t.SelectionStrategy.GREEDY_BETWEENNESS, 10, 1)):
        c = config(strategy, box, k, runs)
        sec, res = timed(lambda: t.progressive_fragility(g, ch, idx, c))
        print(f"Andorra la Vella {strategy.name}: {res.subgraph_nodes} nodes, {res.subgraph_edges} arcs, "
              f"{sec / k * 1e3:.1f} ms per level, auc {res.auc_normalized:.4f}")
    small = 0.0008
    centre = [(lat - small, lon - small), (lat - small, lon + small), (lat + small, lon + small), (lat + small, lon - small)]
    timings = {}
    for mode in (t.RecomputeMode.FULL_RECOMPUTE, t.RecomputeMode.FAST_APPROXIMATE):
        c = config(t.SelectionStrategy.GREEDY_FRAGILITY, centre, 1, od=30)
        c.recompute_mode = mode
        timings[mode], res = timed(lambda: t.progressive_fragility(g, ch, idx, c))
    report(f"Andorra centre greedy fragility ({res.subgraph_edges} arcs), fast",
           timings[t.RecomputeMode.FAST_APPROXIMATE], "full recompute", timings[t.RecomputeMode.FULL_RECOMPUTE])
    greedy_scaling(g, ch, idx, centre, "Andorra centre")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    monte_carlo(int(os.environ.get("SIDE", 100)))
    n, src, dst, w, coords = road_grid_coo(6, 6)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    ch = t.build_ch(g)
    greedy_scaling(g, ch, t.ShortcutIndex(ch), around(coords), "grid 6x6", k=2)
    if os.path.exists(ANDORRA):
        andorra()
    else:
        print("Andorra extract absent: real-data timings skipped")


if __name__ == "__main__":
    main()
