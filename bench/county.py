"""County fragility index: seconds per call with a breakdown, context reuse, and the ratio against
igraph's edge betweenness on the same area (the index's dominant kernel).

Cases:
- a synthetic area of about 10k nodes (a 100 x 100 road grid inside a larger 120 x 120 grid, so the
  area has entry points);
- Franklin County, Ohio, cut from the Columbus extract (about 42k nodes) when the shared data folder holds
  it (the county's first outer ring from the census GeoJSON).

Both sides run betweenness from the same sampled sources (the library's seeded pick, replayed with
the Python MT19937-64) on the area's arcs (parallel arcs reduced to the lightest, as the library
counts them). Rows: our edge_betweenness against igraph's (its kernel is single-threaded; ours on all
threads and on one), and `ratio = igraph betweenness time / our whole index time`. networkx's subset
betweenness checks both answers (an oracle, not timed against). --all-sources also times our index
with betweenness over every node against igraph's time extrapolated from the sample (per-source cost
times node count), labelled as an estimate. --no-networkx skips the oracle.

    .venv/bin/python bench/county.py [--sources K] [--seeds S] [--all-sources] [--skip-columbus]
                                     [--no-networkx]
"""
import argparse
import json
import os
import sys
import time

import igraph as ig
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


def sampled_sources(n, k, seed):
    order = list(range(n))
    mt64.shuffle(order, mt64.MT64(seed))
    return order[:k] if k < n else order


def lightest_arcs(sub):
    """{(u, v): (first arc index, weight)} of the lightest arc per node pair, as the library counts them."""
    src, dst, w = sub.to_coo()
    first = {}
    for i, (u, v, x) in enumerate(zip(src.tolist(), dst.tolist(), w.tolist())):
        if (u, v) not in first or x < first[(u, v)][1]:
            first[(u, v)] = (i, x)
    return first


def per_arc(sub, first, pair_scores, scale):
    """Pair scores placed on the first lightest arc of each pair (the others carry none)."""
    out = np.zeros(sub.edge_count)
    for key, x in pair_scores.items():
        out[first[key][0]] = x * scale
    return out


def igraph_betweenness(sub, first, k, seed):
    """igraph's edge betweenness from the sampled sources; (seconds, per-arc scores)."""
    n = sub.node_count
    pairs = list(first)
    G = ig.Graph(n=n, edges=pairs, directed=True)
    weights = [first[p][1] for p in pairs]
    sources = sampled_sources(n, k, seed)
    secs, eb = timed(lambda: G.edge_betweenness(directed=True, weights=weights, sources=sources))
    scale = n / k if k < n else 1.0
    return secs, per_arc(sub, first, dict(zip(pairs, eb)), scale)


def networkx_betweenness(sub, first, k, seed):
    """networkx subset betweenness over the same sources: the oracle; (seconds, per-arc scores)."""
    n = sub.node_count
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_weighted_edges_from((u, v, x) for (u, v), (_, x) in first.items())
    sources = sampled_sources(n, k, seed)
    secs, sub_scores = timed(lambda: nx.edge_betweenness_centrality_subset(
        G, sources=sources, targets=list(range(n)), normalized=False, weight="weight"))
    scale = n / k if k < n else 1.0
    return secs, per_arc(sub, first, sub_scores, scale)


def check_betweenness(ours, expected, peer_name):
    err = np.max(np.abs(expected - np.array(ours)) / np.maximum(1.0, np.abs(expected)), initial=0.0)
    assert err < 1e-6, f"{peer_name} betweenness disagrees: {err}"


def bench_case(name, g, ring, k, seeds, all_sources, use_nx):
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

    threads = t.max_threads()
    ours_bc, rb = timed(lambda: t.edge_betweenness(sub, bc))
    t.set_max_threads(1)
    ours_bc1, rb1 = timed(lambda: t.edge_betweenness(sub, bc))
    t.set_max_threads(threads)
    assert rb.edge_scores == rb1.edge_scores == r.betweenness.edge_scores, "betweenness differs by thread count"
    first = lightest_arcs(sub)
    peer, expected = igraph_betweenness(sub, first, k, c.seed)
    check_betweenness(r.betweenness.edge_scores, expected, "igraph")
    if use_nx:
        nx_secs, nx_expected = networkx_betweenness(sub, first, k, c.seed)
        check_betweenness(r.betweenness.edge_scores, nx_expected, "networkx")
        print(f"  networkx oracle ({nx_secs:.2f} s) agrees with both")
    report(f"edge_betweenness ({k} src) vs igraph", ours_bc, "igraph", peer)
    report("  (ours on one thread)", ours_bc1, "igraph", peer)
    report(f"whole index vs igraph betweenness ({k} src)", total, "igraph", peer)
    if all_sources:
        c.betweenness_samples = 0
        full, rf = timed(lambda: t.county_fragility_index(g, ch, idx, c))
        estimate = peer / min(k, sub.node_count) * sub.node_count
        print(f"  all sources: ours {full:.2f} s; igraph estimated {estimate:.0f} s "
              f"(per-source cost x {sub.node_count} nodes)   ratio = {estimate / full:6.2f} (estimate)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sources", type=int, default=100, help="sampled betweenness sources (both sides)")
    ap.add_argument("--seeds", type=int, default=10, help="seeds of the context-reuse comparison")
    ap.add_argument("--all-sources", action="store_true", help="also run our index over every source")
    ap.add_argument("--skip-columbus", action="store_true")
    ap.add_argument("--no-networkx", action="store_true", help="skip the networkx oracle")
    args = ap.parse_args()
    cases = [synthetic_case()]
    if not args.skip_columbus:
        franklin = franklin_case()
        if franklin is None:
            print("Columbus extract or county boundaries absent: real-data case skipped")
        else:
            cases.append(franklin)
    for name, g, ring in cases:
        bench_case(name, g, ring, args.sources, args.seeds, args.all_sources, not args.no_networkx)


if __name__ == "__main__":
    main()
