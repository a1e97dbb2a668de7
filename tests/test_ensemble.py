"""Ensemble and weight sensitivity against direct county_fragility_index calls with the modified
options: every run's seed or weights, then the statistics over those independent results."""
import gc
import math

import pytest

import _tarvik as t
import _tarvik_testing as th
from shared_data import data_path, requires
from test_county import BOX, graph, polygon
from test_metrics import grid_arcs
from test_scenario import BARBELL_COORDS, BARBELL_EDGES, two_way

U64 = 2**64


def prepared(g):
    ch = t.build_ch(g)
    return g, ch, t.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def barbell():
    return prepared(graph(8, two_way(BARBELL_EDGES), BARBELL_COORDS))


@pytest.fixture(scope="module")
def tiny():
    """0 <-> 1 -> 2: three arcs, so the bridge term is the bare bridge count and the index exceeds 1."""
    return prepared(graph(3, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 2.0)], [(0, 0), (0, 1), (0, 2)]))


def county_config(od=3, removed=()):
    c = t.CountyFragilityConfig()
    c.boundary = polygon(BOX)
    c.od_sample_count = od
    # Removed edges make the sampled term, and with it the index, depend on the seed.
    return th.county_config_with_hidden(c, list(removed)) if removed else c


def ratios(result):
    return [[e.fragility_ratio for e in r.edge_fragilities] for r in result.sampled_fragilities]


def ascending_sum(values):
    total = 0.0
    for v in values:
        total += v
    return total


