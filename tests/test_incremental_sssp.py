"""Incremental shortest paths (native only, through the test hook) against scipy Dijkstra on the
graph with the currently blocked edges removed."""
import random
import struct

import numpy as np
import pytest
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th

UNREACHABLE = th.unreachable()


def oracle_rows(n, arcs, sources, blocked):
    """Dijkstra rows over the arcs whose unordered pair is not blocked, UNREACHABLE where scipy
    gives inf. Parallel arcs collapse to their lightest; zero weights stay edges."""
    dense = np.full((n, n), np.inf)
    for u, v, w in arcs:
        if (min(u, v), max(u, v)) in blocked or u == v:
            continue
        dense[u, v] = min(dense[u, v], w)
    d = csg.dijkstra(csg.csgraph_from_dense(dense, null_value=np.inf), indices=list(sources))
    d = np.atleast_2d(d)
    return [[UNREACHABLE if np.isinf(x) else float(x) for x in row] for row in d]


def assert_rows(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=1e-12, abs=1e-12)


def directed_graph(rng, n, m, integer):
    arcs = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        arcs.append((u, v, float(rng.randint(0, 4)) if integer else rng.uniform(0.0, 10.0)))
    return arcs


def two_way_graph(rng, n, m, integer):
    """Each undirected pair once, as two arcs of equal weight (what restore_edge assumes)."""
    pairs = {}
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        if u != v:
            pairs.setdefault((min(u, v), max(u, v)), float(rng.randint(1, 4)) if integer else rng.uniform(0.1, 10.0))
    arcs = [(u, v, w) for (u, v), w in pairs.items()] + [(v, u, w) for (u, v), w in pairs.items()]
    rng.shuffle(arcs)
    return arcs, pairs


def test_unreachable_is_half_the_largest_double():
    assert struct.pack(">d", UNREACHABLE).hex() == "7fdfffffffffffff"


