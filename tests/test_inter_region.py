"""Inter-region fragility: every run of every level against networkx on the reduced graph, with the
removal orders predicted by an independent Python MT19937-64."""
import math

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
from mt64 import MT64, shuffle
from shared_data import need
from test_reduced_graph import COLUMBUS, oracle_reduced, road_graph
from test_regions import assignment_of, quadrants

UNREACHABLE = 8.988465674311579e307


def reduced_of(g, cells=None, region_index=None, regions=None, config=None):
    if cells is not None:
        a = t.assign_nodes_to_regions(g, cells)
    else:
        a = region_index
    r = t.build_reduced_geography_graph(g, t.build_ch(g), a, t.summarize_border_edges(g, a),
                                        config or t.ReducedGraphConfig())
    return a, r


def distance(R, s, target, blocked):
    """networkx distance from s to target on the reduced graph without the arcs of `blocked` keys."""
    view = nx.subgraph_view(R, filter_edge=lambda u, v, k: (min(u, v), max(u, v)) not in blocked)
    try:
        return nx.dijkstra_path_length(view, s, target)
    except nx.NetworkXNoPath:
        return None


def expected_pairs(g, a, r, rings, method, config):
    """The result as a list of dicts, computed from the reduced graph's to_coo() and networkx."""
    _, _, _, crossing = oracle_reduced(g, a.region_index, rings, method)
    src, dst, w = r.graph.to_coo()
    R = nx.MultiDiGraph()
    R.add_nodes_from(range(r.graph.node_count))
    R.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
    out = []
    for key in sorted(crossing):
        arcs = crossing[key]
        x, y = arcs[0]
        rx, ry = r.node_region[x], r.node_region[y]
        if rx not in r.central_of or ry not in r.central_of:
            continue
        s, target = r.central_of[rx], r.central_of[ry]
        baseline = distance(R, s, target, set())
        if baseline is None:
            continue
        k_used = min(config.k_max, len(arcs))
        values = [[] for _ in range(k_used + 1)]
        for run in range(config.monte_carlo_runs):
            order = list(arcs)
            shuffle(order, MT64((config.seed + run) % 2**64))
            key = [(min(p, q), max(p, q)) for p, q in order]
            for j in range(k_used + 1):
                # level j has restored arcs k_used - 1 down to k_used - j; restoring an arc frees its
                # road's key even when the other direction was removed too
                keys = set(key[:k_used]) - set(key[k_used - j:k_used])
                values[j].append(distance(R, s, target, keys))
        levels = []
        for j, vals in enumerate(values):
            got = [v for v in vals if v is not None]
            mean = sum(got) / len(got) if got else 0.0
            std = math.sqrt(sum((v - mean) ** 2 for v in got) / (len(got) - 1)) if len(got) > 1 else 0.0
            frac = (len(vals) - len(got)) / len(vals) if vals else 0.0
            levels.append(dict(k=k_used - j, values=vals, mean=mean, std=std, frac=frac))
        L = len(levels)
        out.append(dict(source=rx, target=ry, baseline=baseline, shared=len(arcs), k_used=k_used, levels=levels,
                        auc_inflation=sum(l["mean"] / baseline - 1 for l in levels if l["mean"] > 0) / L,
                        auc_disconnection=sum(l["frac"] for l in levels) / L))
    return out


def assert_matches(result, expect):
    assert len(result.pairs) == len(expect)
    for p, e in zip(result.pairs, expect):
        assert (p.source_region, p.target_region, p.shared_border_edges, p.k_used) == \
            (e["source"], e["target"], e["shared"], e["k_used"])
        assert p.baseline_seconds == pytest.approx(e["baseline"], rel=1e-12)
        assert [l.k for l in p.curve] == [l["k"] for l in e["levels"]]
        for level, el in zip(p.curve, e["levels"]):
            assert len(level.run_values) == len(el["values"])
            for got, want in zip(level.run_values, el["values"]):
                if want is None:
                    assert got >= UNREACHABLE
                else:
                    assert got == pytest.approx(want, rel=1e-12)
            assert level.mean_seconds == pytest.approx(el["mean"], rel=1e-12)
            assert level.std_seconds == pytest.approx(el["std"], rel=1e-9, abs=1e-9)
            assert level.disconnected_frac == el["frac"]
        assert p.auc_inflation == pytest.approx(e["auc_inflation"], rel=1e-9, abs=1e-12)
        assert p.auc_disconnection == pytest.approx(e["auc_disconnection"], rel=1e-12)


