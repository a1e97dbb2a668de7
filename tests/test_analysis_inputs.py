"""Inputs of the area and scenario analyses that would otherwise select the wrong nodes or ask for
unbounded memory: polygons with non-finite vertices, and counts beyond their documented bounds."""
import functools
import math

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as h
from area_fixtures import graph, polygon, prepared
from region_oracle import even_odd
from test_metrics import grid_arcs

NAN, INF = math.nan, math.inf
SIDE = 10


def grid(side=SIDE, step=0.02):
    """side x side two-way grid of unit arcs from (38.0, -78.0), `step` degrees apart (10 x 10: around
    (38.1, -77.9))."""
    coords = [(38.0 + step * i, -78.0 + step * j) for i in range(side) for j in range(side)]
    return graph(side * side, grid_arcs(side, side), coords)


@pytest.fixture(scope="module")
def area():
    return prepared(grid())


# A ring around the whole grid, and rings that differ from it in one vertex.
AROUND = [(37.9, -78.1), (38.3, -78.1), (38.3, -77.7), (37.9, -77.7)]
NAN_VERTEX = [(NAN, -78.0), (38.2, -77.8), (37.9, -77.8)]  # held every node of the grid
INF_VERTEX = [(37.9, -78.1), (38.3, -78.1), (38.3, INF), (37.9, -77.7)]
MINUS_INF_VERTEX = [(37.9, -78.1), (-INF, -78.1), (38.3, -77.7)]


def county(ring, od=20):
    c = t.CountyFragilityConfig()
    c.boundary = polygon(ring)
    c.od_sample_count = od
    return c


def context_config(ring):
    c = t.AnalysisContextConfig()
    c.boundary = polygon(ring)
    return c


def scenario(ring=AROUND, footprint=None, od=20):
    c = t.ScenarioConfig()
    c.baseline = county(ring, od)
    if footprint is not None:
        c.hazard_footprint = polygon(footprint)
    return c


def ensemble(ring=AROUND, runs=2, od=20):
    c = t.EnsembleConfig()
    c.base_config = county(ring, od)
    c.num_runs = runs
    return c


def sensitivity(ring=AROUND, points=2, od=20):
    c = t.WeightSensitivityConfig()
    c.base_config = county(ring, od)
    c.grid_points = points
    return c


def progressive(ring=AROUND, runs=2, od=20, strategy=None):
    c = t.ProgressiveFragilityConfig()
    c.base_config = county(ring, od)
    c.monte_carlo_runs = runs
    c.k_max = 1
    if strategy is not None:
        c.selection_strategy = strategy
    return c


def location(lat=38.1, lon=-77.9, radius=3000.0, **fields):
    c = t.LocationFragilityConfig()
    c.center = t.Coord(lat, lon)
    c.radius_meters = radius
    c.monte_carlo_runs = 2
    c.sample_count = 10
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def tiles(size=6000.0, box=(38.0, 38.18, -78.0, -77.82), **fields):
    c = t.TileConfig()
    c.min_lat, c.max_lat, c.min_lon, c.max_lon = box
    c.tile_size_meters = size
    for k, v in fields.items():
        setattr(c.location_config, k, v)
    return c


def regions(*rings):
    out = []
    for j, ring in enumerate(rings):
        r = t.RegionSpec()
        r.region_id = str(j)
        r.boundary = polygon(ring)
        out.append(r)
    return out


FAR = [(10.0, 10.0), (10.0, 11.0), (11.0, 11.0)]  # holds no node of the grid


def reduced(g, ch, ring):
    """Reduced graph of an assignment of the whole grid to region 1, whose boundary then becomes
    `ring` (an assignment's regions are live views)."""
    a = t.assign_nodes_to_regions(g, regions(FAR, AROUND))
    a.regions[1].boundary = polygon(ring)
    return t.build_reduced_geography_graph(g, ch, a, t.summarize_border_edges(g, a))