@pytest.mark.parametrize("num_runs, base_seed", [(1, 42), (4, 0), (7, 5), (20, 42), (5, U64 - 2)])
def test_ensemble_matches_direct_runs(barbell, num_runs, base_seed):
    g, ch, idx = barbell
    cfg = t.EnsembleConfig()
    cfg.base_config = county_config(removed=[(0, 1), (1, 0), (5, 6)])
    cfg.base_config.seed = 999  # never used
    cfg.num_runs, cfg.base_seed = num_runs, base_seed
    r = t.ensemble_fragility(g, ch, idx, cfg)

    direct = []
    for i in range(num_runs):
        c = county_config(removed=[(0, 1), (1, 0), (5, 6)])
        c.seed = (base_seed + i) % U64
        direct.append(t.county_fragility_index(g, ch, idx, c))
    assert len(r.ensemble) == num_runs
    assert [x.composite_index for x in r.ensemble] == [d.composite_index for d in direct]
    assert [ratios(x) for x in r.ensemble] == [ratios(d) for d in direct]

    s = sorted(d.composite_index for d in direct)
    if num_runs >= 7:
        assert len(set(s)) > 1  # the fixture does spread the index
    mean = ascending_sum(s) / num_runs
    std = math.sqrt(ascending_sum((x - mean) ** 2 for x in s) / (num_runs - 1)) if num_runs > 1 else 0.0
    assert r.mean_composite == mean and r.std_composite == std
    assert (r.min_composite, r.max_composite) == (s[0], s[-1])
    assert (r.composite_p25, r.composite_p50, r.composite_p75) == (
        s[25 * num_runs // 100], s[num_runs // 2], s[75 * num_runs // 100])
    assert r.coefficient_of_variation == (std / mean if mean > 0 else 0.0)


def test_ensemble_without_runs_is_refused(barbell):
    cfg = t.EnsembleConfig()
    cfg.num_runs = 0
    with pytest.raises(ValueError, match=r"^ensemble_fragility: num_runs must be > 0$"):
        t.ensemble_fragility(*barbell, cfg)


def grid_weights(base, k, d):
    w = list(base)
    scaled = (1.0 + d) * w[k]
    w[k] = 0.0 if scaled < 0.0 else scaled
    total = ((w[0] + w[1]) + w[2]) + w[3]
    return [x / total for x in w] if total > 0.0 else w


def weights_tuple(w):
    return (w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight)


def sensitivity_oracle(g, ch, idx, base_config, r, grid_points):
    """Weights and composite of every run from direct engine calls; then extremes and sensitivities."""
    base = weights_tuple(base_config.weights)
    grid, values, sens = [], [], []
    for k in range(4):
        own = []
        for j in range(grid_points):
            w = grid_weights(base, k, (j * (r + r)) / (grid_points - 1) - r)
            c = county_config(base_config.od_sample_count)
            c.boundary = base_config.boundary
            c.seed, c.betweenness_samples = base_config.seed, base_config.betweenness_samples
            c.weights.bridge_weight, c.weights.connectivity_weight, c.weights.accessibility_weight, \
                c.weights.fragility_weight = w
            grid.append(tuple(w))
            own.append(t.county_fragility_index(g, ch, idx, c).composite_index)
        values += own
        seen = [x for x in own if not math.isnan(x)]
        h = (r + r) * base[k]
        sens.append((max(seen) - min(seen)) / h if h > 0 and seen else 0.0)
    seen = [x for x in values if not math.isnan(x)]
    extremes = (min(seen), max(seen)) if seen else (0.0, 0.0)
    return grid, values, sens, extremes


@pytest.mark.parametrize("case", ["barbell", "tiny"])
@pytest.mark.parametrize("weights, r, grid_points", [
    (None, 0.2, 5),
    ((0.4, 0.0, 0.35, 0.25), 0.5, 2),  # a zero weight: sensitivity 0
    ((0.1, 0.2, 0.3, 0.4), 1.5, 3),  # -150 % clamps the weight to 0
    (None, 0.0, 3),  # nothing moves: every sensitivity 0
    (None, -0.2, 4),  # the grid runs downwards, every sensitivity 0
    ((1.0, 1.0, 1.0, 1.0), 0.3, 6),
])
def test_weight_sensitivity_matches_direct_runs(request, case, weights, r, grid_points):
    g, ch, idx = request.getfixturevalue(case)
    cfg = t.WeightSensitivityConfig()
    cfg.base_config = county_config(od=5)
    cfg.base_config.seed = 17
    if weights is not None:
        w = cfg.base_config.weights
        w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight = weights
    cfg.perturbation_range, cfg.grid_points = r, grid_points
    res = t.weight_sensitivity(g, ch, idx, cfg)

    grid, values, sens, (low, high) = sensitivity_oracle(g, ch, idx, cfg.base_config, r, grid_points)
    assert [weights_tuple(w) for w in res.weight_grid] == grid
    assert res.composite_values == values
    got = [res.sensitivity_bridge, res.sensitivity_connectivity, res.sensitivity_accessibility,
           res.sensitivity_fragility]
    assert got == sens
    assert (res.composite_min, res.composite_max) == (low, high)
    if r <= 0.0:
        assert got == [0.0] * 4
    if case == "tiny" and weights is None:
        # Every index lies above 1: the extremes come from the values, not from 1.0 and 0.0.
        assert low > 1.0
        assert all(x > 0.0 for x in got) == (r > 0.0)


def test_weight_sensitivity_without_a_value(barbell):
    cfg = t.WeightSensitivityConfig()
    cfg.base_config = county_config()
    cfg.perturbation_range = math.nan  # every grid point, weight and index is NaN
    res = t.weight_sensitivity(*barbell, cfg)
    assert len(res.composite_values) == 20 and all(math.isnan(x) for x in res.composite_values)
    assert (res.composite_min, res.composite_max) == (0.0, 0.0)
    assert [res.sensitivity_bridge, res.sensitivity_connectivity, res.sensitivity_accessibility,
            res.sensitivity_fragility] == [0.0] * 4


@pytest.mark.parametrize("grid_points", [0, 1])
def test_grid_of_fewer_than_two_points_is_refused(barbell, grid_points):
    cfg = t.WeightSensitivityConfig()
    cfg.grid_points = grid_points
    with pytest.raises(ValueError, match=r"^weight_sensitivity: grid_points must be at least 2$"):
        t.weight_sensitivity(*barbell, cfg)


def test_what_each_run_keeps_is_counted_before_the_first_run():
    """ensemble_fragility refuses num_runs x ensemble_run_bytes past 2 GiB before its first run. That
    count covers what each run's result holds, here on a 4 x 4 block of a 10 x 10 grid whose entry
    points reach each other around it: bridges, entry points, routes, scores and trips. With the
    routes bounded instead of computed it is larger still."""
    side = 10
    g, ch, ix = prepared(graph(side * side, grid_arcs(side, side),
                               [(float(r), float(c)) for r in range(side) for c in range(side)]))
    c = t.CountyFragilityConfig()
    c.boundary = polygon([(2.5, 2.5), (2.5, 6.5), (6.5, 6.5), (6.5, 2.5)])
    c.od_sample_count = 50
    exact = th.ensemble_run_bytes(g, ch, ix, c, True)
    held = []
    for seed in range(5):
        c.seed = seed
        r = t.county_fragility_index(g, ch, ix, c)
        held.append(th.county_held_bytes(r))
    assert (r.subgraph_nodes, r.entry_point_count) == (16, 12)
    assert max(held) <= exact < th.ensemble_run_bytes(g, ch, ix, c, False)


@pytest.mark.parametrize("config_type", [t.EnsembleConfig, t.WeightSensitivityConfig])
def test_base_config_is_a_view_and_assignment_copies_everything(config_type):
    cfg = config_type()
    b = cfg.base_config
    assert (b.od_sample_count, b.seed, b.betweenness_samples) == (100, 42, 0)
    b.seed = 7
    assert cfg.base_config.seed == 7
    given = th.county_config_with_hidden(t.CountyFragilityConfig(), [(3, 4)], True)
    cfg.base_config = given
    given.seed = 5
    assert cfg.base_config.seed == 42 and th.county_config_hidden(cfg.base_config) == ([(3, 4)], True)
    del cfg
    gc.collect()
    assert b.seed == 42  # the view kept the config alive and shows the assigned value


def test_records(barbell):
    e = t.EnsembleConfig()
    assert (e.num_runs, e.base_seed) == (20, 42)
    w = t.WeightSensitivityConfig()
    assert (w.perturbation_range, w.grid_points) == (0.2, 5)
    for cls in (t.UncertaintyResult, t.WeightSensitivityResult):
        with pytest.raises(TypeError):
            cls()

    e.num_runs = 2
    e.base_config = county_config()
    u = t.ensemble_fragility(*barbell, e)
    first = u.ensemble[0]
    expected = first.composite_index
    w.base_config = county_config()
    s = t.weight_sensitivity(*barbell, w)
    grid = s.weight_grid
    values = s.composite_values
    values.append(1.0)  # a new list on every read
    assert len(s.composite_values) == 20 and len(grid) == 20
    expected_weights = weights_tuple(grid[3])
    del u, s
    gc.collect()
    assert first.composite_index == expected and weights_tuple(grid[3]) == expected_weights

    assert t.ensemble_fragility.__doc__.splitlines()[-1] == \
        "Run county_fragility_index N times with different seeds for variance estimation"
    assert t.weight_sensitivity.__doc__.splitlines()[-1] == \
        "One-at-a-time weight perturbation analysis for composite index stability"
    for fn in (t.ensemble_fragility, t.weight_sensitivity):
        assert "(graph: _tarvik.Graph, ch: _tarvik.CH, shortcut_index: _tarvik.ShortcutIndex, config:" in fn.__doc__


MONACO = data_path("osm", "monaco-2012.osm.pbf")


@requires(MONACO)
def test_monaco_wide_area():
    g, _ = t.load_osm_graph_with_metadata(MONACO)
    g, ch, idx = prepared(g)
    base = county_config(od=60)
    base.boundary = polygon([(43.70, 7.38), (43.70, 7.45), (43.76, 7.45), (43.76, 7.38)])
    base.betweenness_samples = 30
    ens = t.EnsembleConfig()
    ens.base_config = base
    ens.num_runs = 3
    u = t.ensemble_fragility(g, ch, idx, ens)
    assert u.ensemble[0].subgraph_nodes > 1000
    for i, r in enumerate(u.ensemble):
        base.seed = 42 + i
        assert r.composite_index == t.county_fragility_index(g, ch, idx, base).composite_index
    base.seed = 42
    cfg = t.WeightSensitivityConfig()
    cfg.base_config = base
    cfg.grid_points = 2
    res = t.weight_sensitivity(g, ch, idx, cfg)
    grid, values, sens, extremes = sensitivity_oracle(g, ch, idx, base, 0.2, 2)
    assert (res.composite_values, [res.sensitivity_bridge, res.sensitivity_connectivity,
                                   res.sensitivity_accessibility, res.sensitivity_fragility]) == (values, sens)
    assert (res.composite_min, res.composite_max) == extremes
