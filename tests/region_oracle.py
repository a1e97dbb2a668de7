"""Independent Python oracles for region assignment and region borders."""
import numpy as np


def even_odd(lat, lon, ring):
    """Even-odd containment of points (arrays lat, lon) in a ring of (lat, lon) vertices.

    Latitude is the vertical axis; an edge counts when exactly one end lies strictly above the point,
    and the point flips when it lies strictly left of the edge's crossing. A repeated closing vertex
    is dropped; fewer than three vertices contain nothing.
    """
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    ring = [tuple(v) for v in ring]
    inside = np.zeros(lat.shape, dtype=bool)
    if len(ring) < 3:
        return inside
    if ring[-1] == ring[0]:
        ring = ring[:-1]
    m = len(ring)
    for i in range(m):
        ai, oi = ring[i]
        aj, oj = ring[i - 1]
        spans = (ai > lat) != (aj > lat)
        if not spans.any():
            continue
        with np.errstate(divide="ignore", invalid="ignore"):
            x = (lat - ai) * (oj - oi) / (aj - ai) + oi
        inside ^= spans & (x > lon)
    return inside


def assign(coords, rings, node_count=None):
    """Region index per node: first ring in list order that contains the node, -1 otherwise."""
    coords = np.asarray(coords, dtype=np.float64).reshape(-1, 2)
    n = len(coords) if node_count is None else node_count
    out = np.full(n, -1, dtype=np.int64)
    lat, lon = coords[:, 0], coords[:, 1]
    for j, ring in enumerate(rings):
        free = np.flatnonzero(out[: len(coords)] < 0)
        if len(free) == 0:
            break
        if len(ring):
            r = np.asarray(ring, dtype=np.float64)
            box = ((lat[free] >= r[:, 0].min()) & (lat[free] <= r[:, 0].max()) &
                   (lon[free] >= r[:, 1].min()) & (lon[free] <= r[:, 1].max()))
            free = free[box]
        hit = even_odd(lat[free], lon[free], ring)
        out[free[hit]] = j
    return out


def borders(graph, region_index):
    """(boundary set, {(a, b): [count, total, min, max]}, unassigned arcs) recomputed from to_coo()."""
    src, dst, w = graph.to_coo()
    ri = np.asarray(region_index, dtype=np.int64)
    boundary = set(np.flatnonzero(ri < 0).tolist())
    done = set()
    summaries, unassigned = {}, 0
    for u, v, wt in zip(src.tolist(), dst.tolist(), w.tolist()):
        e, h = ri[u], ri[v]
        if e >= 0 and u not in done and e != h:
            done.add(u)  # only the first leaving arc of u (CSR order) adds its head
            boundary.update((u, v))
        if e == h:
            continue
        if e < 0 or h < 0:
            unassigned += 1
            continue
        key = (min(e, h), max(e, h))
        s = summaries.setdefault(key, [0, 0.0, wt, wt])
        s[0] += 1
        s[1] += wt
        s[2] = min(s[2], wt)
        s[3] = max(s[3], wt)
    return boundary, summaries, unassigned
