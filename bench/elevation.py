"""Elevation sampling from SRTM tiles and closure-risk classification, against numpy peers.

1. load_srtm_elevation on the Monaco and Andorra road graphs with the shared SRTM tiles (when the
   data exists) and on 1 M generated nodes spread over 4 generated tiles, against a vectorised numpy
   bilinear sampler that reads the same tiles; answers must agree.
2. classify_closure_risk on the same graphs (and a 1 M-edge generated graph) against a vectorised
   numpy classifier; the tier fractions of the real closure-risk maps are printed.

    .venv/bin/python bench/elevation.py [--nodes N] [--repeat R]
"""
import argparse
import math
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, data_path, report  # noqa: E402

import _tarvik as t  # noqa: E402

DATA = data_path()
VOID = -32768
RANKS = {"motorway": 0, "motorway_link": 0, "trunk": 1, "trunk_link": 1, "primary": 2, "primary_link": 2,
         "secondary": 3, "secondary_link": 3, "tertiary": 4, "tertiary_link": 4, "residential": 5,
         "unclassified": 5, "service": 6, "living_street": 6}


def tile_name(latf, lonf):
    return f"{'N' if latf >= 0 else 'S'}{abs(latf):02d}{'E' if lonf >= 0 else 'W'}{abs(lonf):03d}.hgt"


def numpy_sample(coords, folder):
    """The bilinear rule with void fallback, one vectorised pass per tile."""
    lat, lon = coords[:, 0], coords[:, 1]
    latf, lonf = np.floor(lat), np.floor(lon)
    out = np.full(len(coords), np.nan)
    # One integer per cell (geographic coordinates only), grouped with a sort.
    key = (latf.astype(np.int64) + 90) * 1000 + (lonf.astype(np.int64) + 180)
    uniq, inverse = np.unique(key, return_inverse=True)
    for k, cell in enumerate(uniq):
        a, b = int(cell // 1000 - 90), int(cell % 1000 - 180)
        path = os.path.join(folder, tile_name(a, b))
        if not os.path.exists(path):
            continue
        raw = np.fromfile(path, dtype=">i2")
        n = int(round(math.sqrt(raw.size)))
        grid = raw.astype(np.float64).reshape(n, n)
        grid[raw.reshape(n, n) == VOID] = np.nan
        sel = np.nonzero(inverse == k)[0]
        y = (1.0 - (lat[sel] - a)) * (n - 1)
        x = (lon[sel] - b) * (n - 1)
        r0, c0 = y.astype(np.int64), x.astype(np.int64)
        r1, c1 = np.minimum(r0 + 1, n - 1), np.minimum(c0 + 1, n - 1)
        nw, ne, sw, se = grid[r0, c0], grid[r0, c1], grid[r1, c0], grid[r1, c1]
        dy, dx = y - r0, x - c0
        val = (nw * (1 - dx) + ne * dx) * (1 - dy) + (sw * (1 - dx) + se * dx) * dy
        fallback = np.where(~np.isnan(nw), nw, np.where(~np.isnan(ne), ne, np.where(~np.isnan(sw), sw, se)))
        corners_ok = ~(np.isnan(nw) | np.isnan(ne) | np.isnan(sw) | np.isnan(se))
        out[sel] = np.where(corners_ok, val, fallback)
    return out


def numpy_classify(src, dst, elev, labels, moderate=900.0, high=1200.0, severe=1500.0):
    """Tier per edge: the rule tables, vectorised (labels mapped through their distinct values)."""
    m = len(src)
    x = np.fmax(elev[src], elev[dst])
    rank = np.full(m, -1, dtype=np.int64)
    if labels:
        k = min(len(labels), m)
        names, inv = np.unique(np.asarray(labels[:k], dtype=object).astype(str), return_inverse=True)
        lut = np.array([RANKS.get(s, -1) for s in names], dtype=np.int64)
        rank[:k] = lut[inv.ravel()]
    known, nan = rank >= 0, np.isnan(x)
    r = np.where(known, rank, 99)  # an unknown label passes every rank gate
    return np.select(
        [nan & known, nan, (x >= severe) & (r > 3), (x >= high) & (r > 2), x >= moderate],
        [(rank > 4).astype(np.int64), 1, 3, 2, 1], 0).astype(np.uint8)


def agree(a, b):
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(both_nan | np.isclose(a, b, rtol=1e-12, atol=1e-9)))