@pytest.mark.parametrize("seed, k_max, runs", [(0, 4, 3), (1, 50, 2), (2, 0, 2), (3, 6, 0)])
def test_inter_region_matches_networkx(seed, k_max, runs):
    g = road_graph(160, seed, k=3)
    cells = quadrants(g)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]
    a, r = reduced_of(g, cells)
    cfg = t.InterRegionFragilityConfig()
    assert (cfg.k_max, cfg.monte_carlo_runs, cfg.seed) == (20, 10, 42)
    cfg.k_max, cfg.monte_carlo_runs, cfg.seed = k_max, runs, 2**64 - 1 - seed  # seed + r wraps
    result = t.inter_region_fragility(r, cfg)
    expect = expected_pairs(g, a, r, rings, "centroid", cfg)
    assert expect
    assert_matches(result, expect)
    for p in result.pairs:
        k0 = p.curve[-1]  # everything restored: the undamaged distance in every run
        assert all(v == pytest.approx(p.baseline_seconds, rel=1e-12) for v in k0.run_values)
        if runs == 0:
            assert all(l.run_values == [] and l.mean_seconds == l.disconnected_frac == 0.0 for l in p.curve)
            assert p.auc_inflation == p.auc_disconnection == 0.0
    assert_matches(t.inter_region_fragility(reduced=r, config=cfg), expect)  # equal seeds, equal results


def test_one_road_between_two_regions(tmp_path):
    r"""Regions A = {0, 1} and B = {2, 3} joined only by the two-way road 1 - 2.

        0 --1-- 1 --3-- 2 --1-- 3
    """
    g = t.Graph.from_coo(4, np.array([0, 1, 1, 2, 2, 3], np.uint32), np.array([1, 0, 2, 1, 3, 2], np.uint32),
                         np.array([1.0, 1.0, 3.0, 3.0, 1.0, 1.0]))
    cfg = t.ReducedGraphConfig()
    cfg.method = t.ReducedGraphConfig.Centrality.PROVIDED
    cfg.precomputed_centrals = [0, 3]
    _, r = reduced_of(g, region_index=assignment_of(tmp_path, [0, 0, 1, 1]), config=cfg)
    fc = t.InterRegionFragilityConfig()
    fc.monte_carlo_runs = 4
    [p] = t.inter_region_fragility(r, fc).pairs
    assert (p.source_region, p.target_region, p.baseline_seconds, p.shared_border_edges, p.k_used) == \
        ("A", "B", 5.0, 2, 2)
    cut, half, whole = p.curve
    assert (cut.k, cut.disconnected_frac, cut.mean_seconds, cut.std_seconds) == (2, 1.0, 0.0, 0.0)
    assert all(v >= UNREACHABLE for v in cut.run_values)
    # both arcs are one key: restoring either one reconnects the road
    assert half.run_values == whole.run_values == [5.0] * 4 and half.disconnected_frac == 0.0
    assert p.auc_disconnection == pytest.approx(1 / 3) and p.auc_inflation == 0.0
    curve = p.curve
    del p
    assert curve[0].k == 2  # views keep the result alive


