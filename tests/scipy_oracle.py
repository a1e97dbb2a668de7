"""Shortest distances by scipy on a graph given as arc arrays, with one arc removed at a time."""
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


def distance_without(matrix, source, target, u, v):
    """Distance source -> target once every arc u -> v is gone (inf when cut off)."""
    without = matrix.copy()
    without[u, v] = 0.0
    without.eliminate_zeros()
    return csg.dijkstra(without, indices=source)[target]
