"""Progressive removal analysis against independent replays: the pair sample and every run's removal
order drawn with the Python MT19937-64, each level's distances searched from scratch with networkx
on the extracted area (so the incremental restores are checked too), the greedy-betweenness ranking
from edge_betweenness on the area, and the greedy-fragility choice from county evaluations."""
import gc
import math
import pickle
import random
from concurrent.futures import ThreadPoolExecutor

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as th
import mt64
from area_fixtures import BOX, graph, polygon, prepared
from child_peak import PEAK, SANITIZED, run_child
from lock_probe import CHURN_ROUNDS, LockProbe
from shared_data import data_path, requires

INVALID = 4294967295
NONE_EDGE = (INVALID, INVALID)
UNREACHABLE = th.unreachable()
MC, GB, GF = t.SelectionStrategy.MONTE_CARLO, t.SelectionStrategy.GREEDY_BETWEENNESS, t.SelectionStrategy.GREEDY_FRAGILITY



def grid3():
    """3 x 3 two-way grid, 24 arcs, distinct whole weights (sums stay exact).
        0 - 1 - 2
        |   |   |
        3 - 4 - 5
        |   |   |
        6 - 7 - 8
    """
    arcs = []
    for r in range(3):
        for c in range(3):
            u = 3 * r + c
            if c < 2:
                arcs += [(u, u + 1, 1.0 + u), (u + 1, u, 1.0 + u)]
            if r < 2:
                arcs += [(u, u + 3, 2.0 + u), (u + 3, u, 2.0 + u)]
    return graph(9, arcs, [(float(r), float(c)) for r in range(3) for c in range(3)])


def random_area(seed, n=14):
    """Two-way roads between near nodes, a few one-way arcs and one parallel arc; whole weights."""
    rnd = random.Random(seed)
    pts = [(rnd.uniform(0, 10), rnd.uniform(0, 10)) for _ in range(n)]
    arcs = []
    for u in range(n):
        near = sorted(range(n), key=lambda v: (pts[u][0] - pts[v][0]) ** 2 + (pts[u][1] - pts[v][1]) ** 2)[1:3]
        for v in near:
            w = float(rnd.randint(1, 9))
            arcs.append((u, v, w))
            if rnd.random() < 0.8:
                arcs.append((v, u, w))
    arcs.append((arcs[0][0], arcs[0][1], arcs[0][2] + 3.0))
    return graph(n, arcs, pts)


def config(strategy=MC, ring=BOX, od=100, seed=42, **fields):
    c = t.ProgressiveFragilityConfig()
    c.base_config.boundary = polygon(ring)
    c.base_config.od_sample_count = od
    c.base_config.seed = seed
    c.selection_strategy = strategy
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.fixture
def one_thread():
    before = t.max_threads()
    t.set_max_threads(1)
    yield
    t.set_max_threads(before)


# ---------------------------------------------------------------------------------------------
# oracle


class Area:
    """The extracted area as networkx sees it: arcs in subgraph CSR order and the id maps."""

    def __init__(self, g, ring=BOX):
        sub = t.extract_subgraph(g, polygon(ring))
        self.sub = sub
        self.n = sub.graph.node_count
        src, dst, w = sub.graph.to_coo()
        self.arcs = list(zip(src.tolist(), dst.tolist(), w.tolist()))
        self.orig = list(sub.new_to_original)
        self.local = {o: i for i, o in enumerate(self.orig)}
        self.candidates = [(self.orig[a], self.orig[b]) for a, b, _ in self.arcs]

    def dist(self, s, blocked=frozenset()):
        d = nx.DiGraph()
        d.add_nodes_from(range(self.n))
        for a, b, w in self.arcs:
            if (min(a, b), max(a, b)) in blocked or w >= UNREACHABLE:
                continue
            if not d.has_edge(a, b) or d[a][b]["weight"] > w:
                d.add_edge(a, b, weight=w)
        got = nx.single_source_dijkstra_path_length(d, s)
        return [got.get(v, UNREACHABLE) for v in range(self.n)]

    def context(self, od, seed):
        g = mt64.MT64(seed)
        target, attempts = (od, 5 * od) if od > 0 else (20, 100)
        rows, samples = {}, []
        for _ in range(attempts):
            if len(samples) >= target:
                break
            s = mt64.uniform_below(g, self.n)
            d = mt64.uniform_below(g, self.n)
            if s == d:
                continue
            if s not in rows:
                rows[s] = self.dist(s)
            if rows[s][d] < UNREACHABLE:
                samples.append((s, d, rows[s][d]))
        return samples

    def score(self, samples, blocked):
        rows = {s: self.dist(s, blocked) for s in {s for s, _, _ in samples}}
        return state_score([b for _, _, b in samples], [rows[s][d] for s, d, _ in samples])

    def replay(self, samples, order, k):
        """Levels 1 .. k of one removal order, each searched from scratch. The deepest state has the
        first min(k, len(order)) entries removed; each shallower level L unblocks the key of entry L,
        which also frees an earlier entry of the same road (shared key), as the restores do."""
        removed = min(k, len(order))
        key = [(min(a, b), max(a, b)) for a, b, _ in order]
        blocked = set(key[:removed])
        out = [0.0] * k
        deepest = self.score(samples, blocked)
        for level in range(removed, k + 1):
            out[level - 1] = deepest
        for level in range(removed - 1, 0, -1):
            blocked.discard(key[level])
            out[level - 1] = self.score(samples, blocked)
        return out


