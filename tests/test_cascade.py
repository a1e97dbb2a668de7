"""Cascading overload: replayed with networkx betweenness on the graph without the failed arcs."""
import networkx as nx
import numpy as np
import pytest

import _tarvik as t


def graph(n, arcs, weights=None):
    s = np.array([a for a, _ in arcs], dtype=np.uint32)
    d = np.array([b for _, b in arcs], dtype=np.uint32)
    w = np.ones(len(arcs)) if weights is None else np.asarray(weights, dtype=float)
    return t.Graph.from_coo(n, s, d, w)


@pytest.fixture
def path3():
    """Two-way path 0 - 1 - 2 (CSR 0->1, 1->0, 1->2, 2->1), unit weights."""
    return graph(3, [(0, 1), (1, 0), (1, 2), (2, 1)])


def config(**fields):
    c = t.CascadeFragilityConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize(
    "fields, size, trigger, iterations, largest, failed",
    [
        ({}, 1, 1, 0, 1.0, [(0, 1)]),
        ({"alpha": -0.6}, 4, 1, 1, 1 / 3, [(0, 1), (1, 0), (1, 2), (2, 1)]),
        ({"alpha": -0.6, "max_iterations": 0}, 1, 1, 0, 1.0, [(0, 1)]),
        ({"trigger_edges": [(0, 2), (7, 1)]}, 0, 0, 0, 1.0, []),
        ({"trigger_edges": [(2, 1), (2, 1)]}, 1, 1, 0, 1.0, [(2, 1)]),
        # 1 -> 0 fails, 0 keeps its way out: the component stays whole.
        ({"trigger_edges": [(1, 0)]}, 1, 1, 0, 1.0, [(1, 0)]),
    ],
)
def test_path_cases(path3, fields, size, trigger, iterations, largest, failed):
    r = t.cascade_fragility(path3, config(**fields))
    assert (r.cascade_size, r.trigger_size, r.iterations) == (size, trigger, iterations)
    assert r.cascade_fraction == size / 4
    assert r.largest_component_fraction == pytest.approx(largest)
    assert sorted(r.failed_edges) == sorted(failed)


def test_parallel_trigger_fails_only_the_first_arc():
    g = graph(2, [(0, 1), (0, 1), (1, 0)], [1.0, 1.0, 1.0])
    r = t.cascade_fragility(g, config(trigger_edges=[(0, 1)], max_iterations=0))
    assert (r.trigger_size, r.cascade_size, r.failed_edges) == (1, 1, [(0, 1)])
    assert r.largest_component_fraction == 1.0


def test_graph_without_edges_and_all_zero_loads():
    r = t.cascade_fragility(graph(4, []))
    assert (r.cascade_size, r.cascade_fraction, r.largest_component_fraction, r.iterations, r.trigger_size,
            r.failed_edges) == (0, 0.0, 1.0, 0, 0, [])
    # Self loops lie on no shortest path: every load is 0, so edge 0 triggers and nothing else fails.
    loops = graph(2, [(0, 0), (1, 1)])
    r = t.cascade_fragility(loops, config(alpha=-5.0))
    assert r.failed_edges == [(0, 0)] and r.iterations == 0
    assert r.largest_component_fraction == 0.5


def nx_cascade(n, arcs, weights, alpha, triggers, max_iterations):
    """Independent replay: networkx unnormalised edge betweenness on the surviving arcs."""

    def loads(alive):
        h = nx.DiGraph()
        h.add_nodes_from(range(n))
        for i in alive:
            h.add_edge(*arcs[i], weight=weights[i])
        bc = nx.edge_betweenness_centrality(h, normalized=False, weight="weight")
        return [bc.get(arcs[i], 0.0) if i in alive else 0.0 for i in range(len(arcs))]

    m = len(arcs)
    initial = loads(set(range(m)))
    cap = [x * (1 + alpha) if x > 0 else np.inf for x in initial]
    failed = set()
    if triggers:
        for u, v in triggers:
            idx = [i for i, a in enumerate(arcs) if a == (u, v)]
            if idx:
                failed.add(idx[0])
    else:
        failed.add(int(np.argmax(initial)))
    iterations = 0
    for _ in range(max_iterations):
        now = loads(set(range(m)) - failed)
        new = [i for i in range(m) if i not in failed and now[i] > cap[i] + 1e-9]
        if not new:
            break
        failed.update(new)
        iterations += 1
    und = nx.Graph()
    und.add_nodes_from(range(n))
    und.add_edges_from(arcs[i] for i in range(m) if i not in failed)
    largest = max(len(c) for c in nx.connected_components(und)) / n
    return sorted(arcs[i] for i in failed), iterations, largest


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("alpha", [0.05, 0.3])
def test_matches_networkx_replay(seed, alpha):
    rng = np.random.default_rng(seed)
    n = 14
    und = nx.gnm_random_graph(n, 24, seed=seed)
    arcs = []
    for u, v in und.edges():
        arcs.append((u, v))
        if rng.random() < 0.8:
            arcs.append((v, u))
    # Integer weights keep equal-length paths exactly equal on both sides.
    arcs = sorted(arcs)
    weights = rng.integers(1, 4, len(arcs)).astype(float)
    g = graph(n, arcs, weights)
    cfg = config(alpha=alpha)
    cfg.betweenness_config.deterministic = True
    r = t.cascade_fragility(g, cfg)
    failed, iterations, largest = nx_cascade(n, arcs, weights, alpha, [], 50)
    assert sorted(r.failed_edges) == failed
    assert r.iterations == iterations
    assert r.largest_component_fraction == pytest.approx(largest)
    assert r.cascade_size == len(r.failed_edges) and r.cascade_fraction == pytest.approx(len(failed) / len(arcs))


def test_alpha_sweep_equals_single_runs(path3):
    cfg = config(alpha=3.0)
    assert t.cascade_vs_alpha(path3, cfg, []) == []
    points = t.cascade_vs_alpha(path3, cfg, [0.2, -0.6, 0.1, 0.5])
    assert [(p.alpha, p.cascade_fraction, p.iterations) for p in points] == [
        (0.2, 0.25, 0), (-0.6, 1.0, 1), (0.1, 0.25, 0), (0.5, 0.25, 0)]
    assert cfg.alpha == 3.0


def test_records():
    c = t.CascadeFragilityConfig()
    assert (c.alpha, c.trigger_edges, c.max_iterations) == (0.2, [], 50)
    b = c.betweenness_config
    assert (b.sample_sources, b.range_limit, b.seed, b.deterministic, b.edge_capacity) == (0, 0.0, 42, False, [])
    c.betweenness_config.seed = 7  # a view into the config
    assert c.betweenness_config.seed == 7
    other = t.BetweennessConfig()
    c.betweenness_config = other  # assigning copies
    other.seed = 9
    assert c.betweenness_config.seed == 42
    c.trigger_edges.append((1, 2))  # a new list on every read
    assert c.trigger_edges == []
    for cls in (t.CascadeFragilityResult, t.CascadeAlphaPoint):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()


def test_negative_weight_is_refused():
    with pytest.raises(ValueError, match="negative edge weight"):
        t.cascade_fragility(graph(2, [(0, 1), (1, 0)], [1.0, -1.0]))
