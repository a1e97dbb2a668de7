"""Scenario fragility and ensembles over the county engine.

- Scenario overhead: scenario_fragility against what a caller would otherwise do by hand, the footprint
  conversion plus two direct county_fragility_index calls (the second with the closed edges removed,
  through the test module when it is built; otherwise the same options twice, which costs the same
  searches). Answers must agree, the bridge count against networkx. `ratio = direct time / ours`: just
  under 1 is expected, the difference being the whole-graph bridge search.
- Ensemble: runs per second of ensemble_fragility against a Python loop of county_fragility_index
  calls with the same seeds (equal composites required).

Cases: a 100 x 100 area inside a 120 x 120 road grid, and the Andorra extract with a flood footprint
over the valley road through Andorra la Vella when the shared data folder holds it.

    .venv/bin/python bench/scenario.py [--side S] [--runs N] [--sources K] [--skip-andorra]
"""
import argparse
import os
import sys

import _tarvik as t

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import best_of, data_path, report, road_grid_coo  # noqa: E402
from bridge_oracle import bridge_keys  # noqa: E402

try:
    import _tarvik_testing as th
except ImportError:  # the test-only module is optional here
    th = None

ANDORRA = data_path("osm", "andorra-2025-01-19.osm.pbf")


def polygon(ring):
    p = t.Polygon()
    p.vertices = [t.Coord(a, b) for a, b in ring]
    return p


def box(lat0, lat1, lon0, lon1):
    return polygon([(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0)])


def grid_case(side):
    outer = side + 20
    n, src, dst, w, coords = road_grid_coo(outer, outer)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    step_lat, step_lon = 0.0009, 0.0012
    area = box(41.1 + 9.5 * step_lat, 41.1 + (side + 9.5) * step_lat,
               -8.7 + 9.5 * step_lon, -8.7 + (side + 9.5) * step_lon)
    # A flood band across the middle rows of the area.
    mid = outer // 2
    flood = box(41.1 + (mid - 3.5) * step_lat, 41.1 + (mid + 3.5) * step_lat,
                -8.7 + 9.5 * step_lon, -8.7 + (side + 9.5) * step_lon)
    return f"grid {side}x{side} area in {outer}x{outer}", g, area, flood


def andorra_case():
    if not os.path.exists(ANDORRA):
        return None
    g, _ = t.load_osm_graph_with_metadata(ANDORRA)
    return ("Andorra, valley-road flood", g, box(42.49, 42.52, 1.49, 1.55), box(42.500, 42.515, 1.505, 1.540))


def networkx_closed_bridges(g, closed):
    keys = bridge_keys(g)
    return sum((u, v) in keys for u, v in closed) // 2


def bench_case(name, g, area, flood, runs, sources):
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    cfg = t.ScenarioConfig()
    cfg.baseline.boundary = area
    cfg.baseline.betweenness_samples = sources
    cfg.hazard_footprint = flood

    ours, r = best_of(lambda: t.scenario_fragility(g, ch, idx, cfg))

    def direct():
        closed = t.edges_in_polygon(g, cfg.hazard_footprint)
        base = t.county_fragility_index(g, ch, idx, cfg.baseline)
        if th is not None:
            scen = th.county_fragility_native(g, ch, idx, cfg.baseline, closed)
        else:
            scen = t.county_fragility_index(g, ch, idx, cfg.baseline)
        return closed, base, scen

    peer, (closed, base, scen) = best_of(direct)
    assert r.baseline.composite_index == base.composite_index
    if th is not None:
        assert r.scenario.composite_index == scen.composite_index
    assert r.edges_blocked == len(closed)
    assert r.bridges_blocked == networkx_closed_bridges(g, closed)
    print(f"\n{name}: {g.node_count} nodes, {g.edge_count} arcs; area {r.baseline.subgraph_nodes} nodes; "
          f"{r.edges_blocked} closed arcs, {r.bridges_blocked} closed bridges; composite "
          f"{r.baseline.composite_index:.6f} -> {r.scenario.composite_index:.6f}; {t.max_threads()} threads")
    report("scenario vs two direct engine calls", ours, "direct", peer)

    ens = t.EnsembleConfig()
    ens.base_config = cfg.baseline
    ens.num_runs = runs
    ours, u = best_of(lambda: t.ensemble_fragility(g, ch, idx, ens), repeat=1)

    def loop():
        c = t.CountyFragilityConfig()
        c.boundary, c.betweenness_samples = cfg.baseline.boundary, sources
        out = []
        for i in range(runs):
            c.seed = ens.base_seed + i
            out.append(t.county_fragility_index(g, ch, idx, c).composite_index)
        return out

    peer, values = best_of(loop, repeat=1)
    assert [x.composite_index for x in u.ensemble] == values
    print(f"  ensemble of {runs}: {runs / ours:.2f} runs/s (mean {u.mean_composite:.6f}, "
          f"std {u.std_composite:.2e})")
    report(f"ensemble ({runs} runs) vs direct loop", ours, "loop", peer)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--side", type=int, default=100, help="side of the grid area")
    ap.add_argument("--runs", type=int, default=10, help="ensemble runs")
    ap.add_argument("--sources", type=int, default=100, help="betweenness sources of every engine run")
    ap.add_argument("--skip-andorra", action="store_true")
    args = ap.parse_args()
    cases = [grid_case(args.side)]
    if not args.skip_andorra:
        andorra = andorra_case()
        if andorra is None:
            print("Andorra extract absent: real-data case skipped")
        else:
            cases.append(andorra)
    for name, g, area, flood in cases:
        bench_case(name, g, area, flood, args.runs, args.sources)


if __name__ == "__main__":
    main()