# (name, the call on (graph, hierarchy, shortcut index) with a ring, message start)
POLYGON_CALLS = [
    ("extract_subgraph", lambda g, ch, ix, ring: t.extract_subgraph(g, polygon(ring)), "extract_subgraph: boundary"),
    ("county_fragility_index", lambda g, ch, ix, ring: t.county_fragility_index(g, ch, ix, county(ring)),
     "county_fragility_index: boundary"),
    ("build_analysis_context", lambda g, ch, ix, ring: t.build_analysis_context(g, ch, ix, context_config(ring)),
     "build_analysis_context: boundary"),
    ("scenario boundary", lambda g, ch, ix, ring: t.scenario_fragility(g, ch, ix, scenario(ring=ring)),
     "scenario_fragility: boundary"),
    ("scenario footprint", lambda g, ch, ix, ring: t.scenario_fragility(g, ch, ix, scenario(footprint=ring)),
     "scenario_fragility: polygon"),
    ("ensemble_fragility", lambda g, ch, ix, ring: t.ensemble_fragility(g, ch, ix, ensemble(ring=ring)),
     "ensemble_fragility: boundary"),
    ("weight_sensitivity", lambda g, ch, ix, ring: t.weight_sensitivity(g, ch, ix, sensitivity(ring=ring)),
     "weight_sensitivity: boundary"),
    ("progressive_fragility", lambda g, ch, ix, ring: t.progressive_fragility(g, ch, ix, progressive(ring=ring)),
     "progressive_fragility: boundary"),
    ("edges_in_polygon", lambda g, ch, ix, ring: t.edges_in_polygon(g, polygon(ring)), "edges_in_polygon: polygon"),
    ("hazard_edge_probabilities",
     lambda g, ch, ix, ring: t.hazard_edge_probabilities(g, [(polygon(AROUND), 0.2), (polygon(ring), 0.5)], 0.0),
     "hazard_edge_probabilities: zone"),
    ("assign_nodes_to_regions", lambda g, ch, ix, ring: t.assign_nodes_to_regions(g, regions(FAR, ring)),
     "assign_nodes_to_regions: region 1 boundary"),
    ("build_reduced_geography_graph", lambda g, ch, ix, ring: reduced(g, ch, ring),
     "build_reduced_geography_graph: region 1 boundary"),
]


@pytest.mark.parametrize("name, call, message", POLYGON_CALLS, ids=[c[0] for c in POLYGON_CALLS])
@pytest.mark.parametrize("ring, bad", [(NAN_VERTEX, 0), (INF_VERTEX, 2), (MINUS_INF_VERTEX, 1)])
def test_polygon_with_a_non_finite_vertex_is_refused(area, name, call, message, ring, bad):
    g, ch, ix = area
    with pytest.raises(ValueError, match=f"^{message} vertex {bad} is not finite$"):
        call(g, ch, ix, ring)


@pytest.mark.parametrize("name, call, message", POLYGON_CALLS, ids=[c[0] for c in POLYGON_CALLS])
@pytest.mark.parametrize("ring", [
    [(38.1, -78.0), (38.1, -77.9), (38.1, -77.8)],  # flat, through grid nodes
    [(38.1, -77.9)] * 3,
    [(37.0, -80.0), (37.1, -80.0)],  # fewer than three vertices
    [],
])
def test_degenerate_finite_polygons_hold_no_node(area, name, call, message, ring):
    g, ch, ix = area
    if name == "progressive_fragility" and len(ring) < 3:
        with pytest.raises(ValueError, match="^progressive_fragility: boundary polygon must have at least 3 vertices$"):
            call(g, ch, ix, ring)
        return
    r = call(g, ch, ix, ring)
    if name == "extract_subgraph":
        assert r.new_to_original == []
    elif name == "county_fragility_index":
        assert r.composite_index == 0.0 and r.subgraph_nodes == 0
    elif name == "build_analysis_context":
        assert not r.valid()
    elif name == "edges_in_polygon":
        assert r == []
    elif name == "hazard_edge_probabilities":
        assert set(r.tolist()) == {0.2}
    elif name == "assign_nodes_to_regions":
        assert r.region_index == [-1] * SIDE * SIDE


# A concave ring over some of the grid, its vertices off the grid lines; the mean of its vertices
# lies nearest to node 33.
CONCAVE = [(37.95, -78.05), (38.15, -77.99), (38.07, -77.935), (38.13, -77.85), (37.97, -77.87)]


def inside_concave(g):
    lat, lon = g.node_coordinates().T
    return even_odd(lat, lon, CONCAVE)


def arcs_inside_concave(g):
    inside = inside_concave(g)
    s, d, _ = g.to_coo()
    return inside[s] & inside[d]


def nearest_node(g, point):
    lat, lon = np.radians(g.node_coordinates()).T
    plat, plon = np.radians(point)
    h = np.sin((lat - plat) / 2) ** 2 + np.cos(lat) * np.cos(plat) * np.sin((lon - plon) / 2) ** 2
    return int(np.argmin(h))


