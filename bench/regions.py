"""Region assignment, GeoJSON region loading, and (when built) reduced graphs with inter-region
fragility, each against a peer on the same input.

    .venv/bin/python bench/regions.py [--nodes N] [--regions R] [--vertices V]

Peers: a vectorised NumPy even-odd assignment (first containing region wins, box pre-filter),
Python's json module for the GeoJSON parse, and networkx Dijkstra for the reduced-graph weights.
"""
import argparse
import json
import math
import os
import sys
import tempfile

import numpy as np

import _tarvik as t

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from region_oracle import assign  # noqa: E402

from common import best_of, report  # noqa: E402

COUNTIES = "/work/shared/data/census/us_counties_contiguous_cb2021_simplified.geojson"
PORTO = "/work/shared/data/osm/porto-2015.osm.pbf"


def region(rid, ring):
    r = t.RegionSpec()
    r.region_id = rid
    p = t.Polygon()
    p.vertices = [t.Coord(float(a), float(o)) for a, o in ring]
    r.boundary = p
    return r


def star_tiles(k, vertices, rng):
    """k wobbly star rings on a sqrt(k) x sqrt(k) lattice over [0, 1]^2 (neighbours overlap a little)."""
    side = math.ceil(math.sqrt(k))
    rings = []
    for j in range(k):
        cy, cx = (j // side + 0.5) / side, (j % side + 0.5) / side
        ang = np.linspace(0, 2 * math.pi, vertices, endpoint=False)
        rad = (0.55 + 0.1 * np.sin(5 * ang) + rng.uniform(0, 0.05, vertices)) / side
        rings.append(list(zip(cy + rad * np.sin(ang), cx + rad * np.cos(ang))))
    return rings


def bench_assignment(n, k, vertices):
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 1, (n, 2))
    g = t.Graph.from_coo(n, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0), xy)
    rings = star_tiles(k, vertices, rng)
    regions = [region(str(j), r) for j, r in enumerate(rings)]
    ours, a = best_of(lambda: t.assign_nodes_to_regions(g, regions))
    peer, expect = best_of(lambda: assign(xy, rings), repeat=1)
    assert a.region_index == expect.tolist()
    print(f"assignment: {n * k / ours / 1e6:.1f} M node-region tests/s")
    report(f"assign {n} nodes to {k} x {vertices}-vertex", ours, "numpy", peer)


def bench_porto_counties():
    if not (os.path.exists(COUNTIES) and os.path.exists(PORTO)):
        print("porto/counties data not available: skipped")
        return
    g = t.load_osm_graph(PORTO, t.SpeedProfile.car())
    regions = t.load_tiger_counties(COUNTIES)
    # Porto lies outside the counties; move its nodes onto the contiguous U.S. so they land in them.
    xy = g.node_coordinates()
    xy = (xy - xy.min(axis=0)) / np.ptp(xy, axis=0) * [20.0, 50.0] + [28.0, -120.0]
    src, dst, w = g.to_coo()
    g = t.Graph.from_coo(g.node_count, src, dst, w, xy)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in regions]
    ours, a = best_of(lambda: t.assign_nodes_to_regions(g, regions), repeat=1)
    peer, expect = best_of(lambda: assign(xy, rings), repeat=1)
    assert a.region_index == expect.tolist()
    report(f"assign porto ({g.node_count}) to {len(regions)} counties", ours, "numpy", peer)


def bench_geojson():
    if not os.path.exists(COUNTIES):
        print("counties data not available: skipped")
        return
    mb = os.path.getsize(COUNTIES) / 1e6

    def peer_load():
        with open(COUNTIES, encoding="utf-8") as f:
            doc = json.load(f)
        out = []
        for feat in doc["features"]:
            g = feat["geometry"]
            ring = g["coordinates"][0] if g["type"] == "Polygon" else g["coordinates"][0][0]
            out.append((feat["properties"]["GEOID"], [(p[1], p[0]) for p in ring]))
        return out

    ours, regions = best_of(lambda: t.load_regions_geojson(COUNTIES))
    peer, expect = best_of(peer_load)
    assert [(r.region_id, [(c.lat, c.lon) for c in r.boundary.vertices]) for r in regions] == expect
    print(f"geojson: {mb / ours:.1f} MB/s")
    report(f"load_regions_geojson ({mb:.1f} MB)", ours, "json module", peer)


def bench_region_file(n):
    rng = np.random.default_rng(1)
    xy = rng.uniform(0, 1, (n, 2))
    g = t.Graph.from_coo(n, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0), xy)
    a = t.assign_nodes_to_regions(g, [region(str(j), r) for j, r in enumerate(star_tiles(16, 50, rng))])
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "a.tarv")
        t.save_region_assignment(a, path)
        ours, b = best_of(lambda: t.load_region_assignment(path))
        peer, idx = best_of(lambda: np.fromfile(path, dtype="<i4", count=n, offset=20))
        assert b.region_index == idx.tolist()
        report(f"load_region_assignment ({n} nodes)", ours, "np.fromfile", peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--regions", type=int, default=50)
    ap.add_argument("--vertices", type=int, default=200)
    args = ap.parse_args()
    bench_assignment(args.nodes, args.regions, args.vertices)
    bench_porto_counties()
    bench_geojson()
    bench_region_file(args.nodes)


if __name__ == "__main__":
    main()
