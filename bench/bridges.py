"""Bridge detection on a road-like network: bridge_edge_info vs igraph and networkx.

The default graph has the size of the Porto road graph (about 273k nodes, 528k arcs): a grid of
junctions with a share of streets missing, every street a chain of degree-2 nodes, plus dead-end
spurs. --full runs about 10 M arcs (networkx is skipped there unless --networkx is given).

    .venv/bin/python bench/bridges.py [--full] [--arcs N] [--networkx] [--repeat R]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of as timed  # noqa: E402

import _tarvik as t  # noqa: E402


def road_like(target_arcs, seed=7):
    rng = np.random.default_rng(seed)
    # about 11 arcs per junction once streets, their chains and the spurs are added
    side = max(3, int(np.sqrt(target_arcs / 11)))
    ids = np.arange(side * side).reshape(side, side)
    a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    keep = rng.random(len(a)) < 0.8
    a, b = a[keep], b[keep]
    n = side * side
    # every street becomes a chain through k intermediate nodes
    k = rng.poisson(2.2, len(a))
    total = int(k.sum())
    mids = np.arange(n, n + total)
    n += total
    starts = np.concatenate([[0], np.cumsum(k)[:-1]])
    us, vs = [], []
    has = k > 0
    us.append(a[~has]); vs.append(b[~has])
    first = mids[starts[has]]
    last = mids[starts[has] + k[has] - 1]
    us.append(a[has]); vs.append(first)
    us.append(last); vs.append(b[has])
    inner = np.ones(total, dtype=bool)
    inner[(starts[has] + k[has] - 1)] = False
    us.append(mids[inner]); vs.append(mids[inner] + 1)
    # dead-end spurs hang off random nodes: every spur edge is a bridge
    spurs = len(a) // 4
    hang = rng.integers(0, n, spurs)
    us.append(hang); vs.append(np.arange(n, n + spurs))
    n += spurs
    u = np.concatenate(us).astype(np.uint32)
    v = np.concatenate(vs).astype(np.uint32)
    return n, u, v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="about 10 M arcs")
    ap.add_argument("--arcs", type=int, default=None)
    ap.add_argument("--networkx", action="store_true", help="also run networkx at --full size")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    target = args.arcs or (10_000_000 if args.full else 527_806)
    n, u, v = road_like(target)
    src = np.concatenate([u, v])
    dst = np.concatenate([v, u])
    g = t.Graph.from_coo(n, src, dst, np.ones(len(src)))
    print(f"graph: {g.node_count} nodes, {g.edge_count} arcs, threads={t.max_threads()}")

    ours, info = timed(lambda: t.bridge_edge_info(g), args.repeat)
    s, d, _ = g.to_coo()
    flag = info.is_bridge.astype(bool)
    lo, hi = np.minimum(s[flag], d[flag]), np.maximum(s[flag], d[flag])
    our_pairs = set(zip(lo.tolist(), hi.tolist()))
    print(f"tarvik bridge_edge_info: {ours * 1e3:9.1f} ms  ({len(our_pairs)} bridges)")

    run_peers("", n, u, v, our_pairs, ours, args)

    # classification: a category filter leaves out the lowest class (about a fifth of the streets)
    ranks = np.random.default_rng(11).integers(0, 5, len(u))
    lab = t.EdgeCategoryLabels()
    rank_of = dict(zip(zip(src.tolist(), dst.tolist()), np.concatenate([ranks, ranks]).tolist()))
    lab.categories = [rank_of[(a, b)] for a, b in zip(s.tolist(), d.tolist())]
    flt = t.make_category_filter(lab, 3)
    ours, cls = timed(lambda: t.classify_bridges(g, flt), args.repeat)
    print(f"tarvik classify_bridges: {ours * 1e3:9.1f} ms  ({cls.structural_count} structural, "
          f"{cls.filter_induced_count} filter-induced; two bridge searches and the filtered graph)")
    kept = ranks <= 3
    run_peers(" (filtered graph only)", n, u[kept], v[kept], set(cls.bridges), ours, args)


def run_peers(label, n, u, v, expected, ours, args):
    """igraph and networkx bridges of the undirected edges u-v, checked against our pairs."""
    import igraph as ig
    import networkx as nx

    ig_graph = ig.Graph(n=n, edges=np.stack([u, v], axis=1).tolist(), directed=False)
    peer, ids = timed(ig_graph.bridges, args.repeat)
    assert {(int(min(u[i], v[i])), int(max(u[i], v[i]))) for i in ids} == expected, "igraph disagrees"
    print(f"igraph bridges{label}: {peer * 1e3:9.1f} ms  ratio = {peer / ours:.2f}")
    if not args.full or args.networkx:
        nxg = nx.Graph()
        nxg.add_nodes_from(range(n))
        nxg.add_edges_from(zip(u.tolist(), v.tolist()))
        peer, found = timed(lambda: list(nx.bridges(nxg)), 1)
        assert {(min(a, b), max(a, b)) for a, b in found} == expected, "networkx disagrees"
        print(f"networkx bridges{label}: {peer * 1e3:9.1f} ms  ratio = {peer / ours:.2f}")

if __name__ == "__main__":
    main()
