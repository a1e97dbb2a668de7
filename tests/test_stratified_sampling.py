"""Stratified origin-destination sampling against a pure-Python replay on the MT19937-64 twin, with
exact (integer-weight) distances from scipy."""
import bisect
import math
import random

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
import _tarvik_testing as th
from mt64 import MT64, canonical, uniform_below

INF = math.inf


def replay(n, dist, total=1000, strata=10, long_weight=3.0, threshold=0.0, seed=42, node_weights=()):
    """The sampling rules step by step; `dist` is the exact distance matrix."""
    if n < 2:
        return []
    g = MT64(seed)
    if len(node_weights) == n:
        s_w = 0.0
        for x in node_weights:
            s_w += x
        cum, acc = [], 0.0
        for x in node_weights:
            acc += x / s_w
            cum.append(acc)
        cum[-1] = 1.0

        def draw():
            return bisect.bisect_left(cum, canonical(g))
    else:
        def draw():
            return uniform_below(g, n)
    pilot = []
    for _ in range(n * (n - 1) // 2 if n * (n - 1) < 1000 else 500):
        s, d = draw(), draw()
        if s != d and dist[s][d] < INF:
            pilot.append(dist[s][d])
    if not pilot:
        return []
    pilot.sort()
    m = len(pilot)
    k = min(strata, m)
    if k == 0:
        return []
    b = [0.0] + [pilot[j * m // k] for j in range(1, k)] + [INF]
    if threshold == 0.0 and m >= 10:
        threshold = pilot[7 * m // 10]
    w = [long_weight if threshold > 0 and threshold < (b[j] + b[j + 1]) / 2 else 1.0 for j in range(k)]
    total_w = 0.0
    for x in w:
        total_w += x
    quota = [int((x * total) / total_w) for x in w]
    short = total - sum(quota)
    for j in range(min(short, k)):
        quota[j] += 1
    out = []
    for j in range(k):
        left = quota[j]
        for _ in range(20 * quota[j]):
            if left == 0:
                break
            s, d = draw(), draw()
            if s != d and b[j] <= dist[s][d] < b[j + 1]:
                out.append((s, d))
                left -= 1
    return out


def setup(n, arcs):
    g = t.Graph.from_edges(n, arcs)
    if n == 0:
        return g, t.build_ch(g), []
    m = csr_matrix((n, n))
    if arcs:
        light = {}
        for u, v, w in arcs:
            light[(u, v)] = min(w, light.get((u, v), INF))
        keys = list(light)
        m = csr_matrix(([light[k] for k in keys], ([k[0] for k in keys], [k[1] for k in keys])), shape=(n, n))
    return g, t.build_ch(g), sp_dijkstra(m).tolist()


def road(seed, n, m, one_way_share=0.3):
    """Integer weights keep every sum exact, so the native and replayed strata see equal distances."""
    rng = random.Random(seed)
    arcs = []
    for _ in range(m):
        u, v, w = rng.randrange(n), rng.randrange(n), float(rng.randint(1, 30))
        arcs.append((u, v, w))
        if rng.random() > one_way_share:
            arcs.append((v, u, w))
    return arcs


def config(**kw):
    c = t.SamplingConfig()
    for k, v in kw.items():
        setattr(c, k, v)
    return c


SMALL = road(3, 40, 80)


@pytest.mark.parametrize("n,arcs,kw", [
    (40, SMALL, {}),
    (40, SMALL, {"total_samples": 137, "distance_strata": 4, "seed": 9}),
    (40, SMALL, {"total_samples": 200, "long_distance_weight": 0.5, "seed": 1}),
    (40, SMALL, {"total_samples": 300, "long_distance_threshold": 25.0}),
    # A negative threshold turns the weighting off, whatever the weight.
    (40, SMALL, {"total_samples": 300, "long_distance_threshold": -1.0, "long_distance_weight": -4.0}),
    (40, SMALL, {"total_samples": 0}),
    (40, SMALL, {"distance_strata": 0}),
    (40, SMALL, {"distance_strata": 1, "total_samples": 50}),
    # Two components: many draws are unreachable and never enter.
    (60, road(5, 30, 50) + [(u + 30, v + 30, w) for u, v, w in road(6, 30, 50)], {"total_samples": 400}),
    # Fewer pilot distances than strata (n = 4: a pilot of 6 attempts), fewer than 10 (no threshold).
    (4, [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 4.0), (3, 0, 8.0)], {"total_samples": 40}),
    (2, [(0, 1, 3.0), (1, 0, 3.0)], {"total_samples": 10, "seed": 1}),
    (2, [(0, 1, 3.0), (1, 0, 3.0)], {"total_samples": 10, "seed": 2}),
    (2, [(0, 1, 3.0)], {"total_samples": 10, "seed": 3}),
    (1, [], {}),
    (0, [], {}),
])
def test_matches_replay(n, arcs, kw):
    g, ch, dist = setup(n, arcs)
    got = t.stratified_sample(g, ch, config(**kw))
    names = {"total_samples": "total", "distance_strata": "strata", "long_distance_weight": "long_weight",
             "long_distance_threshold": "threshold", "seed": "seed"}
    assert got == replay(n, dist, **{names[k]: v for k, v in kw.items()})
    total = kw.get("total_samples", 1000)
    assert len(got) <= total
    assert all(s != d and dist[s][d] < INF for s, d in got)


def test_long_strata_get_the_larger_quotas():
    g, ch, dist = setup(40, SMALL)
    got = t.stratified_sample(g, ch)
    assert got == t.stratified_sample(graph=g, ch=ch, config=t.SamplingConfig())
    assert got != t.stratified_sample(g, ch, config(seed=43))
    # Default strata: the pilot's upper strata weigh 3, so long pairs outnumber a uniform draw's.
    lengths = np.array([dist[s][d] for s, d in got])
    uniform = np.array([dist[s][d] for s, d in random.Random(0).sample(
        [(s, d) for s in range(40) for d in range(40) if s != d and dist[s][d] < INF], 1000)])
    assert np.median(lengths) > np.median(uniform)


@pytest.mark.parametrize("weights", [
    [1.0] * 40,
    [float(i % 5) for i in range(40)],
    [0.0] * 20 + [1.0] * 20,
    [0.0] * 39 + [2.0],  # one node only: every pair repeats it, the pilot is empty
])
def test_node_weights(weights):
    g, ch, dist = setup(40, SMALL)
    assert th.stratified_sample_weighted(g, ch, 300, 5, 8, weights) == replay(40, dist, 300, 5, seed=8,
                                                                              node_weights=weights)


def test_node_weights_of_another_length_draw_uniformly():
    g, ch, _ = setup(40, SMALL)
    assert th.stratified_sample_weighted(g, ch, 300, 5, 8, [1.0] * 39) == \
        t.stratified_sample(g, ch, config(total_samples=300, distance_strata=5, seed=8))


@pytest.mark.parametrize("weights,message", [
    ([1.0] * 39 + [-1.0], "node_weights must be finite and not negative"),
    ([1.0] * 39 + [math.nan], "node_weights must be finite and not negative"),
    ([1.0] * 39 + [math.inf], "node_weights must be finite and not negative"),
    ([0.0] * 40, "node_weights must have a positive finite sum"),
    ([1e308] * 40, "node_weights must have a positive finite sum"),
])
def test_unusable_node_weights(weights, message):
    g, ch, _ = setup(40, SMALL)
    with pytest.raises(ValueError, match="^stratified_sample: " + message + "$"):
        th.stratified_sample_weighted(g, ch, 10, 3, 1, weights)


WEIGHT_ERROR = ("^stratified_sample: long_distance_weight must be finite and not negative, with a positive "
                "weight sum over the strata$")


@pytest.mark.parametrize("kw", [
    # Every stratum long (a threshold below the first midpoint) with weight 0: no weight at all.
    {"long_distance_weight": 0.0, "long_distance_threshold": 0.1},
    {"long_distance_weight": -1.0},
    {"long_distance_weight": -0.5, "long_distance_threshold": 0.1},
    {"long_distance_weight": math.nan},
    {"long_distance_weight": math.inf},
    {"long_distance_weight": 1e306},  # the share overflows before it is divided
])
def test_unusable_long_distance_weight(kw):
    g, ch, _ = setup(40, SMALL)
    with pytest.raises(ValueError, match=WEIGHT_ERROR):
        t.stratified_sample(g, ch, config(**kw))


def test_hierarchy_of_another_graph_and_surface():
    g, _, _ = setup(40, SMALL)
    _, other, _ = setup(4, [(0, 1, 1.0)])
    with pytest.raises(ValueError, match=r"^stratified_sample: hierarchy \(4 nodes\) does not match graph \(40 nodes\)$"):
        t.stratified_sample(g, other)
    c = t.SamplingConfig()
    assert (c.total_samples, c.distance_strata, c.long_distance_weight, c.long_distance_threshold, c.seed) == \
        (1000, 10, 3.0, 0.0, 42)
    assert not hasattr(c, "node_weights")
    assert t.stratified_sample.__doc__.endswith("Generate stratified O-D pairs for network-level fragility analysis\n")
    for bad in [(None, other), (g, None)]:
        with pytest.raises(TypeError):
            t.stratified_sample(*bad)
    with pytest.raises(TypeError):
        t.stratified_sample(g, other, None)