def test_local_graph_keeps_csr_order_and_parallel_arcs():
    g = t.Graph.from_edges(3, [(0, 2, 1.0), (0, 1, 2.0), (0, 2, 0.5), (2, 2, 3.0)])
    n, adj, ids = th.local_graph(g)
    src, dst, w = g.to_coo()
    want = [[] for _ in range(3)]
    for s, d, x in zip(src, dst, w):
        want[s].append((d, x))
    assert (n, adj, ids) == (3, want, [0, 1, 2])


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("integer", [False, True])
def test_sssp_avoids_every_arc_of_a_blocked_pair(seed, integer):
    rng = random.Random(seed)
    n = rng.randint(2, 40)
    arcs = directed_graph(rng, n, rng.randint(0, 4 * n), integer)
    g = t.Graph.from_edges(n, arcs)
    # Blocked keys: pairs of real arcs (either orientation, self-loops too) and pairs with no arc.
    blocked = {(min(u, v), max(u, v)) for u, v, _ in rng.sample(arcs, len(arcs) // 3)}
    blocked |= {tuple(sorted((rng.randrange(n), rng.randrange(n)))) for _ in range(3)}
    given = [(v, u) if rng.random() < 0.5 else (u, v) for u, v in blocked]
    for s in {0, rng.randrange(n)}:
        assert_rows([th.sssp(g, s, given)], oracle_rows(n, arcs, [s], blocked))


def test_source_without_out_arcs():
    g = t.Graph.from_edges(3, [(1, 0, 1.0), (2, 0, 1.0)])
    assert th.sssp(g, 0, []) == [0.0, UNREACHABLE, UNREACHABLE]


@pytest.mark.parametrize("seed", range(10))
def test_restores_in_random_order_track_dijkstra_on_the_blocked_graph(seed):
    rng = random.Random(100 + seed)
    n = rng.randint(3, 45)
    arcs, pairs = two_way_graph(rng, n, rng.randint(n // 2, 3 * n), integer=seed % 2 == 0)
    g = t.Graph.from_edges(n, arcs)
    keys = list(pairs)
    blocked = set(rng.sample(keys, rng.randint(0, len(keys))))
    # Also keys of pairs with no arc: blocking them changes nothing, and restoring them only erases
    # the key.
    ghosts = {tuple(sorted(rng.sample(range(n), 2))) for _ in range(2)} - set(pairs)
    sources = [rng.randrange(n) for _ in range(rng.randint(1, 5))]  # duplicates allowed
    order = list(blocked | ghosts)
    rng.shuffle(order)
    restores = []
    for u, v in order:
        if rng.random() < 0.5:
            u, v = v, u
        restores.append((u, v, pairs.get((min(u, v), max(u, v)), float("inf"))))
    # Restoring an edge that is not blocked, with its own weight, must not change anything either.
    unblocked = [k for k in keys if k not in blocked]
    if unblocked:
        u, v = rng.choice(unblocked)
        restores.insert(rng.randrange(len(restores) + 1), (u, v, pairs[(u, v)]))

    baseline, levels, left = th.incremental_run(g, sources, sorted(blocked | ghosts), restores)
    assert_rows(baseline, oracle_rows(n, arcs, sources, set()))
    current = set(blocked)
    assert_rows(levels[0], oracle_rows(n, arcs, sources, current))
    for (u, v, _), rows in zip(restores, levels[1:]):
        current.discard((min(u, v), max(u, v)))
        assert_rows(rows, oracle_rows(n, arcs, sources, current))
    assert levels[-1] == baseline
    assert left == []
    for row, s in zip(levels[0], sources):
        assert row[s] == 0.0
    # No entry ever rises.
    for before, after in zip(levels, levels[1:]):
        assert all(b >= a for rb, ra in zip(before, after) for b, a in zip(rb, ra))


def test_restored_bridge_reconnects_the_far_side():
    r"""0 -1- 1 -2- 2 -1- 3 ; blocking (1, 2) cuts {2, 3} off from 0."""
    arcs = [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 2.0), (2, 1, 2.0), (2, 3, 1.0), (3, 2, 1.0)]
    g = t.Graph.from_edges(4, arcs)
    _, levels, left = th.incremental_run(g, [0, 3], [(2, 1)], [(2, 1, 2.0)])
    assert levels[0] == [[0.0, 1.0, UNREACHABLE, UNREACHABLE], [UNREACHABLE, UNREACHABLE, 1.0, 0.0]]
    assert levels[1] == [[0.0, 1.0, 3.0, 4.0], [4.0, 3.0, 1.0, 0.0]]
    assert left == []


def test_one_way_arc_is_not_relaxed_backwards():
    """Only 0 -> 1 exists; restoring (0, 1) must not let the repair reach 0 from 1 (that would invent
    a road 1 -> 0): node 0 stays cut off while its own route 2 -> 3 -> 0 is blocked."""
    g = t.Graph.from_edges(4, [(0, 1, 5.0), (2, 1, 1.0), (2, 3, 1.0), (3, 0, 1.0)])
    baseline, levels, left = th.incremental_run(g, [2], [(0, 1), (0, 3)], [(1, 0, 5.0)])
    assert baseline == [[2.0, 1.0, 0.0, 1.0]]
    assert levels == [[[UNREACHABLE, 1.0, 0.0, 1.0]], [[UNREACHABLE, 1.0, 0.0, 1.0]]]
    assert left == [3]  # key (0 << 32) | 3


@pytest.mark.parametrize("seed", range(8))
def test_restores_on_one_way_graphs_track_dijkstra(seed):
    """Arcs in one direction only, or both with different weights: every level equals Dijkstra on
    the graph as it is blocked at that moment, whatever weight the caller passes."""
    rng = random.Random(500 + seed)
    n = rng.randint(3, 40)
    arcs = directed_graph(rng, n, rng.randint(n, 4 * n), integer=seed % 2 == 0)
    g = t.Graph.from_edges(n, arcs)
    keys = sorted({(min(u, v), max(u, v)) for u, v, _ in arcs})
    blocked = rng.sample(keys, rng.randint(0, len(keys)))
    sources = [rng.randrange(n) for _ in range(rng.randint(1, 4))]
    restores = [(v, u, rng.uniform(0.0, 3.0)) if rng.random() < 0.5 else (u, v, 1.0) for u, v in blocked]
    rng.shuffle(restores)
    baseline, levels, left = th.incremental_run(g, sources, blocked, restores)
    current = set(blocked)
    assert_rows(levels[0], oracle_rows(n, arcs, sources, current))
    for (u, v, _), rows in zip(restores, levels[1:]):
        current.discard((min(u, v), max(u, v)))
        assert_rows(rows, oracle_rows(n, arcs, sources, current))
    assert_rows(levels[-1], baseline)


def test_caller_baseline_decides_which_rows_are_skipped():
    """With rows equal to the blocked distances as baseline, every row counts as at baseline at
    both ends, so a restore leaves it alone; the rows themselves are adopted unchanged."""
    arcs = [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0)]
    g = t.Graph.from_edges(3, arcs)
    blocked_rows = [[0.0, 1.0, UNREACHABLE]]
    baseline, levels, left = th.incremental_run(g, [0], [(1, 2)], [(1, 2, 1.0)], baseline=blocked_rows)
    assert baseline == blocked_rows
    assert levels == [blocked_rows, blocked_rows]
    assert left == []
    odd = [[7.0, 7.0, 7.0]]
    baseline, levels, _ = th.incremental_run(g, [0], [(1, 2)], [(1, 2, 1.0)], baseline=odd)
    assert baseline == odd and levels[1] == [[0.0, 1.0, 2.0]]


def test_empty_source_list_only_erases_the_key():
    g = t.Graph.from_edges(2, [(0, 1, 1.0), (1, 0, 1.0)])
    baseline, levels, left = th.incremental_run(g, [], [(0, 1)], [(1, 0, 1.0)])
    assert (baseline, levels, left) == ([], [[], []], [])


@pytest.mark.parametrize("blocked", [[], [(0, 1)]])
def test_negative_weight_is_refused_instead_of_looping(blocked):
    g = t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, -1.0), (2, 1, -1.0)])
    with pytest.raises(ValueError, match="^incremental_sssp: negative edge weight$"):
        th.incremental_run(g, [0], [], [])
    with pytest.raises(ValueError, match="^incremental_sssp: negative edge weight$"):
        th.sssp(g, 1, blocked)


def test_nan_weight_never_relaxes():
    g = t.Graph.from_edges(3, [(0, 1, float("nan")), (0, 2, 1.0), (2, 1, 1.0)])
    assert th.sssp(g, 0, []) == [0.0, 2.0, 1.0]
