"""Cascading overload: seconds per cascade iteration against networkx edge betweenness on the same graph.

Each iteration recomputes every edge's betweenness on the graph without the failed edges; the peer
does the same with networkx. The failed sets of both must agree iteration by iteration.
"""
import time

import networkx as nx
import numpy as np

import _tarvik as t
from common import report, road_grid_coo


def main(rows=32, cols=32, alpha=0.05, max_iterations=3):
    n, src, dst, w, coords = road_grid_coo(rows, cols)
    w = np.round(w)  # whole seconds: equal-length paths are exactly equal on both sides
    g = t.Graph.from_coo(n, src, dst, w, coords)
    s, d, w = g.to_coo()
    arcs = list(zip(s.tolist(), d.tolist()))

    cfg = t.CascadeFragilityConfig()
    cfg.alpha = alpha
    cfg.max_iterations = max_iterations
    t0 = time.perf_counter()
    ours = t.cascade_fragility(g, cfg)
    ours_time = (time.perf_counter() - t0) / (ours.iterations + 1)  # initial loads + one per iteration

    def loads(failed):
        h = nx.DiGraph()
        h.add_nodes_from(range(n))
        h.add_weighted_edges_from((a, b, float(x)) for i, ((a, b), x) in enumerate(zip(arcs, w)) if i not in failed)
        bc = nx.edge_betweenness_centrality(h, normalized=False, weight="weight")
        return np.array([0.0 if i in failed else bc[a] for i, a in enumerate(arcs)])

    t0 = time.perf_counter()
    initial = loads(set())
    cap = np.where(initial > 0, initial * (1 + alpha), np.inf)
    failed = {int(np.argmax(initial))}
    iterations = 0
    for _ in range(max_iterations):
        now = loads(failed)
        new = [i for i in range(len(arcs)) if i not in failed and now[i] > cap[i] * (1 + 1e-12)]
        if not new:
            break
        failed.update(new)
        iterations += 1
    peer_time = (time.perf_counter() - t0) / (iterations + 1)

    assert sorted(ours.failed_edges) == sorted(arcs[i] for i in failed), "failed sets differ"
    assert ours.iterations == iterations
    print(f"grid {rows}x{cols}: {n} nodes, {len(arcs)} arcs; {ours.cascade_size} failed in {ours.iterations} "
          f"iterations, largest component {ours.largest_component_fraction:.3f}")
    report("cascade iteration (betweenness)", ours_time, "networkx", peer_time)


if __name__ == "__main__":
    main()