# (name as in POLYGON_CALLS, what the call selected with CONCAVE, the same from the even-odd oracle)
FINITE_RING_SELECTIONS = [
    ("extract_subgraph", lambda r: sorted(r.new_to_original), lambda g: np.flatnonzero(inside_concave(g)).tolist()),
    ("county_fragility_index", lambda r: r.subgraph_nodes, lambda g: int(inside_concave(g).sum())),
    ("edges_in_polygon", lambda r: sorted(r),
     lambda g: sorted(zip(*(a[arcs_inside_concave(g)].tolist() for a in g.to_coo()[:2])))),
    ("hazard_edge_probabilities", lambda r: r.tolist(), lambda g: np.where(arcs_inside_concave(g), 0.5, 0.2).tolist()),
    ("assign_nodes_to_regions", lambda r: r.region_index, lambda g: np.where(inside_concave(g), 1, -1).tolist()),
    # The central of region 1 is the node nearest the mean of its ring's vertices.
    ("build_reduced_geography_graph", lambda r: r.reduced_to_original[r.central_of["1"]],
     lambda g: nearest_node(g, np.mean(CONCAVE, axis=0))),
]


@pytest.mark.parametrize("name, selected, oracle", FINITE_RING_SELECTIONS, ids=[c[0] for c in FINITE_RING_SELECTIONS])
def test_finite_ring_selects_what_the_even_odd_rule_holds(area, name, selected, oracle):
    g, ch, ix = area
    call = dict((c[0], c[1]) for c in POLYGON_CALLS)[name]
    assert 0 < int(inside_concave(g).sum()) < SIDE * SIDE
    assert selected(call(g, ch, ix, CONCAVE)) == oracle(g)


@pytest.mark.parametrize("lat, lon, radius", [(NAN, -77.9, 3000.0), (38.1, INF, 3000.0), (38.1, -77.9, INF),
                                              (38.1, -77.9, NAN), (89.9999999999, -77.9, 1e308)])
def test_location_area_must_be_finite(area, lat, lon, radius):
    g, ch, _ = area
    with pytest.raises(ValueError, match="^location_fragility: (radius_meters must be finite|area .* is not finite)$"):
        t.location_fragility(g, ch, location(lat, lon, radius))
    if not math.isfinite(radius):
        with pytest.raises(ValueError, match="^tiled_fragility_analysis: radius_meters must be finite$"):
            t.tiled_fragility_analysis(g, ch, tiles(radius_meters=radius))


# ---------------------------------------------------------------- counts beyond their bounds

RUNS, OD, BINS, PAIRS = 2**20, 2**20, 2**16, 2**24
STOCHASTIC_RUNS, TRIP_RECORDS, DEGRADATION_SAMPLES, TRIALS = 2**24, 2**24, 2**20, 100
VALIDATION_PAIRS = 2**15
VALIDATORS = [t.validate_fragility, t.validate_shortcut_interaction]


# The most trips 10,000 runs may keep together (num_runs x od_sample_count at most 2^24).
ENSEMBLE_OD = 2**24 // 10000


@functools.lru_cache(maxsize=None)
def wide():
    """A 20 x 20 grid inside AROUND, 400 nodes and 1520 arcs: with ENSEMBLE_OD trips a run's result
    holds about 217 kB, so 10,000 runs would keep more than 2 GiB."""
    return prepared(grid(20, 0.01))


def most_runs():
    """Runs of ENSEMBLE_OD trips whose results fit in 2 GiB on the wide grid, by the count
    ensemble_fragility makes before its first run."""
    g, ch, ix = wide()
    return 2**31 // h.ensemble_run_bytes(g, ch, ix, county(AROUND, ENSEMBLE_OD), True)


def stochastic(od, runs=2):
    c = t.StochasticFragilityConfig()
    c.od_sample_count = od
    c.monte_carlo_runs = runs
    return c


def stochastic_between(pairs, runs):
    c = t.StochasticFragilityConfig()
    c.target = t.StochasticTarget.INTER_REGION
    c.od_pairs = pairs
    c.monte_carlo_runs = runs
    return c


def simplified(g, ch, samples):
    c = t.SimplificationConfig()
    c.degradation_samples = samples
    return t.simplify_graph(g, ch=ch, config=c)


