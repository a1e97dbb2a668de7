"""Failure sequences, edge failure rounds and network disruption against Python and networkx oracles."""
import math
import random

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import mt64

NAN = float("nan")


def same(a, b):
    a, b = list(a), list(b)
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


# ---------------------------------------------------------------- failure_sequence_from_probabilities

def sequence_oracle(p, limit, stages, seed, exposure_order):
    n = len(p)
    if exposure_order:
        cand = [i for i in range(n) if p[i] > 0]
    else:
        g = mt64.MT64(seed)
        us = [mt64.canonical(g) for _ in range(n)]
        cand = [i for i in range(n) if p[i] > 0 and p[i] > us[i]]
    cand.sort(key=lambda i: (-p[i], i))
    if 0 <= limit < len(cand):
        cand = cand[:limit]
    out = [NAN] * n
    k = len(cand)
    for i, e in enumerate(cand):
        out[e] = i + 1 if stages < 1 else i * stages // k + 1
    return out


@pytest.mark.parametrize("limit,stages,expected", [
    (-1, 0, [2, NAN, 1, 3]),
    (-1, 2, [1, NAN, 1, 2]),
    (1, 0, [NAN, NAN, 1, NAN]),
    (0, 0, [NAN] * 4),
    (3, 0, [2, NAN, 1, 3]),
    (-7, 5, [2, NAN, 1, 4]),  # k < stages: round 3 stays empty
])
def test_exposure_order_examples(limit, stages, expected):
    got = t.failure_sequence_from_probabilities([0.2, 0.0, 0.5, 0.2], limit, stages, 1, True)
    assert got.dtype == np.float64
    assert same(got, expected)


def test_random_realisation_example_and_oracle():
    p = [0.8, 0.7, 0.76, 0.2, 0.95, 0.05, 0.6, 0.5]
    assert same(t.failure_sequence_from_probabilities(p, -1, 0, 42, False), [2, 4, 3, 7, 1, NAN, 5, 6])
    rnd = random.Random(1)
    for seed in (0, 42, 2**64 - 1):
        q = [rnd.choice([0.0, -1.0, NAN, 1.0, 2.0, rnd.random(), rnd.random()]) for _ in range(400)]
        for limit, stages in ((-1, 0), (50, 7), (10**6, 3)):
            got = t.failure_sequence_from_probabilities(q, limit, stages, seed, False)
            assert same(got, sequence_oracle(q, limit, stages, seed, False))
        got = t.failure_sequence_from_probabilities(q, -1, 0, seed, False)
        sel = [i for i, x in enumerate(got) if not math.isnan(x)]
        assert all(q[i] > 0 for i in sel)
        assert {i for i, x in enumerate(q) if x >= 1.0} <= set(sel)


def test_zero_probability_still_consumes_its_draw():
    p = [0.3, 0.6, 0.9, 0.5, 0.4]
    q = list(p)
    q[1] = 0.0
    a = t.failure_sequence_from_probabilities(p, -1, 1, 9, False)
    b = t.failure_sequence_from_probabilities(q, -1, 1, 9, False)
    # One stage: every selected index gets round 1, so the selections compare directly.
    assert [not math.isnan(x) for i, x in enumerate(a) if i != 1] == \
           [not math.isnan(x) for i, x in enumerate(b) if i != 1]


def test_array_arguments_are_flattened_and_cast():
    p = np.array([[0.2, 0.0], [0.5, 0.2]])
    assert same(t.failure_sequence_from_probabilities(p, -1, 0, 1, True), [2, NAN, 1, 3])
    assert same(t.failure_sequence_from_probabilities(p.T, -1, 0, 1, True), [2, 1, NAN, 3])  # C order of p.T
    assert same(t.failure_sequence_from_probabilities(np.array([1, 0, 3], dtype=np.int64), -1, 0, 1, True),
                [2, NAN, 1])
    assert t.failure_sequence_from_probabilities([], -1, 0, 1, False).shape == (0,)
    with pytest.raises(TypeError):
        t.failure_sequence_from_probabilities([0.1], -1, 0, 1)  # every argument is required
    with pytest.raises(TypeError):
        t.failure_sequence_from_probabilities([0.1], 2**31, 0, 1, True)


# ---------------------------------------------------------------- edge_failure_round

