"""Cascading overload: seconds per cascade iteration against igraph edge betweenness on the same graph.

Each iteration recomputes every edge's betweenness on the graph without the failed edges; the peer
does the same with igraph (its kernel is single-threaded: ours is timed on all threads and on one).
The failed sets must agree iteration by iteration; networkx replays the cascade as an oracle, not
timed against.
"""
import time

import igraph as ig
import networkx as nx
import numpy as np

import _tarvik as t
from common import report, road_grid_coo


def igraph_loads(n, arcs, w):
    def loads(failed):
        keep = [i for i in range(len(arcs)) if i not in failed]
        h = ig.Graph(n=n, edges=[arcs[i] for i in keep], directed=True)
        bc = h.edge_betweenness(directed=True, weights=[float(w[i]) for i in keep])
        out = np.zeros(len(arcs))
        out[keep] = bc
        return out
    return loads


def networkx_loads(n, arcs, w):
    def loads(failed):
        h = nx.DiGraph()
        h.add_nodes_from(range(n))
        h.add_weighted_edges_from((a, b, float(x)) for i, ((a, b), x) in enumerate(zip(arcs, w)) if i not in failed)
        bc = nx.edge_betweenness_centrality(h, normalized=False, weight="weight")
        return np.array([0.0 if i in failed else bc[a] for i, a in enumerate(arcs)])
    return loads


def cascade(loads, n_arcs, alpha, max_iterations):
    """The failed arc set, the iteration count and the seconds per betweenness pass."""
    t0 = time.perf_counter()
    initial = loads(set())
    cap = np.where(initial > 0, initial * (1 + alpha), np.inf)
    failed = {int(np.argmax(initial))}
    iterations = 0
    for _ in range(max_iterations):
        now = loads(failed)
        new = [i for i in range(n_arcs) if i not in failed and now[i] > cap[i] * (1 + 1e-12)]
        if not new:
            break
        failed.update(new)
        iterations += 1
    return failed, iterations, (time.perf_counter() - t0) / (iterations + 1)


def main(rows=32, cols=32, alpha=0.05, max_iterations=3):
    n, src, dst, w, coords = road_grid_coo(rows, cols)
    w = np.round(w)  # whole seconds: equal-length paths are exactly equal on both sides
    g = t.Graph.from_coo(n, src, dst, w, coords)
    s, d, w = g.to_coo()
    arcs = list(zip(s.tolist(), d.tolist()))

    cfg = t.CascadeFragilityConfig()
    cfg.alpha = alpha
    cfg.max_iterations = max_iterations

    def ours_per_iteration():
        t0 = time.perf_counter()
        r = t.cascade_fragility(g, cfg)
        return (time.perf_counter() - t0) / (r.iterations + 1), r  # initial loads + one per iteration

    threads = t.max_threads()
    ours_time, ours = ours_per_iteration()
    t.set_max_threads(1)
    ours_one, ours1 = ours_per_iteration()
    t.set_max_threads(threads)
    assert sorted(ours1.failed_edges) == sorted(ours.failed_edges), "cascade differs by thread count"

    for name, loads in [("igraph", igraph_loads(n, arcs, w)), ("networkx", networkx_loads(n, arcs, w))]:
        failed, iterations, secs = cascade(loads, len(arcs), alpha, max_iterations)
        assert sorted(ours.failed_edges) == sorted(arcs[i] for i in failed), f"failed sets differ from {name}"
        assert ours.iterations == iterations, f"iteration count differs from {name}"
        if name == "igraph":
            peer_time = secs
        else:
            print(f"networkx oracle: same failed set ({secs * 1e3:.0f} ms per iteration)")
    print(f"grid {rows}x{cols}: {n} nodes, {len(arcs)} arcs; {ours.cascade_size} failed in {ours.iterations} "
          f"iterations, largest component {ours.largest_component_fraction:.3f}; {threads} threads")
    report("cascade iteration (betweenness)", ours_time, "igraph", peer_time)
    report("  (ours on one thread)", ours_one, "igraph", peer_time)


if __name__ == "__main__":
    main()