def test_pairs_skipped_without_route_or_central(tmp_path):
    # A -> B one way only: B's central cannot reach A's, and the pair's first arc runs A -> B,
    # so the pair is measured from A; C has no central and is skipped.
    g = t.Graph.from_coo(5, np.array([0, 1, 3], np.uint32), np.array([1, 2, 4], np.uint32), np.ones(3))
    cfg = t.ReducedGraphConfig()
    cfg.method = t.ReducedGraphConfig.Centrality.PROVIDED
    cfg.precomputed_centrals = [0, 2, 99]
    _, r = reduced_of(g, region_index=assignment_of(tmp_path, [0, 0, 1, 1, 2]), config=cfg)
    [p] = t.inter_region_fragility(r).pairs
    assert (p.source_region, p.target_region, p.baseline_seconds) == ("A", "B", 2.0)
    cfg.precomputed_centrals = [1, 2, 4]
    g2 = t.Graph.from_coo(5, np.array([2, 1, 3], np.uint32), np.array([1, 0, 4], np.uint32), np.ones(3))
    _, r = reduced_of(g2, region_index=assignment_of(tmp_path, [0, 0, 1, 1, 2], name="b.tarv"), config=cfg)
    # B -> A: central of B is 2, of A is 1: reachable; B -> C: 3 -> 4, central of B (2) cannot reach 4
    pairs = t.inter_region_fragility(r).pairs
    assert [(p.source_region, p.target_region) for p in pairs] == [("B", "A")]
    # no regions: no graph, no pairs
    _, empty = reduced_of(g, region_index=assignment_of(tmp_path, [-1] * 5, regions=0, name="c.tarv"))
    assert t.inter_region_fragility(empty).pairs == []


def test_config_and_errors(tmp_path):
    cfg = t.InterRegionFragilityConfig()
    for field in ("k_max", "monte_carlo_runs"):
        with pytest.raises(TypeError):
            setattr(cfg, field, -1)
        with pytest.raises(TypeError):
            setattr(cfg, field, 2**32)
    with pytest.raises(TypeError):
        cfg.seed = 2**64
    for cls in (t.InterRegionLevel, t.InterRegionPairResult, t.InterRegionFragilityResult):
        with pytest.raises(TypeError):
            cls()
    g = t.Graph.from_coo(2, np.array([0, 1], np.uint32), np.array([1, 0], np.uint32), np.array([1.0, -1.0]))
    rc = t.ReducedGraphConfig()
    rc.method = t.ReducedGraphConfig.Centrality.PROVIDED
    rc.precomputed_centrals = [0, 1]
    a = assignment_of(tmp_path, [0, 1])
    # No hierarchy is built over a negative arc, and one read back from a file is compared with the
    # graph's arcs first: a negative arc never reaches a reduced graph.
    fine = t.Graph.from_coo(2, np.array([0, 1], np.uint32), np.array([1, 0], np.uint32), np.ones(2))
    t.build_ch(fine).save(str(tmp_path / "fine.tach"))
    with pytest.raises(ValueError, match="^build_reduced_geography_graph: negative edge weight -1.000000 on arc 1 -> 0 "):
        t.build_reduced_geography_graph(g, t.CH.load(str(tmp_path / "fine.tach")), a, t.summarize_border_edges(g, a), rc)
    r = t.build_reduced_geography_graph(fine, t.build_ch(fine), a, t.summarize_border_edges(fine, a), rc)
    cfg.monte_carlo_runs = 2**20 + 1  # refused before any work
    with pytest.raises(ValueError, match=r"^inter_region_fragility: monte_carlo_runs must be at most 1048576$"):
        t.inter_region_fragility(r, cfg)
    with pytest.raises(TypeError):
        t.inter_region_fragility(None)


def test_columbus_quadrants(tmp_path):
    g = t.load_osm_graph(need(COLUMBUS), t.SpeedProfile.car())
    cells = quadrants(g)
    rings = [[(c.lat, c.lon) for c in r.boundary.vertices] for r in cells]
    a, r = reduced_of(g, cells)
    cfg = t.InterRegionFragilityConfig()
    cfg.k_max, cfg.monte_carlo_runs = 10**6, 1  # every shared arc removed at the first level
    result = t.inter_region_fragility(r, cfg)
    expect = expected_pairs(g, a, r, rings, "centroid", cfg)
    assert len(result.pairs) == len(expect) >= 2
    # Every level, from the fully damaged one through the restores to the intact network, is a
    # plain search of the blocked graph: one-way streets are restored one way only.
    for p, e in zip(result.pairs, expect):
        assert (p.source_region, p.target_region, p.k_used) == (e["source"], e["target"], e["shared"])
        assert p.baseline_seconds == pytest.approx(e["baseline"], rel=1e-12)
        for level, want_level in zip(p.curve, e["levels"]):
            [want] = want_level["values"]
            [got] = level.run_values
            assert got >= UNREACHABLE if want is None else got == pytest.approx(want, rel=1e-12)
