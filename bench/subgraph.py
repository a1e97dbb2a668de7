"""extract_subgraph on a million-node graph cut by a 1000-vertex ring vs a vectorised NumPy
even-odd test of the nodes (the NumPy side does only the containment, not the graph assembly).

    .venv/bin/python bench/subgraph.py [--nodes N] [--sides K]
"""
import argparse
import math
import time

import numpy as np

import _tarvik as t


def numpy_even_odd(lat, lon, ring):
    ring = np.asarray(ring)
    inside = np.zeros(lat.shape, dtype=bool)
    ay, ax = ring[:, 0], ring[:, 1]
    by, bx = np.roll(ay, 1), np.roll(ax, 1)
    for i in range(len(ring)):
        straddle = (ay[i] > lat) != (by[i] > lat)
        with np.errstate(divide="ignore", invalid="ignore"):
            x = (lat - ay[i]) * (bx[i] - ax[i]) / (by[i] - ay[i]) + ax[i]
        inside ^= straddle & (x > lon)
    return inside


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--sides", type=int, default=1000)
    args = ap.parse_args()
    rng = np.random.default_rng(3)
    n = args.nodes
    coords = np.column_stack([rng.uniform(41.0, 41.4, n), rng.uniform(-8.8, -8.4, n)])
    src = rng.integers(0, n, 2 * n).astype(np.uint32)
    dst = np.minimum(src + rng.integers(1, 50, 2 * n), n - 1).astype(np.uint32)
    g = t.Graph.from_coo(n, src, dst, rng.uniform(1, 10, 2 * n), coords)
    ang = np.linspace(0, 2 * math.pi, args.sides, endpoint=False)
    rad = 0.15 + 0.03 * np.sin(7 * ang) + rng.uniform(0, 0.02, args.sides)
    ring = np.column_stack([41.2 + rad * np.sin(ang), -8.6 + rad * np.cos(ang)])
    poly = t.Polygon()
    poly.vertices = [t.Coord(a, b) for a, b in ring]
    print(f"graph: {n} nodes, {g.edge_count} arcs; ring of {args.sides} vertices")

    t0 = time.perf_counter()
    sub = t.extract_subgraph(g, poly)
    ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    inside = numpy_even_odd(coords[:, 0], coords[:, 1], ring)
    peer = time.perf_counter() - t0
    assert sub.new_to_original == np.flatnonzero(inside).tolist(), "containment disagrees"
    per_m = 1e6 / n
    print(f"tarvik extract_subgraph: {ours * 1e3 * per_m:9.1f} ms per million nodes  "
          f"({sub.graph.node_count} nodes, {sub.graph.edge_count} arcs kept)")
    print(f"numpy even-odd (nodes):  {peer * 1e3 * per_m:9.1f} ms per million nodes  ratio = {peer / ours:.2f}")


if __name__ == "__main__":
    main()
