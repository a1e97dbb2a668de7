"""Stochastic fragility: a pure-Python replay of the draws with scipy distances on the damaged graph."""
import math

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra

import _tarvik as t
from mt64 import MT64, canonical, uniform_below


def random_graph(seed, n=30, m=90):
    rng = np.random.default_rng(seed)
    s = rng.integers(0, n, m)
    d = rng.integers(0, n, m)
    keep = s != d
    s, d = s[keep], d[keep]
    # Both directions of most arcs, some parallel arcs, integer weights.
    back = rng.random(len(s)) < 0.7
    src = np.concatenate([s, d[back], s[:5]]).astype(np.uint32)
    dst = np.concatenate([d, s[back], d[:5]]).astype(np.uint32)
    w = rng.integers(1, 20, len(src)).astype(float)
    return t.Graph.from_coo(n, src, dst, w)


def distances(n, src, dst, w, removed=frozenset()):
    """All-pairs distances with every arc whose (u, v) is in `removed` taken out (parallel ones too)."""
    keep = np.array([(a, b) not in removed for a, b in zip(src, dst)], dtype=bool)
    s, d, x = src[keep], dst[keep], w[keep]
    # Parallel arcs: scipy keeps the sum in a csr built from duplicates, so keep the lightest ourselves.
    best = {}
    for a, b, c in zip(s.tolist(), d.tolist(), x.tolist()):
        best[(a, b)] = min(c, best.get((a, b), math.inf))
    rows = [a for a, _ in best]
    cols = [b for _, b in best]
    mat = csr_matrix((list(best.values()), (rows, cols)), shape=(n, n))
    return dijkstra(mat, directed=True)


def replay(g, probs, cfg):
    n = g.node_count
    src, dst, w = g.to_coo()
    base = distances(n, src, dst, w)
    probes = []
    if cfg.target == t.StochasticTarget.INTER_REGION:
        cands = [(a, b) for a, b in cfg.od_pairs if a < n and b != a and b < n]
    else:
        eng, cands = MT64(cfg.seed), []
        limit = (40 * cfg.od_sample_count + 100) % 2**32
        limit = limit - 2**32 if limit >= 2**31 else limit
        centre = cfg.center if cfg.center < n else 0
        for _ in range(max(0, limit)):
            if len(probes) >= cfg.od_sample_count:
                break
            if cfg.target == t.StochasticTarget.LOCATION_ISOLATION:
                f = uniform_below(eng, n)
                if f != centre and 0 < base[centre, f] < math.inf:
                    probes.append((centre, f))
            else:
                a = uniform_below(eng, n)
                b = uniform_below(eng, n)
                if b != a and 0 < base[b, a] < math.inf:
                    probes.append((b, a))
    if cfg.target == t.StochasticTarget.INTER_REGION:
        probes = [(a, b) for a, b in cands if 0 < base[a, b] < math.inf]
    values, cut, freq = [], [], np.zeros(len(src))
    clamped = [min(1.0, max(0.0, p)) if not math.isnan(p) else p for p in probs]
    for r in range(cfg.monte_carlo_runs):
        eng = MT64((cfg.seed + r + 1) % 2**64)
        failed = set()
        for e, p in enumerate(clamped):
            if p > 0 and p > canonical(eng):
                failed.add((int(src[e]), int(dst[e])))
                freq[e] += 1
        dmg = distances(n, src, dst, w, failed)
        ratios = [dmg[a, b] / base[a, b] for a, b in probes if dmg[a, b] < math.inf]
        values.append(sum(ratios) / len(ratios) if ratios else 0.0)
        cut.append((len(probes) - len(ratios)) / len(probes))
    return probes, values, cut, freq / cfg.monte_carlo_runs


def setup(g):
    ch = t.build_ch(g)
    return ch, t.ShortcutIndex(ch)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("target", ["OD_DISTANCE_INFLATION", "LOCATION_ISOLATION", "INTER_REGION"])
def test_matches_python_replay(seed, target):
    g = random_graph(seed)
    ch, idx = setup(g)
    rng = np.random.default_rng(seed)
    probs = rng.choice([0.0, 0.05, 0.3, 1.0, -1.0, math.nan, 2.0], g.edge_count, p=[.3, .3, .2, .05, .05, .05, .05])
    cfg = t.StochasticFragilityConfig()
    cfg.monte_carlo_runs = 7
    cfg.seed = 100 + seed
    cfg.od_sample_count = 12
    cfg.target = getattr(t.StochasticTarget, target)
    cfg.center = 3
    cfg.od_pairs = [(0, 5), (5, 5), (99, 1), (1, 99), (7, 2), (2, 7), (0, 5)]
    r = t.stochastic_fragility(g, ch, idx, probs.tolist(), cfg)
    probes, values, cut, freq = replay(g, probs.tolist(), cfg)
    assert r.probe_pairs == len(probes) > 0
    assert r.runs == 7
    assert r.run_values == pytest.approx(values, rel=1e-12)
    assert r.run_disconnected == pytest.approx(cut)
    assert r.edge_failure_frequency == pytest.approx(freq.tolist())
    s = sorted(values)
    assert r.mean == pytest.approx(sum(s) / 7)
    assert r.std_dev == pytest.approx(np.std(s, ddof=1))
    assert (r.p50, r.p90, r.p99) == (pytest.approx(s[3]), pytest.approx(s[6]), pytest.approx(s[6]))
    assert r.exceedance == pytest.approx([sum(v > x for v in s) / 7 for x in (1.5, 2.0, 3.0)])
    assert r.mean_disconnected_fraction == pytest.approx(sum(cut) / 7)