def bench_sampling(name, g, folder, repeat):
    coords = g.node_coordinates()
    ours, e = best_of(lambda: t.load_srtm_elevation(g, folder), repeat)
    peer, ref = best_of(lambda: numpy_sample(coords, folder), repeat)
    got = np.array(e.node_elevation)
    assert agree(got, ref), f"{name}: elevations differ"
    n = g.node_count
    print(f"  {name}: {n} nodes, {np.count_nonzero(~np.isnan(got))} with elevation, "
          f"{n / ours / 1e6:.2f} M nodes/s")
    report(f"load_srtm_elevation {name}", ours, "numpy", peer)
    return e


def bench_closure(name, g, e, labels, repeat):
    src, dst, _ = g.to_coo()
    elev = np.array(e.node_elevation)
    ours, risk = best_of(lambda: t.classify_closure_risk(g, e, labels), repeat)
    peer, ref = best_of(lambda: numpy_classify(src, dst, elev, labels), repeat)
    got = np.array([int(x) for x in risk.edge_tiers], dtype=np.uint8)
    assert np.array_equal(got, ref), f"{name}: tiers differ"
    print(f"  {name}: {g.edge_count} edges, {g.edge_count / ours / 1e6:.2f} M edges/s")
    report(f"classify_closure_risk {name}", ours, "numpy", peer)
    return risk


def print_fractions(name, risk):
    tiers = list(t.ClosureRiskTier.__members__.items())
    print(f"  {name} tier fractions: " + ", ".join(f"{k} {risk.tier_fraction(v):.4f}" for k, v in tiers))


def real_maps(repeat):
    srtm = os.path.join(DATA, "srtm")
    cases = [("Monaco", "monaco-2012.osm.pbf", "N43E007.hgt"), ("Andorra", "andorra-2025-01-19.osm.pbf", "N42E001.hgt")]
    for name, pbf, tile in cases:
        pbf_path = os.path.join(DATA, "osm", pbf)
        if not (os.path.exists(pbf_path) and os.path.exists(os.path.join(srtm, tile))):
            print(f"{name}: shared data absent, skipped")
            continue
        g, md = t.load_osm_graph_with_metadata(pbf_path)
        print(f"{name}: {g}")
        e = bench_sampling(name, g, srtm, repeat)
        risk = bench_closure(name, g, e, md["highway"], repeat)
        print_fractions(name, risk)


def generated(nodes, repeat):
    rng = np.random.default_rng(3)
    cells = [(46, 7), (46, 8), (45, 7), (45, 8)]
    with tempfile.TemporaryDirectory() as folder:
        n = 1201
        r, c = np.mgrid[0:n, 0:n]
        for k, (a, b) in enumerate(cells):
            z = (800 + 900 * np.sin(r / 97.0 + k) * np.cos(c / 71.0) + 300 * k).astype(np.int16)
            z[rng.random((n, n)) < 0.002] = VOID
            z.astype(">i2").tofile(os.path.join(folder, tile_name(a, b)))
        # Nodes in id order walk along streets, so neighbours share a cell, as in a real extract.
        lat = np.sort(45.0 + 2.0 * rng.random(nodes))
        lon = 7.0 + 2.0 * rng.random(nodes)
        coords = np.stack([lat, lon], axis=1)
        src = np.arange(nodes - 1, dtype=np.uint32)
        g = t.Graph.from_coo(nodes, np.concatenate([src, src + 1]), np.concatenate([src + 1, src]),
                             np.ones(2 * (nodes - 1)), coords=coords)
        print(f"generated: {g} over {len(cells)} tiles of {n}x{n}")
        e = bench_sampling("generated", g, folder, repeat)
        tile_mb = 2 * n * n / 1e6
        one = t.Graph.from_coo(1, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0),
                               coords=np.array([[45.5, 7.5]]))
        load, _ = best_of(lambda: t.load_srtm_elevation(one, folder), repeat)
        print(f"  tile load: {tile_mb / load:.0f} MB/s ({tile_mb:.2f} MB tile, {load * 1e3:.2f} ms)")
        labels = rng.choice(list(RANKS) + ["", "path"], g.edge_count).tolist()
        risk = bench_closure("generated", g, e, labels, repeat)
        print_fractions("generated", risk)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    real_maps(args.repeat)
    generated(args.nodes, args.repeat)


if __name__ == "__main__":
    main()
