"""Stochastic fragility: Monte Carlo runs per second, thread scaling, and a scipy peer that recomputes
each run's probe distances on the graph without the failed arcs (answers must agree)."""
import os
import sys
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

import _tarvik as t
from common import road_grid_coo


def main(side=int(os.environ.get("SIDE", 150)), runs=40, pairs=50):
    n, src, dst, w, coords = road_grid_coo(side, side)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    # A flood-like footprint over a band of the grid: edges inside fail with 20 %, the rest with 0.5 %.
    lat, lon = coords[:, 0], coords[:, 1]
    band = t.Polygon()
    band.vertices = [t.Coord(float(np.quantile(lat, q)), float(np.quantile(lon, r)))
                     for q, r in ((0.4, 0.0), (0.6, 0.0), (0.6, 1.0), (0.4, 1.0))]
    probs = t.hazard_edge_probabilities(g, [(band, 0.2)], 0.005)
    cfg = t.StochasticFragilityConfig()
    cfg.monte_carlo_runs = runs
    cfg.od_sample_count = pairs

    before = t.max_threads()
    timings = {}
    for threads in sorted({1, 2, before}):
        t.set_max_threads(threads)
        t0 = time.perf_counter()
        res = t.stochastic_fragility(g, ch, idx, probs, cfg)
        timings[threads] = time.perf_counter() - t0
    t.set_max_threads(before)
    queries = res.runs * res.probe_pairs
    print(f"grid {side}x{side}: {n} nodes, {g.edge_count} arcs; {res.probe_pairs} probe pairs x {res.runs} runs; "
          f"mean inflation {res.mean:.4f}, cut-off share {res.mean_disconnected_fraction:.4f}")
    for threads, sec in timings.items():
        print(f"  {threads:2d} threads: {res.runs / sec:8.1f} runs/s  {queries / sec:9.0f} blocked queries/s  "
              f"speed-up x{timings[1] / sec:.2f}")

    # Peer: rebuild the damaged graph per run and search from each probe origin (first runs only).
    s, d, wt = g.to_coo()
    peer_runs = 2
    probes = _probes(g, ch, cfg)
    base = {o: dijkstra(csr_matrix((wt, (s, d)), shape=(n, n)), indices=o) for o, _ in probes}
    from mt64 import MT64, canonical  # the draw module's Python twin (tests/)
    t0 = time.perf_counter()
    for r in range(peer_runs):
        eng = MT64(cfg.seed + r + 1)
        failed = set()
        for e, p in enumerate(probs):
            if p > 0 and p > canonical(eng):
                failed.add((int(s[e]), int(d[e])))
        keep = np.array([(a, b) not in failed for a, b in zip(s.tolist(), d.tolist())])
        mat = csr_matrix((wt[keep], (s[keep], d[keep])), shape=(n, n))
        ratios = []
        for o, dest in probes:
            x = dijkstra(mat, indices=o)[dest]
            if np.isfinite(x):
                ratios.append(x / base[o][dest])
        value = sum(ratios) / len(ratios) if ratios else 0.0
        assert abs(value - res.run_values[r]) <= 1e-9 * max(1.0, value), (r, value, res.run_values[r])
    peer = (time.perf_counter() - t0) / peer_runs
    ours = timings[before] / res.runs
    print(f"per run: ours {ours * 1e3:.1f} ms ({before} threads), scipy rebuild + search {peer * 1e3:.1f} ms  "
          f"ratio = {peer / ours:.2f}")


def _probes(g, ch, cfg):
    from mt64 import MT64, uniform_below
    q = t.CHQuery(ch)
    eng, out = MT64(cfg.seed), []
    for _ in range(40 * cfg.od_sample_count + 100):
        if len(out) >= cfg.od_sample_count:
            break
        a, b = uniform_below(eng, g.node_count), uniform_below(eng, g.node_count)
        if a != b and 0 < q.distance(b, a) < np.inf:
            out.append((b, a))
    return out


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
    main()
