"""Edge sampler against a pure-Python re-implementation of its rules on the shared MT19937-64 draws."""
import bisect
import gc
import math

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as h
import mt64

S = t.SamplingStrategy
K = 0.017453292519943295
D = 12742000.0


# ---------------------------------------------------------------- reference


def hav(a, b):
    try:
        s_lat = math.sin((b[0] - a[0]) * K * 0.5)
        s_lon = math.sin((b[1] - a[1]) * K * 0.5)
        hh = math.cos(a[0] * K) * math.cos(b[0] * K) * s_lon * s_lon + s_lat * s_lat
        return D * math.atan2(math.sqrt(hh), math.sqrt(1.0 - hh))
    except ValueError:  # C gives NaN where Python raises
        return math.nan


def axis_cell(v, lo, size, count):
    """min(floor((v - lo) / size), count - 1); a NaN position (NaN coordinates) goes to cell 0."""
    x = (v - lo) / size
    if not x >= 0:
        return 0
    return count - 1 if x >= count - 1 else math.floor(x)


class Ref:
    def __init__(self, g):
        self.src, self.dst, _ = (a.tolist() for a in g.to_coo())
        self.coords = g.node_coordinates().tolist() if g.has_coordinates else None

    def mid(self, e):
        if self.coords is None:
            return (0.0, 0.0)
        a, b = self.coords[self.src[e]], self.coords[self.dst[e]]
        return ((a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5)

    def sample(self, cfg, labels=None, keep=None):
        m = len(self.src)
        cand = [e for e in range(m) if keep is None or e >= len(keep) or keep[e]]
        if m == 0 or not cand or cfg.target_count == 0:
            return []
        s = int(cfg.strategy)
        if s == 1:
            return self.stratified(cfg, cand, labels)
        if s == 2:
            return self.importance(cfg, cand)
        if s == 3:
            return self.spatial(cfg, cand)
        if s == 4:
            return self.dispersed(cfg, cand)
        return self.uniform(cfg, cand)

    def uniform(self, cfg, cand):
        g = mt64.MT64(cfg.seed)
        out = list(cand)
        mt64.shuffle(out, g)
        return out[: cfg.target_count]

    def importance(self, cfg, cand):
        w = cfg.weights
        if not w:
            return self.uniform(cfg, cand)
        take = min(cfg.target_count, len(cand))
        plain = [x if x > 0 else 0.0 for x in (w[e] if e < len(w) else 0.0 for e in cand)]

        def running_sums(divisor):
            sums, acc = [], 0.0
            for x in plain:
                acc += x / divisor
                sums.append(acc)
            return sums

        sums = running_sums(1.0)
        if math.isinf(sums[-1]) and math.isfinite(max(plain)):  # scaled only where the sum overflows
            sums = running_sums(max(plain))
        if not sums[-1] > 0:
            return self.uniform(cfg, cand)
        g = mt64.MT64(cfg.seed)
        out = []
        for _ in range(10 * take):
            if len(out) == take:
                break
            i = min(bisect.bisect_left(sums, mt64.uniform_real(g, 0.0, sums[-1])), len(cand) - 1)
            if cand[i] not in out:
                out.append(cand[i])
        return out

    def stratified(self, cfg, cand, labels):
        if not labels:
            return self.uniform(cfg, cand)
        n, take = len(cand), min(cfg.target_count, len(cand))
        classes = {}
        for e in cand:
            classes.setdefault(labels[e] if e < len(labels) else 255, []).append(e)
        g = mt64.MT64(cfg.seed)
        out = []
        for c in sorted(classes):
            mem = classes[c]
            q = int(len(mem) / n * take + 0.5) if cfg.proportional else take // len(classes)
            mt64.shuffle(mem, g)
            out += mem[: min(len(mem), q)]
        if len(out) < take:
            rest = list(cand)
            mt64.shuffle(rest, g)
            for e in rest:
                if len(out) >= take:
                    break
                if e not in out:
                    out.append(e)
        return out

    def spatial(self, cfg, cand):
        rows, cols = cfg.grid_rows, cfg.grid_cols
        if self.coords is None or rows == 0 or cols == 0:
            return self.uniform(cfg, cand)
        mids = [self.mid(e) for e in cand]
        lo_lat, hi_lat, lo_lon, hi_lon = 90.0, -90.0, 180.0, -180.0
        for la, lo in mids:
            lo_lat, hi_lat = min(lo_lat, la), max(hi_lat, la)
            lo_lon, hi_lon = min(lo_lon, lo), max(hi_lon, lo)
        ch = (hi_lat - lo_lat) / rows
        cw = (hi_lon - lo_lon) / cols
        ch = ch if ch > 0 else 1.0
        cw = cw if cw > 0 else 1.0
        cells = {}
        for e, (la, lo) in zip(cand, mids):
            r, c = axis_cell(la, lo_lat, ch, rows), axis_cell(lo, lo_lon, cw, cols)
            cells.setdefault(r * cols + c, []).append(e)
        quota = max(1, cfg.target_count // len(cells))
        g = mt64.MT64(cfg.seed)
        out = []
        for key in sorted(cells):
            mem = cells[key]
            mt64.shuffle(mem, g)
            out += mem[:quota]
        if len(out) > cfg.target_count:
            mt64.shuffle(out, g)
            out = out[: cfg.target_count]
        return out

    def dispersed(self, cfg, cand):
        if self.coords is None:
            return self.uniform(cfg, cand)
        n, take = len(cand), min(cfg.target_count, len(cand))
        mids = [self.mid(e) for e in cand]
        g = mt64.MT64(cfg.seed)
        first = mt64.uniform_closed(g, 0, n - 1)
        taken = [False] * n
        taken[first] = True
        out = [cand[first]]
        gap = [hav(mids[first], m) for m in mids]
        while len(out) < take:
            best = None
            for i in range(n):
                if not taken[i] and (best is None or gap[i] > gap[best]):
                    best = i
            if gap[best] < cfg.min_spacing_m:
                break
            taken[best] = True
            out.append(cand[best])
            for i in range(n):
                if not taken[i]:
                    d = hav(mids[best], mids[i])
                    if d < gap[i]:
                        gap[i] = d
        return out


# ---------------------------------------------------------------- fixtures


def geo_graph(seed, n=30, m=90, coords=True, spread=0.05):
    rng = np.random.default_rng(seed)
    c = np.column_stack([41.1 + rng.uniform(0, spread, n), -8.6 + rng.uniform(0, spread, n)])
    c[: n // 5] = c[n // 5 : 2 * (n // 5)]  # shared positions: equal midpoints and zero gaps
    src = rng.integers(0, n, m).astype(np.uint32)
    src[src == 3] = 4  # node 3 has no outgoing edges
    dst = rng.integers(0, n, m).astype(np.uint32)
    return t.Graph.from_coo(n, src, dst, rng.uniform(1, 5, m), c if coords else None)


def config(strategy=S.UNIFORM_RANDOM, **kw):
    cfg = t.SamplerConfig()
    cfg.strategy = strategy
    for k, v in kw.items():
        setattr(cfg, k, v)
    return cfg


def labels_for(m, seed, classes=(0, 2, 5, 9)):
    rng = np.random.default_rng(seed)
    return [int(x) for x in rng.choice(classes, m - 3)]  # three unlabelled edges: class 255


def keep_filter(keep):
    lab = t.EdgeCategoryLabels()
    lab.categories = [0 if k else 1 for k in keep]
    return t.make_category_filter(lab, 0)


# ---------------------------------------------------------------- tests

CASES = [
    (S.UNIFORM_RANDOM, {"target_count": 10}),
    (S.UNIFORM_RANDOM, {"target_count": 1000}),
    (S.IMPORTANCE_WEIGHTED, {"target_count": 12, "weights": "random"}),
    (S.IMPORTANCE_WEIGHTED, {"target_count": 40, "weights": "sparse"}),
    (S.STRATIFIED_BY_CLASS, {"target_count": 20}),
    (S.STRATIFIED_BY_CLASS, {"target_count": 7, "proportional": False}),
    (S.STRATIFIED_BY_CLASS, {"target_count": 3, "proportional": False}),
    (S.SPATIALLY_STRATIFIED, {"target_count": 15, "grid_rows": 3, "grid_cols": 4}),
    (S.SPATIALLY_STRATIFIED, {"target_count": 60, "grid_rows": 2, "grid_cols": 1}),
    (S.CLUSTER_DISPERSED, {"target_count": 25, "min_spacing_m": 300.0}),
    (S.CLUSTER_DISPERSED, {"target_count": 90, "min_spacing_m": 0.0}),
]


@pytest.mark.parametrize("filtered", [False, True])
@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("strategy, opts", CASES)
def test_sampler_matches_reference(strategy, opts, seed, filtered):
    g = geo_graph(seed)
    m = g.edge_count
    rng = np.random.default_rng(seed + 100)
    opts = dict(opts)
    if opts.get("weights") == "random":
        opts["weights"] = (rng.uniform(-1, 3, m - 5)).tolist()
    elif opts.get("weights") == "sparse":
        w = np.zeros(m)
        w[[3, 10, 50]] = [1.0, 5.0, 0.5]
        opts["weights"] = w.tolist()
    cfg = config(strategy, seed=seed * 1000 + 7, **opts)
    labels = labels_for(m, seed)
    keep = (rng.random(m) < 0.7).tolist() if filtered else None
    got = h.sample_with(g, cfg, labels, keep_filter(keep) if keep else None)
    assert got == Ref(g).sample(cfg, labels, keep)
    assert len(set(got)) == len(got) and all(keep is None or keep[e] for e in got)
    if strategy == S.UNIFORM_RANDOM and not filtered:
        assert g and t.EdgeSampler(g).sample(cfg) == got


@pytest.mark.parametrize(
    "weights",
    [
        [1e308] * 2000,
        np.random.default_rng(4).uniform(0.0, 1.7e308, 2000).tolist(),
    ],
    ids=["equal", "mixed"],
)
def test_importance_weights_whose_sum_overflows(weights):
    m = len(weights)
    star = t.Graph.from_coo(m + 1, np.zeros(m, np.uint32), np.arange(1, m + 1, dtype=np.uint32), np.ones(m))
    cfg = config(S.IMPORTANCE_WEIGHTED, target_count=100, weights=weights, seed=3)
    got = t.EdgeSampler(star).sample(cfg)
    assert got == Ref(star).sample(cfg)
    assert len(got) == 100


def test_dispersed_on_a_larger_graph_matches_the_plain_rule():
    g = geo_graph(9, n=400, m=1500, spread=0.5)
    cfg = config(S.CLUSTER_DISPERSED, target_count=120, min_spacing_m=50.0, seed=3)
    got = t.EdgeSampler(g).sample(cfg)
    assert got == Ref(g).dispersed(cfg, list(range(g.edge_count)))
    assert len(got) == 120


@pytest.mark.parametrize(
    "coords",
    [
        [(0.0, 0.0), (math.nan, 1.0), (2.0, 2.0), (1.0, math.inf), (95.0, 3.0), (-89.0, 179.0), (89.0, -179.0)],
        [(math.nan, 0.0), (1.0, 1.0), (2.0, 2.0), (3.0, 3.0), (math.nan, math.nan), (5.0, 5.0), (6.0, 6.0)],
        [(0.0, 0.0), (0.0, 180.0), (90.0, 0.0), (-90.0, 0.0), (0.0, -180.0), (45.0, 90.0), (-45.0, -90.0)],
    ],
)
@pytest.mark.parametrize("strategy", [S.CLUSTER_DISPERSED, S.SPATIALLY_STRATIFIED])
def test_odd_coordinates_follow_the_same_rules(coords, strategy):
    n = len(coords)
    src = np.array([i for i in range(n) for j in range(n) if i != j], dtype=np.uint32)
    dst = np.array([j for i in range(n) for j in range(n) if i != j], dtype=np.uint32)
    g = t.Graph.from_coo(n, src, dst, np.ones(len(src)), np.array(coords))
    for seed in range(4):
        cfg = config(strategy, target_count=20, min_spacing_m=0.0, seed=seed, grid_rows=3, grid_cols=3)
        assert t.EdgeSampler(g).sample(cfg) == Ref(g).sample(cfg)


def test_fallbacks_equal_uniform():
    g = geo_graph(4)
    plain = t.Graph.from_coo(*[x for x in (g.node_count, *g.to_coo())])
    base = dict(target_count=17, seed=5)
    uniform = t.EdgeSampler(g).sample(config(**base))
    same = [
        (g, config(S(7), **base)),
        (g, config(S(-1), **base)),
        (g, config(S.IMPORTANCE_WEIGHTED, **base)),
        (g, config(S.IMPORTANCE_WEIGHTED, weights=[0.0, -2.0, math.nan] * 30, **base)),
        (g, config(S.STRATIFIED_BY_CLASS, **base)),  # no labels
        (g, config(S.SPATIALLY_STRATIFIED, grid_rows=0, **base)),
        (g, config(S.SPATIALLY_STRATIFIED, grid_cols=0, **base)),
        (plain, config(S.SPATIALLY_STRATIFIED, **base)),
        (plain, config(S.CLUSTER_DISPERSED, **base)),
    ]
    for graph, cfg in same:
        assert t.EdgeSampler(graph).sample(cfg) == uniform
    assert h.sample_with(g, config(S.STRATIFIED_BY_CLASS, **base), []) == uniform
    assert repr(S(7)) == "<SamplingStrategy.???: 7>"


@pytest.mark.parametrize("strategy", list(S.__members__.values()))
def test_empty_results(strategy):
    empty = t.Graph([0, 0, 0], [], [])
    g = geo_graph(1)
    assert t.EdgeSampler(empty).sample(config(strategy)) == []
    assert t.EdgeSampler(g).sample(config(strategy, target_count=0)) == []
    none = keep_filter([False] * g.edge_count)
    assert h.sample_with(g, config(strategy), [1] * g.edge_count, none) == []


def test_documented_sizes():
    g30 = t.Graph.from_coo(31, np.zeros(30, np.uint32), np.arange(1, 31, dtype=np.uint32), np.ones(30))
    three_classes = [0] * 10 + [1] * 10 + [2] * 10
    got = h.sample_with(g30, config(S.STRATIFIED_BY_CLASS, target_count=2), three_classes)
    assert sorted(three_classes[e] for e in got) == [0, 1, 2]
    got = h.sample_with(g30, config(S.STRATIFIED_BY_CLASS, target_count=2, proportional=False), three_classes)
    assert len(got) == 2
    # one importance candidate with positive weight
    assert t.EdgeSampler(g30).sample(config(S.IMPORTANCE_WEIGHTED, target_count=25, weights=[0] * 7 + [2.0])) == [7]
    # all midpoints at one place: spans 0, one cell
    same = t.Graph.from_coo(2, np.zeros(8, np.uint32), np.ones(8, np.uint32), np.ones(8), np.array([(1.0, 2.0)] * 2))
    assert sorted(t.EdgeSampler(same).sample(config(S.SPATIALLY_STRATIFIED, target_count=5))) != []
    assert len(t.EdgeSampler(same).sample(config(S.SPATIALLY_STRATIFIED, target_count=5))) == 5
    assert len(t.EdgeSampler(same).sample(config(S.SPATIALLY_STRATIFIED, target_count=50))) == 8
    # 100 occupied cells, target 50: quota 1, cut to 50
    n = 200
    lat = np.repeat(np.arange(10.0), 20)
    lon = np.tile(np.repeat(np.arange(10.0), 2), 10)
    grid = t.Graph.from_coo(n, np.arange(0, n, 2, dtype=np.uint32), np.arange(1, n, 2, dtype=np.uint32),
                            np.ones(n // 2), np.column_stack([lat, lon]))
    got = t.EdgeSampler(grid).sample(config(S.SPATIALLY_STRATIFIED, target_count=50))
    assert len(got) == len(set(got)) == 50
    # dispersed spacing: larger than every gap gives the first pick alone; 0 gives take edges
    s = t.EdgeSampler(same)
    assert len(s.sample(config(S.CLUSTER_DISPERSED, target_count=5, min_spacing_m=1.0))) == 1
    assert len(s.sample(config(S.CLUSTER_DISPERSED, target_count=5, min_spacing_m=0.0))) == 5


def test_huge_grids_bucket_only_occupied_cells():
    g = geo_graph(2)
    cfg = config(S.SPATIALLY_STRATIFIED, grid_rows=65535, grid_cols=65535, target_count=20)
    assert t.EdgeSampler(g).sample(cfg) == Ref(g).sample(cfg)
    cfg.grid_cols = 65536 * 2
    cfg.grid_rows = 32768
    with pytest.raises(ValueError, match="^sample_spatial: grid of 32768 x 131072 cells is too large$"):
        t.EdgeSampler(g).sample(cfg)


def test_pairs_midpoints_and_determinism():
    g = geo_graph(3)
    src, dst, _ = (a.tolist() for a in g.to_coo())
    s = t.EdgeSampler(graph=g)
    for strategy in S.__members__.values():
        cfg = config(strategy, target_count=30, weights=[1.0] * 90, seed=11)
        edges = s.sample(cfg)
        assert s.sample(cfg) == edges
        assert s.sample_pairs(config=cfg) == [(src[e], dst[e]) for e in edges]
        cfg.seed = 12
        assert s.sample(cfg) != edges
    coords = g.node_coordinates()
    for e in range(g.edge_count):
        assert h.edge_midpoint(g, e) == tuple((coords[src[e]] + coords[dst[e]]) * 0.5)
    no_coords = t.Graph([0, 1, 1], [1], [1.0])
    assert h.edge_midpoint(no_coords, 0) == (0.0, 0.0)


def test_config_surface_and_keep_alive():
    cfg = t.SamplerConfig()
    assert (cfg.strategy, cfg.target_count, cfg.weights, cfg.proportional, cfg.grid_rows, cfg.grid_cols,
            cfg.min_spacing_m, cfg.seed) == (S.UNIFORM_RANDOM, 100, [], True, 10, 10, 500.0, 42)
    for field in ("target_count", "grid_rows", "grid_cols", "seed"):
        with pytest.raises(TypeError):
            setattr(cfg, field, -1)
    with pytest.raises(TypeError):
        cfg.target_count = 2**32
    w = cfg.weights
    w.append(1.0)
    assert cfg.weights == []
    assert not hasattr(cfg, "edge_filter") and not hasattr(cfg, "class_labels")
    assert (int(S.CLUSTER_DISPERSED), S(value=2)) == (4, S.IMPORTANCE_WEIGHTED)
    assert S(-(2**31)).value == -(2**31)
    with pytest.raises(TypeError):
        S(2**31)
    assert S.UNIFORM_RANDOM != 0 and not hasattr(t, "UNIFORM_RANDOM")
    g = geo_graph(5)
    expected = t.EdgeSampler(g).sample(cfg)
    s = t.EdgeSampler(g)
    del g
    gc.collect()
    assert s.sample(cfg) == expected
    with pytest.raises(TypeError):
        t.EdgeSampler(None)
