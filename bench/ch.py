"""Contraction hierarchy: build time and point-to-point query time against per-pair Dijkstra.

Input: a road-like graph: a perturbed grid of intersections (some streets missing, some one-way,
faster arterials every tenth row and column) whose streets are split into chains of shape nodes,
so that most nodes have degree two as in real road graphs. The default size is that of the Porto
road graph (~273k nodes, ~528k arcs); --full builds the ~1M-node figure.

Peers on the same input: scipy.sparse.csgraph.dijkstra from each source (per pair), and networkx
bidirectional_dijkstra on a smaller graph of the same kind. Distances must agree exactly.

    .venv/bin/python bench/ch.py            # Porto size
    .venv/bin/python bench/ch.py --full     # ~1M nodes
"""
import argparse
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t


def road_like_graph(side, seed=1):
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    streets = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel(), np.repeat(np.arange(side), side - 1)], 1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel(), np.tile(np.arange(side), side - 1)], 1),
    ])
    arterial = streets[:, 2] % 10 == 0
    keep = arterial | (rng.random(len(streets)) > 0.25)
    streets, arterial = streets[keep], arterial[keep]
    pieces = rng.integers(1, 5, len(streets))  # 0..3 shape nodes per street
    next_id = side * side
    src, dst, w, two_way = [], [], [], []
    oneway = (rng.random(len(streets)) < 0.3) & ~arterial
    for (a, b, _), k, fast, ow in zip(streets, pieces, arterial, oneway):
        chain = [a] + list(range(next_id, next_id + k - 1)) + [b]
        next_id += k - 1
        for x, y in zip(chain, chain[1:]):
            src.append(x)
            dst.append(y)
            w.append(float(rng.integers(2, 24) if fast else rng.integers(5, 60)))  # seconds
            two_way.append(not ow)
    src, dst, w, two_way = map(np.array, (src, dst, w, two_way))
    s = np.concatenate([src, dst[two_way]]).astype(np.uint32)
    d = np.concatenate([dst, src[two_way]]).astype(np.uint32)
    ww = np.concatenate([w, w[two_way]])
    return next_id, s, d, ww


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="~1M nodes instead of Porto size")
    ap.add_argument("--queries", type=int, default=10000)
    ap.add_argument("--scipy-pairs", type=int, default=30)
    args = ap.parse_args()
    side = 555 if args.full else 290
    n, s, d, w = road_like_graph(side)
    g = t.Graph.from_coo(n, s, d, w)
    print(f"graph: {g} (road-like grid, side {side})")

    t0 = time.perf_counter()
    ch = t.build_ch(g)
    build = time.perf_counter() - t0
    up, down = map(int, repr(ch).split("up_edges=")[1].rstrip(")").split(", down_edges="))
    print(f"build_ch: {build:.2f} s, {ch}, (U + D) / m = {(up + down) / g.edge_count:.3f}")

    rng = np.random.default_rng(5)
    pairs = rng.integers(0, n, (args.queries, 2))
    q = t.CHQuery(ch)
    q.distance(int(pairs[0, 0]), int(pairs[0, 1]))  # size the workspace
    plist = pairs.tolist()
    t0 = time.perf_counter()
    ours = [q.distance(a, b) for a, b in plist]
    per_query = (time.perf_counter() - t0) / len(plist)
    t0 = time.perf_counter()
    for a, b in plist[:1000]:
        q.route(a, b)
    per_route = (time.perf_counter() - t0) / 1000
    print(f"CHQuery.distance: {per_query * 1e6:.1f} us/query over {len(plist)} random pairs; "
          f"route (with unpacking): {per_route * 1e6:.1f} us")

    mat = csr_matrix((w, (s, d)), shape=(n, n))
    k = args.scipy_pairs
    t0 = time.perf_counter()
    peer = [sp_dijkstra(mat, indices=a)[b] for a, b in plist[:k]]
    scipy_time = (time.perf_counter() - t0) / k
    assert np.array_equal(peer, ours[:k]), "distances disagree with scipy"
    print(f"scipy per-pair dijkstra: {scipy_time * 1e6:.0f} us/pair over {k} pairs; "
          f"ratio = {scipy_time / per_query:.0f}")

    import networkx as nx
    n2, s2, d2, w2 = road_like_graph(60, seed=2)
    g2 = t.Graph.from_coo(n2, s2, d2, w2)
    q2 = t.CHQuery(t.build_ch(g2))
    G = nx.DiGraph()
    G.add_nodes_from(range(n2))
    G.add_weighted_edges_from(zip(s2.tolist(), d2.tolist(), w2.tolist()))
    pairs2 = rng.integers(0, n2, (300, 2)).tolist()
    t0 = time.perf_counter()
    nx_d = []
    for a, b in pairs2:
        try:
            nx_d.append(nx.bidirectional_dijkstra(G, a, b)[0])
        except nx.NetworkXNoPath:
            nx_d.append(np.inf)
    nx_time = (time.perf_counter() - t0) / len(pairs2)
    t0 = time.perf_counter()
    ours2 = [q2.distance(a, b) for a, b in pairs2]
    ours2_time = (time.perf_counter() - t0) / len(pairs2)
    assert np.allclose(nx_d, ours2, rtol=1e-12), "distances disagree with networkx"
    print(f"networkx bidirectional_dijkstra on {g2}: {nx_time * 1e6:.0f} us/pair, ours "
          f"{ours2_time * 1e6:.1f} us; ratio = {nx_time / ours2_time:.0f}")


if __name__ == "__main__":
    main()