def test_edge_failure_round_parallel_and_unmatched():
    g = t.Graph.from_edges(7, [(0, 1, 1.0), (1, 0, 1.0), (0, 1, 2.0), (2, 3, 1.0)])
    got = t.edge_failure_round(g, [(0, 1), (5, 6), (0, 1)])
    s, d, w = g.to_coo()
    assert same(got, [1, 3, NAN, NAN])  # CSR: 0->1 (w1), 0->1 (w2), 1->0, 2->3
    only_forward = t.Graph.from_edges(2, [(0, 1, 1.0)])
    assert same(t.edge_failure_round(only_forward, [(1, 0)]), [NAN])
    assert same(t.edge_failure_round(only_forward, [(0, 1), (0, 1), (9, 9)]), [1])
    assert t.edge_failure_round(t.Graph([0], [], []), [(0, 1)]).shape == (0,)


def test_edge_failure_round_random_against_queue_oracle():
    rnd = random.Random(3)
    n = 12
    edges = [(rnd.randrange(n), rnd.randrange(n), 1.0) for _ in range(80)]
    g = t.Graph.from_edges(n, edges)
    s, d, _ = g.to_coo()
    seq = [(rnd.randrange(n + 2), rnd.randrange(n + 2)) for _ in range(150)]
    queues = {}
    for e, (u, v) in enumerate(zip(s.tolist(), d.tolist())):
        queues.setdefault((u, v), []).append(e)
    exp = [NAN] * len(s)
    for pos, pair in enumerate(seq, 1):
        q = queues.get(pair)
        if q:
            exp[q.pop(0)] = pos
    assert same(t.edge_failure_round(g, seq), exp)


# ---------------------------------------------------------------- network_disruption

def disruption_oracle(n, src, dst, rounds):
    """The stage-by-stage definition, recomputing components with networkx at every stage."""
    m = len(src)
    stage = [None if math.isnan(r) else int(r) for r in rounds]
    R = max([s for s in stage if s is not None] + [0])
    if m == 0:
        return [0.0] * (R + 1), []
    deg = [0] * n
    for a, b in zip(src, dst):
        deg[a] += 1
        deg[b] += 1
    hub = max(range(n), key=lambda v: (deg[v], -v))
    full = nx.MultiGraph()
    full.add_nodes_from(range(n))
    full.add_edges_from(zip(src, dst))
    hub_comp = nx.node_connected_component(full, hub)
    curve, node_stranded = [], [NAN] * n
    for s in range(R + 1):
        h = nx.MultiGraph()
        h.add_nodes_from(range(n))
        h.add_edges_from((a, b) for a, b, st in zip(src, dst, stage) if st is None or st > s)
        curve.append(1 - sum(len(c) ** 2 for c in nx.connected_components(h)) / (n * n))
        reach = nx.node_connected_component(h, hub)
        for v in hub_comp:
            if v not in reach and math.isnan(node_stranded[v]):
                node_stranded[v] = s
    out = []
    for a, b, r in zip(src, dst, rounds):
        ks = [k for k in (node_stranded[a], node_stranded[b]) if not math.isnan(k)]
        k = min(ks) if ks else NAN
        out.append(k if ks and (math.isnan(r) or r > k) else NAN)
    return curve, out


def path_graph():
    r"""0 <-> 1 <-> 2 (two-way), hub 1 with total degree 4.  CSR: 0->1, 1->0, 1->2, 2->1."""
    return t.Graph.from_edges(3, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0)])


def test_path_example():
    d = t.network_disruption(path_graph(), [NAN, NAN, 1, 1])
    assert d.severed_fraction == [0.0, 1 - 5 / 9]
    assert isinstance(d.severed_fraction, list)
    assert d.stranded_round.dtype == np.float64
    assert same(d.stranded_round, [NAN] * 4)
    # Node 0 is cut off at stage 3, exactly when its own edges go: nothing is stranded.
    d = t.network_disruption(path_graph(), [3, 3, 1, NAN])
    assert same(d.stranded_round, [NAN] * 4)


def test_edge_stranded_while_present():
    r"""0 <-> 1 <-> 2 <-> 3, hub 1 (degree 4, lower id than 2); 1 <-> 2 removed in round 1.

    CSR: 0->1, 1->0, 1->2, 2->1, 2->3, 3->2.  Nodes 2 and 3 are cut off at stage 1; the edges 2 <-> 3
    are still there, the edges 1 <-> 2 went at that very stage.
    """
    g = t.Graph.from_edges(4, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 1.0), (3, 2, 1.0)])
    d = t.network_disruption(g, [NAN, NAN, 1, 1, NAN, NAN])
    assert d.severed_fraction == [0.0, 0.5]
    assert same(d.stranded_round, [NAN, NAN, NAN, NAN, 1, 1])
    d = t.network_disruption(g, [NAN, NAN, 1, 1, 2, 2.5])  # 2 <-> 3 removed later: stranded at 1 still
    assert same(d.stranded_round, [NAN, NAN, NAN, NAN, 1, 1])