def sampling(total):
    c = t.SamplingConfig()
    c.total_samples = total
    return c


# (name, the call on (graph, hierarchy, shortcut index), message)
COUNT_CALLS = [
    # 2^31 bins asked for 48 GB of per-bin lists.
    ("angular_bins 2^31", lambda g, ch, ix: t.location_fragility(g, ch, location(angular_bins=2**31)),
     f"location_fragility: angular_bins must be at most {BINS}"),
    ("angular_bins", lambda g, ch, ix: t.location_fragility(g, ch, location(angular_bins=BINS + 1)),
     f"location_fragility: angular_bins must be at most {BINS}"),
    ("location runs", lambda g, ch, ix: t.location_fragility(g, ch, location(monte_carlo_runs=RUNS + 1)),
     f"location_fragility: monte_carlo_runs must be at most {RUNS}"),
    # 1 m tiles over a 10 km box: 10^8 tiles.
    ("tiles", lambda g, ch, ix: t.tiled_fragility_analysis(g, ch, tiles(1.0, (38.0, 38.09, -78.0, -77.885))),
     r"tiled_fragility_analysis: tile_size_meters gives 10019 x 10\d\d\d tiles over this box; at most 1000000 tiles"),
    ("tiled bins", lambda g, ch, ix: t.tiled_fragility_analysis(g, ch, tiles(angular_bins=2**32 - 1)),
     f"tiled_fragility_analysis: angular_bins must be at most {BINS}"),
    ("county od", lambda g, ch, ix: t.county_fragility_index(g, ch, ix, county(AROUND, od=OD + 1)),
     f"county_fragility_index: od_sample_count must be at most {OD}"),
    ("scenario od", lambda g, ch, ix: t.scenario_fragility(g, ch, ix, scenario(od=2**32 - 1)),
     f"scenario_fragility: od_sample_count must be at most {OD}"),
    ("ensemble od", lambda g, ch, ix: t.ensemble_fragility(g, ch, ix, ensemble(od=OD + 1)),
     f"ensemble_fragility: od_sample_count must be at most {OD}"),
    ("ensemble runs", lambda g, ch, ix: t.ensemble_fragility(g, ch, ix, ensemble(runs=10001)),
     "ensemble_fragility: num_runs must be at most 10000"),
    ("grid points", lambda g, ch, ix: t.weight_sensitivity(g, ch, ix, sensitivity(points=10001)),
     "weight_sensitivity: grid_points must be at most 10000"),
    ("sensitivity od", lambda g, ch, ix: t.weight_sensitivity(g, ch, ix, sensitivity(od=OD + 1)),
     f"weight_sensitivity: od_sample_count must be at most {OD}"),
    # One list per run, made before the first run: 2^32 runs asked for 100 GB.
    ("progressive runs", lambda g, ch, ix: t.progressive_fragility(g, ch, ix, progressive(runs=2**32 - 1)),
     f"progressive_fragility: monte_carlo_runs must be at most {RUNS}"),
    ("progressive od", lambda g, ch, ix: t.progressive_fragility(g, ch, ix, progressive(od=OD + 1)),
     f"progressive_fragility: od_sample_count must be at most {OD}"),
    ("stochastic od", lambda g, ch, ix: t.stochastic_fragility(g, ch, ix, [0.1] * g.edge_count, stochastic(OD + 1)),
     f"stochastic_fragility: od_sample_count must be at most {OD}"),
    ("sampled pairs", lambda g, ch, ix: t.stratified_sample(g, ch, sampling(PAIRS + 1)),
     f"stratified_sample: total_samples must be at most {PAIRS}"),
    # Each run keeps a record per trip: 17 runs of 2^20 trips asked for 2 GB, 10,000 for 1.1 TB.
    ("ensemble trip records", lambda g, ch, ix: t.ensemble_fragility(g, ch, ix, ensemble(FAR, runs=17, od=OD)),
     f"ensemble_fragility: num_runs x od_sample_count must be at most {TRIP_RECORDS}"),
    # Without a usable pair the runs were never checked, and the zero result came back.
    ("stochastic runs without a pair", lambda g, ch, ix: t.stochastic_fragility(
        g, ch, ix, [0.1] * g.edge_count, stochastic_between([(3, 3), (0, 10**6)], STOCHASTIC_RUNS + 1)),
     f"stochastic_fragility: monte_carlo_runs must be at most {STOCHASTIC_RUNS}"),
    # Every run's whole result is kept, its area's scores and bridges too: counted before the first
    # run, once the area is known. Unbounded, 10,000 runs of all of Andorra kept 9.3 GB.
    ("ensemble results", lambda g, ch, ix: t.ensemble_fragility(*wide(), ensemble(runs=most_runs() + 1, od=ENSEMBLE_OD)),
     r"ensemble_fragility: num_runs must be at most \d+ on an area of 400 nodes and 1520 edges "
     r"\(\d+ runs would keep \d+ bytes of results; at most 2147483648\)"),
    # Read as signed 32-bit values, these two turned negative, passed and played no run.
    ("stochastic runs 2^31", lambda g, ch, ix: t.stochastic_fragility(
        g, ch, ix, [0.1] * g.edge_count, stochastic(2, runs=2**31)),
     f"stochastic_fragility: monte_carlo_runs must be at most {STOCHASTIC_RUNS}"),
    ("stochastic runs 2^32 - 1", lambda g, ch, ix: t.stochastic_fragility(
        g, ch, ix, [0.1] * g.edge_count, stochastic_between([(0, 1)], 2**32 - 1)),
     f"stochastic_fragility: monte_carlo_runs must be at most {STOCHASTIC_RUNS}"),
    ("degradation samples", lambda g, ch, ix: simplified(g, ch, DEGRADATION_SAMPLES + 1),
     f"simplify_graph: degradation_samples must be at most {DEGRADATION_SAMPLES}"),
    # A Dijkstra per pair, holding the interpreter lock: 2^32 - 1 pairs were about 4 hours on a 100-node grid.
    ("validate pairs", lambda g, ch, ix: t.validate(g, t.CHQuery(ch), "sampled", VALIDATION_PAIRS + 1),
     f"validate: pairs must be at most {VALIDATION_PAIRS}"),
] + [(f"{fn.__name__} trials", lambda g, ch, ix, fn=fn: fn(ch, ix, g, sample_count=TRIALS + 1),
      f"{fn.__name__}: sample_count must be at most {TRIALS}") for fn in VALIDATORS]


