"""Generators, hazard probabilities and disruption curves against networkx / numpy / scipy peers.

    .venv/bin/python bench/synthetic.py           # default sizes, well under a minute
    .venv/bin/python bench/synthetic.py --full    # the figures of record (1M nodes / 3M edges, 1M-edge curve)
"""
import argparse
import math
import os
import sys
import time

import networkx as nx
import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, report, road_grid_coo  # noqa: E402

import _tarvik as t  # noqa: E402


def bench_generators(n, m, grid_side):
    ours, g = best_of(lambda: t.make_random_graph(n, m), repeat=2)
    peer, ref = best_of(lambda: nx.gnm_random_graph(n, m, seed=42), repeat=1)
    assert g.node_count == ref.number_of_nodes() and g.edge_count == 2 * ref.number_of_edges()
    s, d, _ = g.to_coo()
    und = sp.coo_matrix((np.ones(len(s)), (s, d)), shape=(n, n))
    assert connected_components(und, directed=False)[0] == 1, "random graph must be connected"
    print(f"make_random_graph: {n:,} nodes, {m:,} undirected edges")
    report("make_random_graph", ours, "nx.gnm_random_graph", peer)

    ours, g = best_of(lambda: t.make_grid_graph(grid_side, grid_side))
    peer, ref = best_of(lambda: nx.grid_2d_graph(grid_side, grid_side), repeat=1)
    assert g.edge_count == 2 * ref.number_of_edges()
    report(f"make_grid_graph {grid_side}x{grid_side}", ours, "nx.grid_2d_graph", peer)


def zone_rings(rng, count, lat0, lat1, lon0, lon1):
    rings = []
    for _ in range(count):
        clat, clon = rng.uniform(lat0, lat1), rng.uniform(lon0, lon1)
        k = int(rng.integers(5, 40))
        ang = np.sort(rng.uniform(0, 2 * math.pi, k))
        rad = rng.uniform(0.2, 1.0, k) * 0.25 * (lat1 - lat0)
        rings.append(np.stack([clat + rad * np.sin(ang), clon + rad * np.cos(ang)], axis=1))
    return rings


def numpy_pip(lat, lon, ring):
    """Even-odd rule over all points at once, latitude as y."""
    inside = np.zeros(len(lat), dtype=bool)
    yj, xj = ring[-1]
    for yi, xi in ring:
        crosses = (yi > lat) != (yj > lat)
        with np.errstate(divide="ignore", invalid="ignore"):
            x = (lat - yi) * (xj - xi) / (yj - yi) + xi
        inside ^= crosses & (x > lon)
        yj, xj = yi, xi
    return inside


def bench_hazard(rows, cols, zones_n):
    n, src, dst, w, coords = road_grid_coo(rows, cols)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    rng = np.random.default_rng(3)
    rings = zone_rings(rng, zones_n, coords[:, 0].min(), coords[:, 0].max(), coords[:, 1].min(), coords[:, 1].max())
    probs = rng.uniform(0.05, 0.9, zones_n)
    zones = []
    for ring, p in zip(rings, probs):
        poly = t.Polygon()
        poly.vertices = [t.Coord(float(a), float(b)) for a, b in ring]
        zones.append((poly, float(p)))
    s, d, _ = g.to_coo()

    def peer_fn():
        out = np.full(len(s), 0.01)
        for ring, p in zip(rings, probs):
            inside = numpy_pip(coords[:, 0], coords[:, 1], ring)
            hit = inside[s] & inside[d]
            out[hit] = np.maximum(out[hit], p)
        return out

    ours, got = best_of(lambda: t.hazard_edge_probabilities(g, zones, 0.01))
    peer, ref = best_of(peer_fn)
    assert np.array_equal(got, ref), "hazard probabilities differ from the numpy peer"
    print(f"hazard: {g.edge_count:,} edges x {zones_n} zones  "
          f"({g.edge_count * zones_n / ours / 1e6:.1f} M edge-zones/s ours)")
    report("hazard_edge_probabilities", ours, "numpy even-odd", peer)


def bench_disruption(rows, cols, stages, peer_stages):
    n, src, dst, w, coords = road_grid_coo(rows, cols)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    m = g.edge_count
    rng = np.random.default_rng(9)
    p = rng.random(m) * 0.3
    rounds = t.failure_sequence_from_probabilities(p, -1, stages, 42, True)
    ours, res = best_of(lambda: t.network_disruption(g, rounds), repeat=2)
    s, d, _ = g.to_coo()
    stage = np.where(np.isnan(rounds), np.inf, np.trunc(rounds))

    def scipy_peer():
        curve = []
        for st in range(peer_stages):
            keep = stage > st
            a = sp.coo_matrix((np.ones(int(keep.sum())), (s[keep], d[keep])), shape=(n, n))
            _, lab = connected_components(a, directed=False)
            sizes = np.bincount(lab).astype(np.float64)
            curve.append(1.0 - float((sizes * sizes).sum()) / (float(n) * n))
        return curve

    sl, dl, stl = s.tolist(), d.tolist(), stage.tolist()
    order = np.argsort(stage, kind="stable").tolist()
    h0 = nx.MultiGraph()
    h0.add_nodes_from(range(n))
    h0.add_edges_from(zip(sl, dl, range(m)))

    def nx_peer():
        h = h0.copy()
        curve, pos = [], 0
        for st in range(nx_stages):
            while pos < m and stl[order[pos]] <= st:
                e = order[pos]
                h.remove_edge(sl[e], dl[e], key=e)
                pos += 1
            sq = sum(len(c) ** 2 for c in nx.connected_components(h))
            curve.append(1.0 - sq / (float(n) * n))
        return curve

    scipy_time, ref = best_of(scipy_peer, repeat=1)
    assert np.allclose(res.severed_fraction[:peer_stages], ref, rtol=0, atol=1e-12), "curves differ"
    nx_stages = 3
    nx_time, ref_nx = best_of(nx_peer, repeat=1)
    assert np.allclose(ref_nx, ref[:nx_stages], rtol=0, atol=1e-12)
    print(f"network_disruption: {m:,} edges, {n:,} nodes, {stages} stages "
          f"(peers timed on {peer_stages} / {nx_stages} stages, scaled to the {stages + 1}-entry curve)")
    report("network_disruption", ours, "scipy components/stage", scipy_time * (stages + 1) / peer_stages)
    report("network_disruption", ours, "networkx components/stage", nx_time * (stages + 1) / nx_stages)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="1M nodes / 3M edges generator, 1M-edge disruption curve")
    args = ap.parse_args()
    if args.full:
        bench_generators(10**6, 3 * 10**6, 1000)
        bench_hazard(700, 700, 50)
        bench_disruption(500, 500, 100, 10)
    else:
        bench_generators(5 * 10**4, 15 * 10**4, 200)
        bench_hazard(300, 300, 20)
        bench_disruption(150, 150, 100, 10)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"total {time.perf_counter() - t0:.1f} s")