@pytest.mark.parametrize("rounds,curve_len", [
    ([NAN] * 4, 1),
    ([3, NAN, NAN, NAN], 4),
    ([0.5, -0.5, NAN, 0.0], 1),
])
def test_curve_lengths(rounds, curve_len):
    d = t.network_disruption(path_graph(), rounds)
    assert len(d.severed_fraction) == curve_len
    assert same(d.severed_fraction, disruption_oracle(3, [0, 1, 1, 2], [1, 0, 2, 1], rounds)[0])


def test_rounds_three_only_gives_equal_early_stages():
    d = t.network_disruption(path_graph(), [3, NAN, NAN, NAN])
    f = d.severed_fraction
    assert len(f) == 4 and f[0] == f[1] == f[2]


def test_graphs_without_edges():
    for g in (t.Graph([0], [], []), t.Graph([0, 0, 0], [], [])):
        d = t.network_disruption(g, np.array([]))
        assert d.severed_fraction == [0.0]
        assert d.stranded_round.shape == (0,)


@pytest.mark.parametrize("seed", range(12))
def test_random_graphs_against_networkx(seed):
    rnd = random.Random(seed)
    n = rnd.randint(2, 14)
    m = rnd.randint(1, 30)
    edges = [(rnd.randrange(n), rnd.randrange(n), 1.0) for _ in range(m)]  # loops and parallels included
    g = t.Graph.from_edges(n, edges)
    s, d, _ = g.to_coo()
    rounds = [rnd.choice([NAN, NAN, 1, 2, 2.7, 4, 0.3, -0.4]) for _ in range(m)]
    res = t.network_disruption(g, rounds)
    curve, stranded = disruption_oracle(n, s.tolist(), d.tolist(), rounds)
    assert np.allclose(res.severed_fraction, curve, rtol=0, atol=1e-15)
    assert same(res.stranded_round, stranded)


def test_pipeline_from_probabilities():
    g = t.make_grid_graph(4, 5)
    p = np.linspace(0.0, 1.0, g.edge_count)
    rounds = t.failure_sequence_from_probabilities(p, -1, 4, 42, True)
    res = t.network_disruption(g, rounds)
    s, d, _ = g.to_coo()
    curve, stranded = disruption_oracle(20, s.tolist(), d.tolist(), rounds.tolist())
    assert np.allclose(res.severed_fraction, curve, rtol=0, atol=1e-15)
    assert same(res.stranded_round, stranded)
    # Reads are fresh copies.
    a = res.stranded_round
    a[:] = 7
    assert not np.array_equal(res.stranded_round, a)


@pytest.mark.parametrize("rounds,message", [
    ([1, 1, 1], "network_disruption: failure_round length must equal the edge count"),
    ([1, 1, 1, 1, 1], "network_disruption: failure_round length must equal the edge count"),
    ([-1, NAN, NAN, NAN], "network_disruption: failure round out of range (must be NaN or in (-1, 2^31))"),
    ([-math.inf, NAN, NAN, NAN], "network_disruption: failure round out of range (must be NaN or in (-1, 2^31))"),
    ([math.inf, NAN, NAN, NAN], "network_disruption: failure round out of range (must be NaN or in (-1, 2^31))"),
    ([2.0**31, NAN, NAN, NAN], "network_disruption: failure round out of range (must be NaN or in (-1, 2^31))"),
    ([2.0**31 - 1, NAN, NAN, NAN], "network_disruption: failure round too large"),
    ([2**20 + 1, NAN, NAN, NAN], "network_disruption: failure round too large"),
])
def test_bad_rounds(rounds, message):
    with pytest.raises(ValueError) as e:
        t.network_disruption(path_graph(), rounds)
    assert str(e.value) == message


def test_large_but_bounded_round_is_accepted():
    d = t.network_disruption(path_graph(), [2**20, NAN, NAN, NAN])
    assert len(d.severed_fraction) == 2**20 + 1
    assert d.severed_fraction[0] == 0.0


def test_record_has_no_constructor_and_read_only_fields():
    d = t.network_disruption(path_graph(), [NAN] * 4)
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.NetworkDisruption()
    with pytest.raises(AttributeError):
        d.severed_fraction = [1.0]
    assert t.network_disruption.__doc__.endswith(
        "Per-stage connectivity-loss curve + per-edge stranded round from a per-edge failure_round array (CSR "
        "order; NaN = never removed).\n")
    assert t.edge_failure_round.__doc__.endswith(
        "Per-edge removal stage (CSR order; NaN = survived) from a greedy removal_sequence.\n")
    assert t.failure_sequence_from_probabilities.__doc__.endswith(
        "Per-edge failure_round from per-edge probabilities (stochastic realization or exposure order; CSR edge "
        "order).\n")
