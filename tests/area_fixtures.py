"""Small builders shared by the area-analysis tests: graphs with coordinates, boundary polygons."""
import numpy as np

import _tarvik as t

# A boundary that holds every fixture's coordinates.
BOX = [(-1.0, -1.0), (-1.0, 100.0), (100.0, 100.0), (100.0, -1.0)]


def polygon(ring):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in ring]
    return p


def graph(n, arcs, coords):
    """Graph of (source, target, weight) arcs with one (lat, lon) per node."""
    src = np.array([a[0] for a in arcs], dtype=np.uint32)
    dst = np.array([a[1] for a in arcs], dtype=np.uint32)
    w = np.array([a[2] for a in arcs], dtype=float)
    return t.Graph.from_coo(n, src, dst, w, np.array(coords, dtype=float).reshape(n, 2))


def prepared(g):
    """The graph with its hierarchy and shortcut index."""
    ch = t.build_ch(g)
    return g, ch, t.ShortcutIndex(ch)
