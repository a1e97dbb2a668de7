"""Region assignment, GeoJSON region loading, the region file, reduced graphs with inter-region
fragility and coarsening, each against a peer on the same input.

    .venv/bin/python bench/regions.py [--nodes N] [--regions R] [--vertices V]

Peers: a vectorised NumPy even-odd assignment (first containing region wins, box pre-filter),
Python's json module for the GeoJSON parse, np.fromfile for the region file, scipy Dijkstra for
the reduced graph and the inter-region curves, and NumPy grouping for coarsening.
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

from common import best_of, data_path, report, road_grid_coo  # noqa: E402

COUNTIES = data_path("census", "us_counties_contiguous_cb2021_simplified.geojson")
PORTO = data_path("osm", "porto-2015.osm.pbf")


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


def grid_regions(xy, side):
    """side x side rectangular regions over the bounding box of the coordinates."""
    lo, hi = xy.min(axis=0) - 1e-9, xy.max(axis=0) + 1e-9
    la, lo_ = np.linspace(lo[0], hi[0], side + 1), np.linspace(lo[1], hi[1], side + 1)
    return [region(f"r{i}_{j}", [(la[i], lo_[j]), (la[i], lo_[j + 1]), (la[i + 1], lo_[j + 1]), (la[i + 1], lo_[j])])
            for i in range(side) for j in range(side)]


def bench_reduced_and_inter_region(rows, side, k_max, runs):
    """Reduced graph + inter-region curves vs scipy: a Dijkstra from every central for the central
    arcs, and a fresh Dijkstra per run over the reduced graph for the most damaged level."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import dijkstra

    n, src, dst, w, xy = road_grid_coo(rows, rows)
    g = t.Graph.from_coo(n, src, dst, w, xy)
    a = t.assign_nodes_to_regions(g, grid_regions(xy, side))
    border = t.summarize_border_edges(g, a)
    ch = t.build_ch(g)
    cfg = t.InterRegionFragilityConfig()
    cfg.k_max, cfg.monte_carlo_runs = k_max, runs

    def ours():
        r = t.build_reduced_geography_graph(g, ch, a, border)
        return r, t.inter_region_fragility(r, cfg)

    ours_time, (r, result) = best_of(ours, repeat=1)

    def peer():
        # central arcs: distances from every central over the original graph
        m = csr_matrix((w, (src, dst)), shape=(n, n))
        centrals = [r.reduced_to_original[c] for c in sorted(r.central_of.values())]
        dist = dijkstra(m, indices=centrals)
        # curves: blocked removal levels rebuilt from scratch over the reduced graph
        rs, rd, rw = r.graph.to_coo()
        k = r.graph.node_count
        from mt64 import MT64, shuffle
        region_of = {rid: i for i, rid in enumerate(a.regions[j].region_id for j in range(len(a.regions)))}
        crossing = {}
        ri = np.array(a.region_index)
        orig = np.array(r.reduced_to_original)
        for u, v in zip(rs.tolist(), rd.tolist()):
            ru, rv = ri[orig[u]], ri[orig[v]]
            if ru != rv:
                crossing.setdefault((min(ru, rv), max(ru, rv)), []).append((u, v))
        curves = []
        keys_all = np.minimum(rs, rd).astype(np.int64) << 32 | np.maximum(rs, rd).astype(np.int64)
        for key in sorted(crossing):
            arcs = crossing[key]
            s_id, t_id = r.central_of[r.node_region[arcs[0][0]]], r.central_of[r.node_region[arcs[0][1]]]
            k_used = min(k_max, len(arcs))
            worst = []
            for run in range(runs):
                order = list(arcs)
                shuffle(order, MT64(cfg.seed + run))
                blocked = {min(p, q) << 32 | max(p, q) for p, q in order[:k_used]}
                keep = ~np.isin(keys_all, list(blocked))
                mm = csr_matrix((rw[keep], (rs[keep], rd[keep])), shape=(k, k))
                worst.append(dijkstra(mm, indices=s_id)[t_id])
            curves.append(worst)
        return dist, centrals, curves, region_of

    peer_time, (dist, centrals, curves, _) = best_of(peer, repeat=1)
    # central arc weights agree with the peer's distances
    rs, rd, rw = r.graph.to_coo()
    row_of = {c: i for i, c in enumerate(centrals)}
    for u, v, wt in zip(rs.tolist(), rd.tolist(), rw.tolist()):
        if r.is_central[u] and a.region_index[r.reduced_to_original[u]] == a.region_index[r.reduced_to_original[v]]:
            assert abs(dist[row_of[r.reduced_to_original[u]], r.reduced_to_original[v]] - wt) <= 1e-9 * wt
    # the most damaged level of every curve agrees with the peer's fresh searches
    got = [[v if v < 1e300 else np.inf for v in p.curve[0].run_values] for p in result.pairs]
    assert len(got) == len(curves)
    for g_runs, p_runs in zip(got, curves):
        assert np.allclose(g_runs, p_runs, rtol=1e-12)
    report(f"reduced graph + inter-region ({n} nodes, {side * side} regions)", ours_time, "scipy", peer_time)


def bench_coarsen_porto(side):
    if not os.path.exists(PORTO):
        print("porto data not available: skipped")
        return
    g = t.load_osm_graph(PORTO, t.SpeedProfile.car())
    xy = g.node_coordinates()
    a = t.assign_nodes_to_regions(g, grid_regions(xy, side))
    border = t.summarize_border_edges(g, a)
    ours, res = best_of(lambda: t.coarsen_graph(g, a, border))
    src, dst, w = g.to_coo()
    ri = np.array(a.region_index)
    R = side * side

    def peer():
        rs, rd = ri[src], ri[dst]
        inside = rs == rd
        internal = np.bincount(rs[inside], minlength=R)
        cross = ~inside
        lo, hi = np.minimum(rs[cross], rd[cross]), np.maximum(rs[cross], rd[cross])
        key = lo * R + hi
        order = np.lexsort((w[cross], key))
        first = np.unique(key[order], return_index=True)
        return internal, first[0], w[cross][order][first[1]]

    peer_time, (internal, keys, wmin) = best_of(peer)
    assert res.internal_edge_counts == internal.tolist()
    cs, cd, cw = res.graph.to_coo()
    up = cs < cd
    assert (cs[up].astype(np.int64) * R + cd[up]).tolist() == keys.tolist() and np.array_equal(cw[up], wmin)
    report(f"coarsen porto ({g.node_count} nodes) to {R} regions", ours, "numpy", peer_time)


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
    bench_reduced_and_inter_region(316, 10, 5, 3)
    bench_coarsen_porto(20)


if __name__ == "__main__":
    main()
