"""Staged simplification and polyline thinning.

Degree-2 contraction on a grid whose streets are subdivided into chains of shape nodes, against a
networkx reference contraction (chain walk over nx.Graph degree) on the same input; the answers
must agree on the kept node set and the contracted weights. Douglas-Peucker thinning against the
textbook recursive Python version.
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import report  # noqa: E402

import _tarvik as t  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from test_simplification import ref_dp  # noqa: E402  (textbook recursive version)


def subdivided_grid(rows, cols, per_edge, seed=3):
    rng = np.random.default_rng(seed)
    idx = np.arange(rows * cols).reshape(rows, cols)
    streets = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
    ])
    n = rows * cols
    k = len(streets)
    mids = n + np.arange(k * per_edge).reshape(k, per_edge)
    chains = np.concatenate([streets[:, :1], mids, streets[:, 1:]], axis=1)
    a = chains[:, :-1].ravel()
    b = chains[:, 1:].ravel()
    w = rng.uniform(1, 30, len(a))
    src = np.concatenate([a, b]).astype(np.uint32)
    dst = np.concatenate([b, a]).astype(np.uint32)
    return n + k * per_edge, src, dst, np.concatenate([w, w])


def networkx_contraction(n, src, dst, w):
    """Reference: kept nodes are those whose undirected neighbour count is not 2; each chain's
    forward weight is the sum of its arcs."""
    import networkx as nx
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for a, b, c in zip(src.tolist(), dst.tolist(), w.tolist()):
        g.add_edge(a, b, weight=c)
    und = g.to_undirected(as_view=True)
    kept = [u for u in range(n) if len(und[u]) != 2]
    keep = set(kept)
    total = 0.0
    for a in kept:
        for c in und[a]:
            prev, cur, s = a, c, g[a][c]["weight"]
            while cur not in keep:
                nxt = next(x for x in und[cur] if x != prev)
                s += g[cur][nxt]["weight"]
                prev, cur = cur, nxt
            total += s
    return kept, total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=int, default=120, help="grid side (the issue figure uses ~290 for 1M nodes)")
    ap.add_argument("--per-edge", type=int, default=3)
    args = ap.parse_args()
    n, src, dst, w = subdivided_grid(args.side, args.side, args.per_edge)
    g = t.Graph.from_coo(n, src, dst, w)
    cfg = t.SimplificationConfig()
    cfg.preserve_bridges = False
    t0 = time.perf_counter()
    r = t.simplify_graph(g, config=cfg)
    ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    kept, total = networkx_contraction(n, src, dst, w)
    peer = time.perf_counter() - t0
    assert sorted(r.new_to_original) == kept
    assert math.isclose(float(r.graph.to_coo()[2].sum()), total, rel_tol=1e-9)
    print(f"{n:,} nodes, {len(src):,} arcs -> {r.simplified_nodes:,} nodes, {r.simplified_edges:,} arcs "
          f"(node reduction {n / r.simplified_nodes:.2f}x)")
    report("simplify_graph (degree-2, no hierarchy)", ours, "networkx chain walk", peer)

    # With a hierarchy: the estimate builds a second hierarchy and answers each sampled pair with
    # two hierarchy queries and two bounded access searches.
    ch = t.build_ch(g)
    cfg_est = t.SimplificationConfig()
    cfg_est.preserve_bridges = False
    cfg_est.degradation_samples = 1000
    t0 = time.perf_counter()
    r_est = t.simplify_graph(g, ch=ch, config=cfg_est)
    with_estimate = time.perf_counter() - t0
    d = r_est.degradation
    assert d.od_pairs_sampled == d.pairs_connected_before
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import dijkstra
    s, dd, ww = g.to_coo()
    m_in = csr_matrix((ww, (s, dd)), shape=(n, n))
    pr = np.random.default_rng(2).integers(0, n, (20, 2))
    t0 = time.perf_counter()
    for a, b in pr:
        dijkstra(m_in, indices=int(a))[b]
    peer_pair = (time.perf_counter() - t0) / len(pr) * 2  # one search per graph, before and after
    per_pair = (with_estimate - ours) / max(d.od_pairs_sampled, 1)
    print(f"with hierarchy: {with_estimate:.2f} s in all, {d.od_pairs_sampled} pairs, mean stretch "
          f"{d.mean_stretch:.4f}, connectivity {d.connectivity_ratio:.3f}")
    report("estimate cost per pair (incl. 2nd CH)", per_pair, "scipy 2x dijkstra", peer_pair)

    # Douglas-Peucker on the chain polylines of a graph with wiggly shape points.
    side, per = 60, 25
    n2, src2, dst2, w2 = subdivided_grid(side, side, per)
    rng = np.random.default_rng(1)
    coords = rng.normal(0, 1e-4, (n2, 2)) + [41.1, -8.6]
    r2 = t.simplify_graph(t.Graph.from_coo(n2, src2, dst2, w2, coords), config=cfg)
    geo = r2.edge_geometry
    tol = 5e-5
    t0 = time.perf_counter()
    thin = t.simplify_edge_geometry(geo, tol)
    ours = time.perf_counter() - t0
    sample = range(0, geo.edge_count, 10)
    t0 = time.perf_counter()
    ref = [ref_dp([tuple(p) for p in geo.polyline(e).tolist()], tol) for e in sample]
    peer = (time.perf_counter() - t0) * geo.edge_count / len(sample)
    assert all([tuple(p) for p in thin.polyline(e).tolist()] == r for e, r in zip(sample, ref))
    pts = geo.points.shape[0]
    print(f"{pts:,} polyline points -> {thin.points.shape[0]:,}; ours {pts / ours / 1e6:.1f} M points/s")
    report("simplify_edge_geometry", ours, "python DP (scaled)", peer)


if __name__ == "__main__":
    main()
