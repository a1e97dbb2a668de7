"""Shortest distances by scipy on a graph given as arc arrays, with arcs removed, and a road-like
graph generator for such checks."""
import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg


def lightest_arc_matrix(n, src, dst, w):
    """CSR matrix with one entry per node pair: its lightest parallel arc (positive weights only;
    self-loops never shorten a path and are dropped)."""
    keep = src != dst
    order = np.lexsort((w[keep], dst[keep], src[keep]))
    s, d, wt = src[keep][order], dst[keep][order], w[keep][order]
    first = np.ones(len(s), dtype=bool)
    first[1:] = (s[1:] != s[:-1]) | (d[1:] != d[:-1])
    return sp.csr_matrix((wt[first], (s[first], d[first])), shape=(n, n))


def distances_without(matrix, source, blocked):
    """Distances from source once every arc u -> v of a blocked (u, v) is gone (inf when cut off):
    the arc weighs +inf, which no search relaxes, and the matrix keeps its layout."""
    matrix = matrix.tocsr()
    data = matrix.data.copy()
    for u, v in blocked:
        lo, hi = matrix.indptr[u], matrix.indptr[u + 1]
        data[lo + np.flatnonzero(matrix.indices[lo:hi] == v)] = np.inf
    return csg.dijkstra(sp.csr_matrix((data, matrix.indices, matrix.indptr), shape=matrix.shape), indices=source)


def distance_without(matrix, source, target, u, v):
    """Distance source -> target once every arc u -> v is gone (inf when cut off)."""
    return distances_without(matrix, source, [(u, v)])[target]


def one_way_grid(side, seed):
    """A road-like grid where about a third of the streets run one way, with some parallel arcs."""
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    a = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    b = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    w = rng.uniform(1.0, 5.0, len(a))
    kind = rng.random(len(a))
    src = np.concatenate([a[kind < 0.8], b[kind > 0.45]])
    dst = np.concatenate([b[kind < 0.8], a[kind > 0.45]])
    wt = np.concatenate([w[kind < 0.8], w[kind > 0.45] * rng.uniform(0.9, 1.1, (kind > 0.45).sum())])
    twins = rng.integers(0, len(src), len(src) // 20)
    src, dst = np.concatenate([src, src[twins]]), np.concatenate([dst, dst[twins]])
    wt = np.concatenate([wt, wt[twins] + rng.uniform(-0.5, 0.5, len(twins))])
    return side * side, src, dst, wt