def state_score(baselines, current):
    m = len(baselines)
    if m == 0:
        return 0.0
    connected, stretch = 0, 0.0
    for b, c in zip(baselines, current):
        if c < UNREACHABLE:
            connected += 1
            stretch += c / b
    cut = 0.6 * (1.0 - connected / m)
    if connected == 0:
        return cut
    s = (stretch / connected - 1.0) / 5.0
    return (0.4 * s if s < 1.0 else 0.4) + cut


def monte_carlo_oracle(area, c, k):
    samples = area.context(c.base_config.od_sample_count, c.base_seed + 999999)
    usable = []
    for s, d in area.candidates:
        a, b = area.local[s], area.local[d]
        w = next(w for x, y, w in area.arcs if (x, y) == (a, b))
        if w != UNREACHABLE:
            usable.append((a, b, w))
    runs = []
    for r in range(c.monte_carlo_runs):
        order = list(usable)
        mt64.shuffle(order, mt64.MT64(c.base_seed + r))
        runs.append(area.replay(samples, order, k))
    return samples, runs


def check_level_statistics(level, values):
    v = sorted(values)
    n = len(v)
    mean = sum(v) / n
    assert level.mean_composite == mean
    std = math.sqrt(sum((x - mean) ** 2 for x in v) / (n - 1)) if n > 1 else 0.0
    assert level.std_composite == pytest.approx(std, rel=1e-12, abs=1e-15)
    assert (level.p25, level.p50, level.p75, level.p90) == (v[25 * n // 100], v[n // 2], v[75 * n // 100],
                                                             v[min(9 * n // 10, n - 1)])
    assert level.iqr == level.p75 - level.p25
    assert level.fraction_disconnected == sum(x >= 0.99 for x in v) / n


def check_summary(r, c):
    """The summary figures recomputed from the curve's own level means."""
    m = [lv.mean_composite for lv in r.curve]
    k = r.k_max_used
    assert len(m) == k + 1 and [lv.k for lv in r.curve] == list(range(k + 1)) and m[0] == 0.0
    assert r.auc_raw == pytest.approx(sum(m), rel=1e-12, abs=0)
    assert r.auc_normalized == pytest.approx(sum(m) / (k + 1), rel=1e-12, abs=0)
    assert r.auc_excess == pytest.approx(sum(m) / k, rel=1e-12, abs=0)
    assert r.critical_k == next((i for i in range(1, k + 1) if m[i] > c.critical_k_threshold), -1)
    rises = [(m[j] - m[j - 1], j) for j in range(1, k + 1) if m[j] - m[j - 1] > 0.01 * c.jump_detection_delta]
    best = max(rises, key=lambda x: (x[0], -x[1])) if rises else (0.0, -1)
    assert (r.jump_magnitude, r.jump_at_k, r.jump_detected) == (best[0], best[1], bool(rises))


def run(g, c):
    g, ch, idx = prepared(g)
    return t.progressive_fragility(g, ch, idx, c)


# ---------------------------------------------------------------------------------------------
# records


def test_config_defaults_and_fields():
    c = t.ProgressiveFragilityConfig()
    assert (c.selection_strategy, c.k_max, c.k_max_fraction, c.monte_carlo_runs, c.base_seed) == (MC, 5, 0.0, 50, 42)
    assert (c.recompute_mode, c.critical_k_threshold, c.jump_detection_delta) == \
        (t.RecomputeMode.FULL_RECOMPUTE, 0.7, 0.15)
    assert (c.base_config.od_sample_count, c.base_config.seed, c.base_config.boundary.vertices) == (100, 42, [])
    c.k_max_fraction = 0.1
    assert c.k_max_fraction == 0.10000000149011612
    base = c.base_config
    base.seed = 7  # a view into the config
    assert c.base_config.seed == 7
    fresh = t.CountyFragilityConfig()
    fresh.od_sample_count = 3
    c.base_config = fresh  # assignment copies
    fresh.od_sample_count = 4
    assert c.base_config.od_sample_count == 3
    del c
    gc.collect()
    assert base.od_sample_count == 3  # the view kept the config alive
    assert not hasattr(t.ProgressiveFragilityConfig(), "edge_filter")


def test_record_surface():
    assert [m.name for m in t.RecomputeMode.__members__.values()] == ["FULL_RECOMPUTE", "FAST_APPROXIMATE"]
    assert int(t.RecomputeMode.FAST_APPROXIMATE) == 1 and t.RecomputeMode(1) == t.RecomputeMode.FAST_APPROXIMATE
    assert pickle.loads(pickle.dumps(t.RecomputeMode.FAST_APPROXIMATE)) == t.RecomputeMode.FAST_APPROXIMATE
    for cls in ("KLevelResult", "ProgressiveFragilityResult"):
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(t, cls)()
    assert t.progressive_fragility.__doc__.splitlines()[-1] == \
        "Progressive elimination fragility: degradation curve under sequential edge removal"
    g, ch, idx = prepared(grid3())
    with pytest.raises(TypeError):
        t.progressive_fragility(g, ch, idx)  # config is required
    with pytest.raises(TypeError):
        t.progressive_fragility(g, ch, idx, None)
    r = t.progressive_fragility(graph=g, ch=ch, shortcut_index=idx, config=config(k_max=2, monte_carlo_runs=2))
    assert " object at " in repr(r) and " object at " in repr(r.curve[1])
    with pytest.raises(AttributeError):
        r.auc_raw = 1.0
    level = r.curve[2]
    values = list(level.run_values)
    del r
    gc.collect()
    assert level.k == 2 and level.run_values == values and level.removed_edge == NONE_EDGE


BAD = [
    (dict(ring=BOX[:2], k_max=0, monte_carlo_runs=0, od=0), "boundary polygon must have at least 3 vertices"),
    (dict(k_max=0, monte_carlo_runs=0, od=0), "k_max must be > 0 or k_max_fraction must be > 0"),
    (dict(k_max=0, k_max_fraction=-1.0), "k_max must be > 0 or k_max_fraction must be > 0"),
    (dict(k_max=0, k_max_fraction=float("nan")), "k_max must be > 0 or k_max_fraction must be > 0"),
    (dict(monte_carlo_runs=0, od=0), "monte_carlo_runs must be > 0 for MONTE_CARLO strategy"),
    (dict(od=0), "od_sample_count must be > 0 for MC/greedy-betweenness"),
    (dict(strategy=GB, od=0), "od_sample_count must be > 0 for MC/greedy-betweenness"),
]


@pytest.mark.parametrize("fields,message", BAD)
def test_refused_options_in_check_order(fields, message):
    with pytest.raises(ValueError, match="^progressive_fragility: " + message + "$"):
        run(grid3(), config(**fields))


def test_greedy_fragility_needs_no_pair_sample():
    r = run(grid3(), config(GF, od=0, k_max=1))
    assert r.k_max_used == 1 and len(r.removal_sequence) == 1


def test_foreign_hierarchy_and_negative_arcs_are_refused(tmp_path):
    g = grid3()
    _, ch, idx = prepared(grid3())
    other = t.build_ch(random_area(1))
    with pytest.raises(ValueError, match=r"^progressive_fragility: hierarchy \(14 nodes\) does not match graph \(9 nodes\)$"):
        t.progressive_fragility(g, other, t.ShortcutIndex(other), config())
    with pytest.raises(ValueError, match="^progressive_fragility: shortcut index was built over another hierarchy$"):
        t.progressive_fragility(g, ch, t.ShortcutIndex(t.build_ch(g)), config())
    # build_ch refuses the negative arc itself; a hierarchy read back from its file meets it when its
    # arcs are compared with the graph's.
    coords = [(0, 0), (0, 1), (1, 1)]
    t.build_ch(graph(3, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)], coords)).save(str(tmp_path / "h.tach"))
    ch = t.CH.load(str(tmp_path / "h.tach"))
    neg = graph(3, [(0, 1, 1.0), (1, 2, -1.0), (2, 0, 1.0)], coords)
    for s in (MC, GB, GF):
        with pytest.raises(ValueError, match="^progressive_fragility: negative edge weight -1.000000 on arc 1 -> 2 "):
            t.progressive_fragility(neg, ch, t.ShortcutIndex(ch), config(s))


def test_unknown_strategy_is_reported_only_when_a_strategy_would_run():
    odd = t.SelectionStrategy(7)  # reachable from Python only through the enum's int constructor
    with pytest.raises(ValueError, match="^progressive_fragility: unknown selection strategy$"):
        run(grid3(), config(odd, k_max=2))
    with pytest.raises(ValueError, match="od_sample_count must be > 0"):
        run(grid3(), config(odd, od=0))
    r = run(grid3(), config(odd, k_max=0, k_max_fraction=0.01))
    assert r.curve == [] and int(r.strategy_used) == 7


def test_call_releases_the_lock_and_works_on_a_copy_of_the_options():
    n = 30
    arcs = [(r * n + c, r * n + c + 1, 1.0 + (r + c) % 3) for r in range(n) for c in range(n - 1)]
    arcs += [(r * n + c, (r + 1) * n + c, 2.0) for r in range(n - 1) for c in range(n)]
    arcs += [(b, a, w) for a, b, w in arcs]
    g, ch, idx = prepared(graph(n * n, arcs, [(float(i // n), float(i % n)) for i in range(n * n)]))
    c = config(MC, k_max=20, monte_carlo_runs=60)

    def churn():
        for _ in range(CHURN_ROUNDS):
            c.k_max = 3
            c.base_config.boundary = polygon([(-1, -1), (-1, 2.5), (2.5, 2.5), (2.5, -1)])
            c.k_max = 20
            c.base_config.boundary = polygon(BOX)

    # Each call begins between two bursts of churn, so with the full grid and k_max 20, and must
    # answer for those whatever the churn does while it runs; one call at least must see five
    # bursts (bounded retries: a call may be over before the helper thread gets a CPU).
    with LockProbe(churn) as probe:
        runs = probe.runs_until_released(lambda: t.progressive_fragility(g, ch, idx, c), min_stamps=5)
    assert [(r.result.subgraph_nodes, r.result.k_max_used) for r in runs] == [(900, 20)] * len(runs)


# ---------------------------------------------------------------------------------------------
# sizes


@pytest.mark.parametrize("k_max,fraction,k", [
    (5, 0.0, 5), (50, 0.0, 23), (0, 0.25, 6), (9, 0.25, 6), (0, 0.01, 0),
    (0, 1e30, 23), (0, float("inf"), 23), (0, 2.0**28, 23),
])
def test_removal_count(k_max, fraction, k):
    r = run(grid3(), config(GB, k_max=k_max, k_max_fraction=fraction))
    assert (r.subgraph_nodes, r.subgraph_edges, r.k_max_used) == (9, 24, k)
    assert len(r.curve) == (k + 1 if k else 0)
    if not k:
        assert (r.critical_k, r.jump_at_k, r.auc_raw, r.removal_sequence) == (-1, -1, 0.0, [])


SMALL_RING = [(-1, -1), (-1, 1.5), (1, 1.5), (1, -1)]


@pytest.mark.parametrize("strategy", [MC, GB, GF])
@pytest.mark.parametrize("coords,arcs,nodes", [
    ([(0, 0), (5, 5), (6, 6)], [(1, 2, 1.0)], 0),              # one node inside
    ([(0, 0), (9, 9), (0, 1)], [(1, 0, 1.0)], 2),              # two nodes inside, no arc between them
    ([(0, 0), (0, 1), (5, 5)], [(0, 1, 1.0), (1, 2, 1.0)], 2),  # one candidate only
])
def test_too_small_areas_give_empty_curve(strategy, coords, arcs, nodes):
    r = run(graph(3, arcs, coords), config(strategy, ring=SMALL_RING, k_max=4))
    assert (r.curve, r.k_max_used, r.critical_k, r.jump_at_k, r.jump_detected) == ([], 0, -1, -1, False)
    assert r.subgraph_nodes == nodes and r.strategy_used == strategy


# ---------------------------------------------------------------------------------------------
# Monte Carlo


@pytest.mark.parametrize("make,k,runs,od,seed", [
    (grid3, 3, 1, 6, 42),
    (grid3, 5, 4, 10, 9),
    pytest.param(lambda: random_area(3), 4, 3, 3, 5, id="one-way and parallel arcs"),
    (lambda: random_area(8), 1, 2, 7, 11),
])
def test_monte_carlo_matches_replay(one_thread, make, k, runs, od, seed):
    g = make()
    c = config(MC, od=od, k_max=k, monte_carlo_runs=runs, base_seed=seed)
    r = run(g, c)
    area = Area(g)
    samples, want = monte_carlo_oracle(area, c, r.k_max_used)
    assert r.k_max_used == k and samples and r.removal_sequence == []
    for level in range(1, k + 1):
        got = r.curve[level]
        assert got.run_values == [w[level - 1] for w in want]  # one thread: run order
        assert got.removed_edge == NONE_EDGE
        check_level_statistics(got, got.run_values)
    assert r.curve[0].run_values == [] and r.curve[0].std_composite == 0.0
    check_summary(r, c)


def test_monte_carlo_with_unusable_candidates_stops_at_the_usable_ones(one_thread):
    # Arcs at the unreachable weight cannot be candidates; with only 2 usable among 4, k = 3
    # still gives 3 levels, levels 2 and 3 scoring the state with both usable edges removed. The
    # two usable ones are one road: restoring the second unblocks it, so level 1 is unharmed.
    g = graph(4, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, UNREACHABLE), (2, 3, UNREACHABLE)],
              [(0, 0), (0, 1), (0, 2), (0, 3)])
    c = config(MC, od=10, k_max=3, monte_carlo_runs=3, base_seed=1)
    r = run(g, c)
    area = Area(g)
    samples, want = monte_carlo_oracle(area, c, 3)
    assert r.k_max_used == 3 and samples
    for level in range(1, 4):
        assert r.curve[level].run_values == [w[level - 1] for w in want]
    assert r.curve[3].run_values == r.curve[2].run_values == [0.6] * 3 and r.curve[1].run_values == [0.0] * 3
    assert r.curve[3].fraction_disconnected == 0.0


def test_monte_carlo_without_pairs_or_usable_candidates_keeps_zero_levels():
    # Only arc 0 -> 1 and its twin at the unreachable weight: pairs exist, one usable candidate.
    g = graph(2, [(0, 1, 2.0), (1, 0, UNREACHABLE)], [(0, 0), (0, 1)])
    r = run(g, config(MC, k_max=1, monte_carlo_runs=2))
    assert r.k_max_used == 1 and [lv.mean_composite for lv in r.curve] == [0.0, 0.0]
    assert r.curve[1].run_values == [] and r.curve[1].k == 1


# ---------------------------------------------------------------------------------------------
# greedy strategies


@pytest.mark.parametrize("make,k,od,seed,samples", [
    (grid3, 4, 5, 42, 0),
    (lambda: random_area(4), 5, 30, 3, 0),
    (lambda: random_area(6), 3, 25, 8, 5),
])
def test_greedy_betweenness_matches_replay(make, k, od, seed, samples):
    g = make()
    c = config(GB, od=od, seed=seed, k_max=k)
    c.base_config.betweenness_samples = samples
    r = run(g, c)
    area = Area(g)
    bc = t.BetweennessConfig()
    bc.sample_sources, bc.seed = samples, seed
    scores = t.edge_betweenness(area.sub.graph, bc).edge_scores
    table = {}
    for j, (a, b, w) in enumerate(area.arcs):
        # A pair of parallel arcs (random_area has one) scores the sum of their scores.
        table[(a, b)] = (a, b, w, table.get((a, b), (a, b, w, 0.0))[3] + scores[j])
    score_of = {(s, d): table[(area.local[s], area.local[d])] for s, d in area.candidates}
    # Highest scores first; the order within a tie is free, so the replay follows the order chosen.
    assert [score_of[e][3] for e in r.removal_sequence] == sorted((score_of[e][3] for e in area.candidates), reverse=True)[:k]
    assert [lv.removed_edge for lv in r.curve[1:]] == r.removal_sequence
    ctx = area.context(max(od, 20), seed)
    want = area.replay(ctx, [score_of[e][:3] for e in r.removal_sequence], k)
    assert [lv.mean_composite for lv in r.curve[1:]] == want
    assert all(lv.run_values == [] and lv.p50 == 0.0 for lv in r.curve)
    check_summary(r, c)


def parallel_pair_path(heavy_first):
    r"""Two-way path along the equator, 0 and 1 joined both ways by arcs of weight 1 and 10, the
    heavy ones first in their rows or last:

        2 --1-- 0 ==1/10== 1 --1-- 3

    The pair (0, 1) carries every path between the halves, 4 pairs (through its light arc), against 3
    for each other road; from node 0 the shortest-path arcs are 0 -> 1, 0 -> 2 and 1 -> 3."""
    pair = [(0, 1, 10.0), (0, 1, 1.0)] if heavy_first else [(0, 1, 1.0), (0, 1, 10.0)]
    arcs = pair + [(0, 2, 1.0)] + [(b, a, w) for a, b, w in pair] + [(1, 3, 1.0), (2, 0, 1.0), (3, 1, 1.0)]
    return graph(4, arcs, [(0.0, 0.0), (0.0, 0.01), (0.0, -0.01), (0.0, 0.02)])


def location_first_removal(g):
    cfg = t.LocationFragilityConfig()
    cfg.strategy, cfg.removal_fraction = GB, 0.3  # one removal out of the three arcs
    return t.location_fragility(g, t.build_ch(g), cfg).removal_sequence


def progressive_first_removal(g):
    return run(g, config(GB, k_max=1)).removal_sequence


@pytest.mark.parametrize("heavy_first", [False, True])
@pytest.mark.parametrize("first_removal", [location_first_removal, progressive_first_removal])
def test_greedy_betweenness_ranks_a_pair_by_all_its_parallel_arcs(first_removal, heavy_first):
    g = parallel_pair_path(heavy_first)
    src, dst, w = g.to_coo()
    assert list(zip(src.tolist(), dst.tolist(), w.tolist()))[:2] == [(0, 1, 10.0 if heavy_first else 1.0),
                                                                    (0, 1, 1.0 if heavy_first else 10.0)]
    assert first_removal(g) == [(0, 1)]


def greedy_fragility_oracle(g, ch, idx, c, k, candidates):
    removed, curve = [], []
    for _ in range(k):
        best, choice = -1.0, None
        for cand in candidates:
            if cand in removed:
                continue
            skip = c.recompute_mode == t.RecomputeMode.FAST_APPROXIMATE
            score = th.county_fragility_native(g, ch, idx, c.base_config, removed + [cand], skip_spectral=skip)
            if score.composite_index > best:
                best, choice = score.composite_index, cand
        if choice is None:
            break
        removed.append(choice)
        curve.append(best)
    return removed, curve


@pytest.mark.parametrize("mode", [t.RecomputeMode.FULL_RECOMPUTE, t.RecomputeMode.FAST_APPROXIMATE])
def test_greedy_fragility_matches_replay(mode):
    g, ch, idx = prepared(random_area(2, n=10))
    c = config(GF, od=40, seed=3, k_max=2, recompute_mode=mode)
    r = t.progressive_fragility(g, ch, idx, c)
    area = Area(g)
    assert len(area.candidates) >= 9  # the parallel candidate loop
    removed, curve = greedy_fragility_oracle(g, ch, idx, c, 2, area.candidates)
    assert r.removal_sequence == removed and [lv.removed_edge for lv in r.curve[1:]] == removed
    assert [lv.mean_composite for lv in r.curve[1:]] == curve
    check_summary(r, c)


def test_greedy_fragility_removes_the_corridor_first():
    r"""Two triangles joined by the corridor 2 = 3 (every road two-way, length 1):

        0           4
        | \       / |
        |  2 === 3  |
        | /       \ |
        1           5

    Closing the corridor cuts every trip between the sides (18 of the 30 ordered pairs), closing
    any other road forces a detour on a few trips only: the corridor goes first."""
    roads = [(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (5, 3)]
    arcs = [(u, v, 1.0) for u, v in roads] + [(v, u, 1.0) for u, v in roads]
    g = graph(6, arcs, [(2, 0), (0, 0), (1, 1), (1, 2), (2, 3), (0, 3)])
    c = config(GF, od=60, seed=5, k_max=1)
    r = run(g, c)
    assert r.removal_sequence[0] in [(2, 3), (3, 2)]


@pytest.mark.parametrize("strategy", [MC, GB, GF])
def test_results_do_not_depend_on_thread_count(strategy):
    g, ch, idx = prepared(random_area(5, n=16))
    c = config(strategy, od=30, seed=4, k_max=4, monte_carlo_runs=9, recompute_mode=t.RecomputeMode.FAST_APPROXIMATE)
    before = t.max_threads()
    try:
        results = []
        for n in (1, 4):
            t.set_max_threads(n)
            results.append(t.progressive_fragility(g, ch, idx, c))
    finally:
        t.set_max_threads(before)
    one, many = results
    assert one.removal_sequence == many.removal_sequence
    for a, b in zip(one.curve, many.curve, strict=True):
        assert (a.mean_composite, a.std_composite, a.p25, a.p50, a.p75, a.p90, a.fraction_disconnected,
                sorted(a.run_values), a.removed_edge) == \
               (b.mean_composite, b.std_composite, b.p25, b.p50, b.p75, b.p90, b.fraction_disconnected,
                sorted(b.run_values), b.removed_edge)
    assert (one.auc_raw, one.critical_k, one.jump_at_k) == (many.auc_raw, many.critical_k, many.jump_at_k)


# ---------------------------------------------------------------------------------------------
# working set and native-only options


def ring_among_islands(ring=8, n=25):
    """A two-way ring of `ring` nodes among nodes without arcs: most draws find no path, so many
    sources are searched that no pair is kept from."""
    arcs = [(u, (u + 1) % ring, 1.0 + u) for u in range(ring)] + [((u + 1) % ring, u, 2.0) for u in range(ring)]
    return graph(n, arcs, [(0.0, float(i)) for i in range(n)])


@pytest.mark.parametrize("make,od,seed", [(grid3, 0, 1), (grid3, 10, 7), (lambda: random_area(9), 6, 2),
                                          (lambda: graph(3, [(0, 1, 2.5)], [(0, 0), (0, 1), (0, 2)]), 4, 3),
                                          (ring_among_islands, 12, 5), (ring_among_islands, 3, 8)])
def test_pair_sample_matches_replay(make, od, seed):
    g = make()
    samples, sources, rows = th.progressive_context(g, od, seed)
    area = Area(g)
    assert samples == area.context(od, seed)
    assert sources == list(dict.fromkeys(s for s, _, _ in samples))
    assert rows == [area.dist(s) for s in sources]
    assert len(samples) <= (od or 20)


@pytest.mark.parametrize("baselines,current,score", [
    ([], [], 0.0),
    ([2.0, 4.0], [2.0, 4.0], 0.0),
    ([2.0, 4.0], [UNREACHABLE, UNREACHABLE], 0.6),
    ([1.0, 1.0], [7.0, UNREACHABLE], 0.4 + 0.3),
    ([1.0, 1.0], [100.0, 1.0], 0.4),             # capped on the mean stretch, not per pair
    ([2.0, 2.0, 2.0, 2.0], [3.0, 2.0, 2.0, 2.0], 0.4 * ((4.5 / 4 - 1) / 5)),
])
def test_state_score(baselines, current, score):
    assert th.progressive_state_score(baselines, current) == pytest.approx(score, abs=1e-15)


def test_edge_filter_and_sampler_choose_candidates():
    g, ch, idx = prepared(grid3())
    area = Area(g)
    c = config(GB, k_max=50, od=10)
    allowed = [1, 4, 6, 9, 15, 20]
    r = th.progressive_native(g, ch, idx, c, allowed=allowed)
    assert r.k_max_used == len(allowed) - 1
    assert set(r.removal_sequence) < {area.candidates[e] for e in allowed}

    sc = t.SamplerConfig()
    sc.target_count, sc.seed = 10, 5
    drawn = t.EdgeSampler(area.sub.graph).sample(sc)
    r = th.progressive_native(g, ch, idx, c, sampler=sc)
    assert r.k_max_used == len(drawn) - 1
    assert set(r.removal_sequence) < {area.candidates[e] for e in drawn}
    # Both filters: the sampler sees only edges that both keep.
    own = [0, 1, 2, 3, 4, 5, 6, 7]
    r = th.progressive_native(g, ch, idx, c, allowed=allowed, sampler=sc, sampler_allowed=own)
    assert r.k_max_used == 2 and set(r.removal_sequence) < {area.candidates[e] for e in (1, 4, 6)}
    r = th.progressive_native(g, ch, idx, c, allowed=[3])
    assert r.curve == [] and r.k_max_used == 0


def test_precomputed_betweenness_ranks_the_candidates():
    g, ch, idx = prepared(grid3())
    area = Area(g)
    c = config(GB, k_max=3, od=10)
    scores = [0.0] * 24
    scores[17], scores[5], scores[11] = 3.0, 2.0, 1.0
    r = th.progressive_native(g, ch, idx, c, betweenness=scores)
    assert r.removal_sequence == [area.candidates[e] for e in (17, 5, 11)]
    # Edges past a short score list score 0: only the listed positive ones lead.
    r = th.progressive_native(g, ch, idx, c, betweenness=[0.0, 0.5, 0.0, 0.9])
    assert r.removal_sequence[:2] == [area.candidates[3], area.candidates[1]]


# ---------------------------------------------------------------------------------------------
# real data

MONACO = data_path("osm", "monaco-2012.osm.pbf")


@requires(MONACO)
def test_monaco_end_to_end():
    g = t.load_osm_graph(MONACO, t.SpeedProfile.car())
    g, ch, idx = prepared(g)
    xy = g.node_coordinates()
    lat, lon = xy[:, 0], xy[:, 1]
    whole = [(lat.min() - 1e-3, lon.min() - 1e-3), (lat.min() - 1e-3, lon.max() + 1e-3),
             (lat.max() + 1e-3, lon.max() + 1e-3), (lat.max() + 1e-3, lon.min() - 1e-3)]
    for strategy in (MC, GB):
        c = config(strategy, ring=whole, od=40, k_max=6, monte_carlo_runs=8)
        r = t.progressive_fragility(g, ch, idx, c)
        assert r.subgraph_nodes == g.node_count and r.k_max_used == 6
        check_summary(r, c)
        assert all(0.0 <= lv.mean_composite <= 1.0 for lv in r.curve)
    # Greedy fragility scores every candidate per level: a small box in the centre.
    mid_lat, mid_lon = float(np.median(lat)), float(np.median(lon))
    box = [(mid_lat - 4e-4, mid_lon - 4e-4), (mid_lat - 4e-4, mid_lon + 4e-4),
           (mid_lat + 4e-4, mid_lon + 4e-4), (mid_lat + 4e-4, mid_lon - 4e-4)]
    c = config(GF, ring=box, od=20, k_max=1, recompute_mode=t.RecomputeMode.FAST_APPROXIMATE)
    r = t.progressive_fragility(g, ch, idx, c)
    assert r.k_max_used == 1 and len(r.removal_sequence) == 1
    check_summary(r, c)


# An area of 110 x 110 nodes with as many pairs as allowed: nearly every node becomes an origin, so
# each distance table is 12,100 rows of 12,100 distances, 1.17 GB, and the undisturbed table with
# one removal state already pass the bound. Unbounded, eight runs in flight held nine such tables.
BIG_AREA = """
import json
# A fault that builds the tables fails here instead of taking the machine's memory.
if not SANITIZED:
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import _tarvik as t
from area_fixtures import BOX, graph, polygon, prepared
from test_metrics import grid_arcs
side = 110
coords = [(0.9 * (i // side), 0.9 * (i % side)) for i in range(side * side)]
g, ch, ix = prepared(graph(side * side, grid_arcs(side, side), coords))
before = PEAK
out = {}
for name in ("MONTE_CARLO", "GREEDY_BETWEENNESS"):
    c = t.ProgressiveFragilityConfig()
    c.base_config.boundary = polygon(BOX)
    c.base_config.od_sample_count = 2 ** 20
    c.selection_strategy = getattr(t.SelectionStrategy, name)
    c.monte_carlo_runs, c.k_max = 8, 2
    try:
        t.progressive_fragility(g, ch, ix, c)
        out[name] = "ran"
    except ValueError as e:
        out[name] = str(e)
print(json.dumps({"messages": out, "added": PEAK - before}))
""".replace("PEAK", PEAK).replace("SANITIZED", str(SANITIZED))


def test_distance_tables_beyond_their_bound_are_refused_before_they_are_built():
    got = run_child(BIG_AREA)
    most, need = 2 ** 31 // (2 * 12100 * 8), 2 * 12100 * 12100 * 8
    message = (f"progressive_fragility: od_sample_count must be at most {most} on an area of 12100 nodes "
               f"(1048576 would need {need} bytes of distance tables; at most 2147483648)")
    assert got["messages"] == {"MONTE_CARLO": message, "GREEDY_BETWEENNESS": message}
    assert SANITIZED or got["added"] < 64 << 20  # not one table row was built


# Greedy fragility scores each candidate with a whole county analysis, about 125 MB at 2^20 draws:
# here the 14 arcs of a 2 x 3 block of a 30 x 30 grid. Unbounded, each thread held one, 1.6 GB on
# 16 threads; bounded, no more threads start than 1 GiB of analyses leaves room for.
GREEDY_ON_THREADS = """
import json
import _tarvik as t
from area_fixtures import graph, polygon, prepared
from test_metrics import grid_arcs
side = 30
coords = [(0.9 * (i // side), 0.9 * (i % side)) for i in range(side * side)]
g, ch, ix = prepared(graph(side * side, grid_arcs(side, side), coords))
t.set_max_threads(THREADS)
c = t.ProgressiveFragilityConfig()
c.base_config.boundary = polygon([(12.5, 12.5), (12.5, 14.5), (13.6, 14.5), (13.6, 12.5)])
c.base_config.od_sample_count = 2 ** 20
c.selection_strategy = t.SelectionStrategy.GREEDY_FRAGILITY
c.k_max = 1
before = PEAK
r = t.progressive_fragility(g, ch, ix, c)
curve = [(lv.mean_composite, lv.removed_edge) for lv in r.curve]
print(json.dumps({"added": PEAK - before, "nodes": r.subgraph_nodes, "edges": r.subgraph_edges,
                  "removed": r.removal_sequence, "curve": curve, "auc": r.auc_raw}))
""".replace("PEAK", PEAK)


def test_greedy_fragility_stays_within_its_budget_on_any_thread_count():
    threads = (1, 8, 16)
    with ThreadPoolExecutor(len(threads)) as pool:  # each child's peak is its own
        runs = dict(zip(threads, pool.map(lambda n: run_child(GREEDY_ON_THREADS.replace("THREADS", str(n))), threads)))
    added = {n: run.pop("added") for n, run in runs.items()}
    assert (runs[1]["nodes"], runs[1]["edges"]) == (6, 14)
    assert runs[1] == runs[8] == runs[16]
    assert SANITIZED or max(added.values()) < 1 << 30, added
