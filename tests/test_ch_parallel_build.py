"""Parallel hierarchy build on road-like graphs large enough that every loop of a pass (initial
priorities, shortcut searches, priority refreshes) is split over the worker team in many grains,
including the dense late passes: the record must not depend on the worker count, and distances
over it must equal scipy's (whole-number weights make equal-length witnesses common, so nodes of
one pass must not vouch for each other).
"""
import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra as sp_dijkstra

import _tarvik as t
import _tarvik_testing as th


def road_grid(side, seed):
    """Grid streets with whole-number weights, some one-way, some missing, a few diagonals."""
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1),
        np.stack([idx[:-1, :-1].ravel(), idx[1:, 1:].ravel()], 1)[rng.random((side - 1) ** 2) < 0.1],
    ])
    pairs = pairs[rng.random(len(pairs)) > 0.1]
    arcs = []
    for a, b in pairs.tolist():
        w = float(rng.integers(1, 20))
        one_way = rng.random() < 0.2
        arcs.append((a, b, w))
        if not one_way:
            arcs.append((b, a, float(rng.integers(1, 20)) if rng.random() < 0.3 else w))
    return side * side, arcs


RECORD_KEYS = ("level", "order", "up_offsets", "up_targets", "up_weights", "up_middle",
               "down_offsets", "down_targets", "down_weights", "down_middle", "arc_middle")


@pytest.mark.parametrize("side,seed,batch", [
    (30, 1, 60),   # many passes of mid-sized batches
    (40, 2, 400),  # big batches: hundreds of searches per pass
    (25, 3, 5),    # tiny batches: loops shorter than a grain
])
def test_parallel_record_does_not_depend_on_worker_count(side, seed, batch):
    n, arcs = road_grid(side, seed)
    g = t.Graph.from_edges(n, arcs)
    reference, calls = th.build_ch_progress(g, True, batch, 1)
    assert calls[-1] == 100
    for workers in (2, 5, 8):
        record, _ = th.build_ch_progress(g, True, batch, workers)
        for key in RECORD_KEYS:
            assert record[key] == reference[key], (workers, key)
    assert th.ch_check(t.build_ch(g)) == ""


@pytest.mark.parametrize("side,seed,batch", [(30, 4, 0), (35, 5, 50), (30, 1, 60), (40, 2, 400)])
def test_parallel_and_sequential_distances_equal_scipy(side, seed, batch):
    n, arcs = road_grid(side, seed)
    g = t.Graph.from_edges(n, arcs)
    light = {}  # scipy's matrix holds one arc per pair: the lightest
    for a, b, x in arcs:
        light[(a, b)] = min(x, light.get((a, b), np.inf))
    keys = np.array(list(light.keys()))
    m = csr_matrix((list(light.values()), (keys[:, 0], keys[:, 1])), shape=(n, n))
    rng = np.random.default_rng(seed)
    sources = rng.choice(n, 40, replace=False)
    expected = sp_dijkstra(m, indices=sources)
    cfg = t.CHBuildConfig()
    cfg.parallel, cfg.batch_size = True, batch
    for ch in (t.build_ch(g), t.build_ch_with_config(g, cfg)):
        got = t.CHQuery(ch).distance_matrix(sources.tolist(), list(range(n)))
        assert np.array_equal(np.asarray(got), expected)