def test_thread_count_does_not_change_results():
    g = random_graph(5, n=60, m=200)
    ch, idx = setup(g)
    probs = [0.1] * g.edge_count
    cfg = t.StochasticFragilityConfig()
    cfg.monte_carlo_runs = 40
    before = t.max_threads()
    try:
        t.set_max_threads(1)
        one = t.stochastic_fragility(g, ch, idx, probs, cfg)
        t.set_max_threads(4)
        four = t.stochastic_fragility(g, ch, idx, probs, cfg)
    finally:
        t.set_max_threads(before)
    assert one.run_values == four.run_values and one.edge_failure_frequency == four.edge_failure_frequency


@pytest.fixture
def path3():
    """Two-way path 0 - 1 - 2, weights 1, plus a parallel 0 -> 1."""
    s = np.array([0, 0, 1, 1, 2], dtype=np.uint32)
    d = np.array([1, 1, 0, 2, 1], dtype=np.uint32)
    return t.Graph.from_coo(3, s, d, np.array([1.0, 3.0, 1.0, 1.0, 1.0]))


def test_extremes_and_zero_results(path3):
    g = path3
    ch, idx = setup(g)
    cfg = t.StochasticFragilityConfig()
    cfg.monte_carlo_runs = 5
    r = t.stochastic_fragility(g, ch, idx, [0.0, -1.0, math.nan, 0.0, 0.0], cfg)
    assert r.run_values == [1.0] * 5 and r.run_disconnected == [0.0] * 5
    assert r.edge_failure_frequency == [0.0] * 5 and r.exceedance == [0.0, 0.0, 0.0]
    r = t.stochastic_fragility(g, ch, idx, [1.0] * 5, cfg)
    assert r.run_values == [0.0] * 5 and r.run_disconnected == [1.0] * 5 and r.edge_failure_frequency == [1.0] * 5
    # One failing 0 -> 1 closes its parallel twin too.
    cfg.target = t.StochasticTarget.INTER_REGION
    cfg.od_pairs = [(0, 1)]
    r = t.stochastic_fragility(g, ch, idx, [1.0, 0.0, 0.0, 0.0, 0.0], cfg)
    assert r.run_disconnected == [1.0] * 5
    cfg.monte_carlo_runs = 0
    r = t.stochastic_fragility(g, ch, idx, [0.5] * 5, cfg)
    assert (r.runs, r.probe_pairs, r.mean, r.run_values, r.exceedance, r.edge_failure_frequency) == (
        0, 1, 0.0, [], [], [])
    cfg.monte_carlo_runs = 3
    cfg.od_pairs = [(0, 0), (5, 1)]
    assert t.stochastic_fragility(g, ch, idx, [0.5] * 5, cfg).probe_pairs == 0
    cfg.monte_carlo_runs = 1
    cfg.od_pairs = [(0, 2)]
    r = t.stochastic_fragility(g, ch, idx, [0.0] * 5, cfg)
    assert (r.std_dev, r.p50, r.p90, r.p99) == (0.0, 1.0, 1.0, 1.0)
    empty = t.Graph.from_coo(0, np.array([], np.uint32), np.array([], np.uint32), np.array([]))
    ech, eidx = setup(empty)
    assert t.stochastic_fragility(empty, ech, eidx, []).probe_pairs == 0


def test_errors(path3):
    g = path3
    ch, idx = setup(g)
    with pytest.raises(ValueError, match="^stochastic_fragility: edge_probabilities length must equal edge_count$"):
        t.stochastic_fragility(g, ch, idx, [0.1] * 4)
    other = t.make_grid_graph(3, 3)
    och = t.build_ch(other)
    with pytest.raises(ValueError, match="does not match graph"):
        t.stochastic_fragility(g, och, t.ShortcutIndex(och), [0.1] * 5)
    with pytest.raises(ValueError, match="shortcut index"):
        t.stochastic_fragility(g, ch, t.ShortcutIndex(t.build_ch(g)), [0.1] * 5)
    cfg = t.StochasticFragilityConfig()
    cfg.monte_carlo_runs = 2**24 + 1
    with pytest.raises(ValueError, match="monte_carlo_runs must be at most 16777216"):
        t.stochastic_fragility(g, ch, idx, [0.1] * 5, cfg)
    with pytest.raises(TypeError):
        t.stochastic_fragility(g, ch, idx, "abcde")


def test_records():
    c = t.StochasticFragilityConfig()
    assert (c.monte_carlo_runs, c.seed, c.target, c.od_sample_count, c.center, c.od_pairs,
            c.exceedance_thresholds) == (100, 42, t.StochasticTarget.OD_DISTANCE_INFLATION, 50, 2**32 - 1, [],
                                         [1.5, 2.0, 3.0])
    assert int(t.StochasticTarget.INTER_REGION) == 2 and t.StochasticTarget(7).value == 7
    assert not hasattr(t, "INTER_REGION")
    with pytest.raises(TypeError):
        t.StochasticFragilityResult()