@pytest.mark.parametrize("name, call, message", COUNT_CALLS, ids=[c[0] for c in COUNT_CALLS])
def test_counts_beyond_their_bound_are_refused(area, name, call, message):
    g, ch, ix = area
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(g, ch, ix)


@pytest.mark.parametrize("name, call", [
    ("angular_bins", lambda g, ch, ix: t.location_fragility(g, ch, location(angular_bins=BINS))),
    ("county od", lambda g, ch, ix: t.county_fragility_index(g, ch, ix, county(AROUND, od=2000))),
    ("progressive runs", lambda g, ch, ix: t.progressive_fragility(g, ch, ix, progressive(runs=300))),
    ("greedy ignores runs", lambda g, ch, ix: t.progressive_fragility(
        g, ch, ix, progressive(runs=2**32 - 1, strategy=t.SelectionStrategy.GREEDY_BETWEENNESS))),
    # Runs over an area without nodes, and pairs on a single node: each trivial, the counts at their bounds.
    ("ensemble trip records", lambda g, ch, ix: t.ensemble_fragility(g, ch, ix, ensemble(FAR, runs=16, od=OD))),
    ("stochastic runs", lambda g, ch, ix: t.stochastic_fragility(
        g, ch, ix, [0.1] * g.edge_count, stochastic_between([], STOCHASTIC_RUNS))),
    ("degradation samples", lambda g, ch, ix: simplified(*prepared(graph(1, [], [(38.0, -78.0)]))[:2],
                                                         DEGRADATION_SAMPLES)),
    ("validate pairs", lambda g, ch, ix: t.validate(g, t.CHQuery(ch), "sampled", VALIDATION_PAIRS)),
    # The check ensemble_fragility makes before its first run, at the most runs that fit (the runs
    # themselves would keep 2 GiB).
    ("ensemble results", lambda g, ch, ix: h.check_ensemble_results(
        *wide(), ensemble(runs=most_runs(), od=ENSEMBLE_OD))),
] + [(f"{fn.__name__} trials", lambda g, ch, ix, fn=fn: fn(ch, ix, g, sample_count=TRIALS)) for fn in VALIDATORS])
def test_counts_within_their_bound_run(area, name, call):
    g, ch, ix = area
    call(g, ch, ix)
