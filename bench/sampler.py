"""Dispersed (farthest-point) edge sampling vs a vectorised NumPy farthest-point selection started
from the same first pick, plus timings of the other strategies.

Default: 200k edges, take 300. --full: 1 M edges, take 1000 (the NumPy side then needs ~1 min).

    .venv/bin/python bench/sampler.py [--full] [--edges N] [--take K]
"""
import argparse
import time

import numpy as np

import _tarvik as t

K = 0.017453292519943295
D = 12742000.0


def numpy_dispersed(mids, first, take, spacing):
    lat, lon = mids[:, 0], mids[:, 1]

    def dist(i):
        s_lat = np.sin((lat - lat[i]) * K * 0.5)
        s_lon = np.sin((lon - lon[i]) * K * 0.5)
        h = np.cos(lat[i] * K) * np.cos(lat * K) * s_lon * s_lon + s_lat * s_lat
        return D * np.arctan2(np.sqrt(h), np.sqrt(1.0 - h))

    gap = dist(first)
    taken = np.zeros(len(lat), dtype=bool)
    taken[first] = True
    out = [first]
    gap[first] = -np.inf
    while len(out) < take:
        i = int(np.argmax(gap))
        if gap[i] < spacing:
            break
        out.append(i)
        taken[i] = True
        gap = np.minimum(gap, dist(i))
        gap[taken] = -np.inf
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--edges", type=int, default=None)
    ap.add_argument("--take", type=int, default=None)
    args = ap.parse_args()
    m = args.edges or (1_000_000 if args.full else 200_000)
    take = args.take or (1000 if args.full else 300)
    rng = np.random.default_rng(1)
    n = m // 2
    coords = np.column_stack([rng.uniform(41.0, 41.4, n), rng.uniform(-8.8, -8.4, n)])
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    g = t.Graph.from_coo(n, src, dst, np.ones(m), coords)
    s = t.EdgeSampler(g)
    print(f"graph: {n} nodes, {m} edges; take {take}")

    cfg = t.SamplerConfig()
    cfg.strategy = t.SamplingStrategy.CLUSTER_DISPERSED
    cfg.target_count = take
    cfg.min_spacing_m = 0.0
    t0 = time.perf_counter()
    ours = s.sample(cfg)
    our_time = time.perf_counter() - t0

    cs, cd, _ = g.to_coo()
    mids = (coords[cs] + coords[cd]) * 0.5
    t0 = time.perf_counter()
    peer = numpy_dispersed(mids, ours[0], take, 0.0)
    peer_time = time.perf_counter() - t0
    same = sum(a == b for a, b in zip(ours, peer))
    # NumPy's vector sin/cos may differ from libm in the last bit, which can swap near-ties late on
    assert same >= 0.9 * take, f"only {same} of {take} picks agree"
    print(f"tarvik dispersed:        {our_time * 1e3:9.1f} ms  ({len(ours)} edges)")
    print(f"numpy farthest-point:    {peer_time * 1e3:9.1f} ms  ratio = {peer_time / our_time:.2f}  "
          f"({same} of {take} picks identical)")

    for strategy, extra in [
        (t.SamplingStrategy.UNIFORM_RANDOM, {}),
        (t.SamplingStrategy.IMPORTANCE_WEIGHTED, {"weights": rng.uniform(0, 1, m).tolist()}),
        (t.SamplingStrategy.SPATIALLY_STRATIFIED, {"grid_rows": 50, "grid_cols": 50}),
    ]:
        c = t.SamplerConfig()
        c.strategy = strategy
        c.target_count = take
        for k, v in extra.items():
            setattr(c, k, v)
        t0 = time.perf_counter()
        r = s.sample(c)
        print(f"tarvik {strategy.name.lower():<22} {1e3 * (time.perf_counter() - t0):9.1f} ms  ({len(r)} edges)")


if __name__ == "__main__":
    main()
