"""County fragility index: seconds per call with a breakdown, context reuse, and the ratio against
networkx's edge betweenness alone on the same area (the index's dominant kernel).

Cases:
- a synthetic area of about 10k nodes (a 100 x 100 road grid inside a larger 120 x 120 grid, so the
  area has entry points);
- Franklin County, Ohio, cut from the Columbus extract (about 42k nodes) when the shared data folder holds
  it (the county's first outer ring from the census GeoJSON).

networkx cannot run all-source edge betweenness at these sizes in reasonable time, so both sides use
the same sampled sources (the library's seeded pick, replayed with the Python MT19937-64), the answers
are compared, and `ratio = networkx betweenness time / our whole index time`. --all-sources also times
our index with betweenness over every node against networkx's time extrapolated from the sample
(per-source cost times node count), labelled as an estimate.

    .venv/bin/python bench/county.py [--sources K] [--seeds S] [--all-sources] [--skip-columbus]
"""
import argparse
import json
import os
import sys
import time

import networkx as nx
import numpy as np

import _tarvik as t

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import data_path, report, road_grid_coo  # noqa: E402
import mt64  # noqa: E402

OSM = data_path("osm", "columbus-oh.osm.pbf")
COUNTIES = data_path("census", "us_counties_contiguous_cb2021_simplified.geojson")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def polygon(ring):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in ring]
    return p


def synthetic_case():
    n, src, dst, w, coords = road_grid_coo(120, 120)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    # rows and columns 10 .. 109 of the grid (spacing 0.0009 lat, 0.0012 lon)
    lat0, lon0 = 41.1 + 9.5 * 0.0009, -8.7 + 9.5 * 0.0012
    lat1, lon1 = 41.1 + 109.5 * 0.0009, -8.7 + 109.5 * 0.0012
    return "synthetic 100x100 area in a 120x120 grid", g, [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0)]


def franklin_case():
    if not (os.path.exists(OSM) and os.path.exists(COUNTIES)):
        return None
    g, _ = t.load_osm_graph_with_metadata(OSM)
    with open(COUNTIES) as f:
        feature = next(x for x in json.load(f)["features"] if x["properties"]["GEOID"] == "39049")
    ring = [(lat, lon) for lon, lat in feature["geometry"]["coordinates"][0][0]]
    return "Franklin County OH (Columbus extract)", g, ring


def networkx_betweenness(sub, k, seed):
    """networkx subset betweenness over the sources our sample picks; (seconds, per-arc scores)."""
    src, dst, w = sub.to_coo()
    n = sub.node_count
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    best = {}
    for u, v, x in zip(src.tolist(), dst.tolist(), w.tolist()):
        best[(u, v)] = min(best.get((u, v), float("inf")), x)
    G.add_weighted_edges_from((u, v, x) for (u, v), x in best.items())
    order = list(range(n))
    mt64.shuffle(order, mt64.MT64(seed))
    sources = order[:k] if k < n else order
    secs, sub_scores = timed(lambda: nx.edge_betweenness_centrality_subset(
        G, sources=sources, targets=list(range(n)), normalized=False, weight="weight"))
    scale = n / k if k < n else 1.0
    return secs, sub_scores, scale


def check_betweenness(sub, ours, nx_scores, scale):
    src, dst, w = sub.to_coo()
    first = {}
    for i, (u, v, x) in enumerate(zip(src.tolist(), dst.tolist(), w.tolist())):
        if (u, v) not in first or x < first[(u, v)][1]:
            first[(u, v)] = (i, x)
    expected = np.zeros(sub.edge_count)
    for key, x in nx_scores.items():
        expected[first[key][0]] = x * scale
    err = np.max(np.abs(expected - np.array(ours)) / np.maximum(1.0, np.abs(expected)), initial=0.0)
    assert err < 1e-6, f"networkx betweenness disagrees: {err}"


def bench_case(name, g, ring, k, seeds, all_sources):
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    c = t.CountyFragilityConfig()
    c.boundary = polygon(ring)
    c.betweenness_samples = k
    total, r = timed(lambda: t.county_fragility_index(g, ch, idx, c))
    sub_secs, cut = timed(lambda: t.extract_subgraph(g, c.boundary))
    sub = cut.graph
    print(f"\n{name}: area {r.subgraph_nodes} nodes, {r.subgraph_edges} arcs, {r.entry_point_count} entry points, "
          f"{t.max_threads()} threads")
    bc = t.BetweennessConfig()
    bc.sample_sources, bc.seed = k, c.seed
    parts = [
        ("extract_subgraph", sub_secs),
        ("bridges (bridge_edge_info pass)", timed(lambda: t.bridge_edge_info(sub))[0]),
        (f"edge_betweenness ({k} sources)", timed(lambda: t.edge_betweenness(sub, bc))[0]),
        ("algebraic_connectivity", timed(lambda: t.algebraic_connectivity(sub))[0]),
        ("kirchhoff_index", timed(lambda: t.kirchhoff_index(sub))[0]),
    ]
    print(f"  county_fragility_index: {total:.3f} s per call (composite {r.composite_index:.6f})")
    for label, secs in parts:
        print(f"    {label:<34} {secs:8.3f} s")
    rest = total - sum(s for _, s in parts)
    print(f"    {'accessibility + O-D sample (rest)':<34} {max(rest, 0.0):8.3f} s")

    # context reuse over several seeds
    def direct():
        for s in range(seeds):
            c.seed = s
            t.county_fragility_index(g, ch, idx, c)

    def with_context():
        ac = t.AnalysisContextConfig()
        ac.boundary = c.boundary
        ac.simplify = False
        ctx = t.build_analysis_context(g, ch, idx, ac)
        for s in range(seeds):
            c.seed = s
            t.county_fragility_with_context(g, ch, idx, c, ctx)

    d_secs, _ = timed(direct)
    x_secs, _ = timed(with_context)
    print(f"  {seeds} seeds: direct {d_secs:.3f} s, with one context {x_secs:.3f} s, speed-up {d_secs / x_secs:.2f}")
    c.seed = 42

    peer, scores, scale = networkx_betweenness(sub, k, c.seed)
    check_betweenness(sub, r.betweenness.edge_scores, scores, scale)
    report(f"whole index vs nx betweenness ({k} src)", total, "networkx", peer)
    if all_sources:
        c.betweenness_samples = 0
        full, rf = timed(lambda: t.county_fragility_index(g, ch, idx, c))
        estimate = peer / min(k, sub.node_count) * sub.node_count
        print(f"  all sources: ours {full:.2f} s; networkx estimated {estimate:.0f} s "
              f"(per-source cost x {sub.node_count} nodes)   ratio = {estimate / full:6.2f} (estimate)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sources", type=int, default=100, help="sampled betweenness sources (both sides)")
    ap.add_argument("--seeds", type=int, default=10, help="seeds of the context-reuse comparison")
    ap.add_argument("--all-sources", action="store_true", help="also run our index over every source")
    ap.add_argument("--skip-columbus", action="store_true")
    args = ap.parse_args()
    cases = [synthetic_case()]
    if not args.skip_columbus:
        franklin = franklin_case()
        if franklin is None:
            print("Columbus extract or county boundaries absent: real-data case skipped")
        else:
            cases.append(franklin)
    for name, g, ring in cases:
        bench_case(name, g, ring, args.sources, args.seeds, args.all_sources)


if __name__ == "__main__":
    main()
