"""Shortcut unpacking reads middles from the hierarchy's arc arrays: they must name, for every
arc_middle entry, the same middle node (first strictly lightest of parallel arcs)."""
import numpy as np
import pytest

import _tarvik as t

hook = pytest.importorskip("_tarvik_testing")


def row_scan(rec, tail, head):
    lvl = rec["level"]
    up = lvl[tail] < lvl[head]
    side = "up" if up else "down"
    row, want = (tail, head) if up else (head, tail)
    off, tgt, w, mid = (rec[f"{side}_{k}"] for k in ("offsets", "targets", "weights", "middle"))
    best = None
    for i in range(off[row], off[row + 1]):
        if tgt[i] == want and (best is None or w[i] < w[best]):
            best = i
    return None if best is None else mid[best]


def graph_with_parallels(seed, n=40, m=160):
    rng = np.random.default_rng(seed)
    s = rng.integers(0, n, m)
    d = rng.integers(0, n, m)
    keep = s != d
    s, d = s[keep], d[keep]
    s = np.concatenate([s, d, s[:10]]).astype(np.uint32)
    d = np.concatenate([d, s[: len(d)], d[:10]]).astype(np.uint32)
    w = rng.integers(1, 6, len(s)).astype(float)  # small integers: many equal-length ties
    return t.Graph.from_coo(n, s, d, w)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("parallel", [False, True])
def test_arc_arrays_agree_with_arc_middle(seed, parallel):
    g = graph_with_parallels(seed)
    cfg = t.CHBuildConfig()
    cfg.parallel = parallel
    rec = hook.ch_arrays(t.build_ch_with_config(g, cfg))
    keys = rec["arc_middle"]
    assert keys
    for key, middle in keys.items():
        tail, head = key >> 32, key & 0xFFFFFFFF
        assert row_scan(rec, tail, head) == middle, (tail, head)


def test_routes_on_a_grid_add_up():
    g = t.make_grid_graph(12, 12)
    s, d, w = g.to_coo()
    arcs = {}
    for a, b, x in zip(s.tolist(), d.tolist(), w.tolist()):
        arcs[(a, b)] = min(x, arcs.get((a, b), np.inf))
    q = t.CHQuery(t.build_ch(g))
    for a, b in [(0, 143), (143, 0), (5, 138), (77, 77)]:
        r = q.route(a, b)
        assert r.path[0] == a and r.path[-1] == b
        assert sum(arcs[(x, y)] for x, y in zip(r.path, r.path[1:])) == pytest.approx(r.distance)
