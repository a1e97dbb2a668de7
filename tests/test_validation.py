"""Hierarchy validation: pair lists, the agreement rules and the report, with staged hierarchy distances."""
import math

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path

import _tarvik as t
import _tarvik_testing as h
import mt64

INF = math.inf
EXHAUSTIVE, SAMPLED = 0, 1


def true_distances(g):
    """All-pairs distances by scipy (parallel arcs reduced to the lightest, as shortest paths do)."""
    s, d, w = g.to_coo()
    n = g.node_count
    best = {}
    for a, b, x in zip(s.tolist(), d.tolist(), w.tolist()):
        if a != b:
            best[(a, b)] = min(x, best.get((a, b), INF))
    rows = [k[0] for k in best] or [0]
    cols = [k[1] for k in best] or [0]
    vals = list(best.values()) or [0.0]
    m = csr_matrix((vals, (rows, cols)), shape=(max(n, 1), max(n, 1)))
    return shortest_path(m, directed=True)[:n, :n].tolist()


def run(g, table, mode=SAMPLED, pairs=10000, seed=42, tol=1e-6, stop=False):
    return h.validate_with_table(g, table, mode, pairs, seed, tol, stop)


@pytest.fixture
def line():
    r"""0 --1.5--> 1 --2.5--> 2, and 2 --4.0--> 0; node 3 unreachable and reaching nothing.

        0 -> 1 -> 2 -> 0       3
    """
    return t.Graph.from_edges(4, [(0, 1, 1.5), (1, 2, 2.5), (2, 0, 4.0)])


def test_exhaustive_pairs_in_order_and_agreement(line):
    table = true_distances(line)
    r = run(line, table, EXHAUSTIVE)
    assert r["asked"] == [(s, t_) for s in range(4) for t_ in range(4) if s != t_]
    assert (r["passed"], r["pairs_tested"], r["mismatches"], r["max_absolute_error"]) == (True, 12, 0, 0.0)
    three = t.Graph.from_edges(3, [(0, 1, 1.0)])
    assert run(three, true_distances(three), EXHAUSTIVE)["asked"] == [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)]
    one = t.Graph.from_edges(1, [])
    r = run(one, [[0.0]], EXHAUSTIVE, pairs=5)
    assert (r["passed"], r["pairs_tested"], r["asked"]) == (True, 0, [])
    r = run(t.Graph([0], [], []), [], EXHAUSTIVE)
    assert (r["passed"], r["pairs_tested"]) == (True, 0)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graph_all_pairs_agree(seed):
    g = t.make_random_graph(25, 40, seed=seed)
    r = run(g, true_distances(g), EXHAUSTIVE)
    assert r["passed"] and r["pairs_tested"] == 25 * 24 and r["max_absolute_error"] < 1e-9


def staged(line, s, t_, value):
    table = true_distances(line)
    table[s][t_] = value
    return table


@pytest.mark.parametrize("pair,value,agree,max_err", [
    ((0, 3), INF, True, 0.0),        # unreachable on both sides
    ((0, 3), 7.0, False, 0.0),       # reachable on one side only: error untouched
    ((0, 2), INF, False, 0.0),
    ((0, 2), 4.5, True, 0.5),        # difference equal to the tolerance agrees
    ((0, 2), 4.5000001, False, None),  # any larger difference disagrees, and still raises the error
    ((0, 2), math.nan, False, 0.0),  # NaN difference disagrees, error untouched
    ((0, 2), -INF, False, INF),      # not unreachable: an infinite difference
])
def test_judging_rules(line, pair, value, agree, max_err):
    r = run(line, staged(line, *pair, value), EXHAUSTIVE, tol=0.5)
    assert r["passed"] is agree
    assert r["pairs_tested"] == 12
    assert r["mismatches"] == (0 if agree else 1)
    if max_err is None:
        assert r["max_absolute_error"] == abs(4.0 - value)
    else:
        assert r["max_absolute_error"] == max_err
    if not agree:
        (s, t_, ref, ch), = r["details"]
        assert (s, t_) == pair and ref == true_distances(line)[s][t_]
        assert ch == value or (math.isnan(ch) and math.isnan(value))


def test_stop_on_first_mismatch(line):
    table = staged(line, 1, 0, 99.0)
    table[2][1] = 0.0
    r = run(line, table, EXHAUSTIVE, stop=True)
    assert (r["pairs_tested"], r["mismatches"], len(r["details"])) == (4, 1, 1)  # (0,1),(0,2),(0,3),(1,0)
    r = run(line, table, EXHAUSTIVE, stop=False)
    assert (r["pairs_tested"], r["mismatches"]) == (12, 2)
    assert [d[:2] for d in r["details"]] == [(1, 0), (2, 1)]
    assert r["max_absolute_error"] == 99.0 - 6.5  # 1 -> 2 -> 0


@pytest.mark.parametrize("mode,seed,pairs", [(SAMPLED, 42, 50), (SAMPLED, 7, 3), (5, 42, 20), (-1, 0, 10)])
def test_sampled_pairs_replay_the_draws(line, mode, seed, pairs):
    r = run(line, true_distances(line), mode, pairs=pairs, seed=seed)
    g = mt64.MT64(seed)
    exp = []
    for _ in range(pairs):
        s = mt64.uniform_closed(g, 0, 3)
        t_ = mt64.uniform_closed(g, 0, 3)
        while t_ == s:
            t_ = mt64.uniform_closed(g, 0, 3)
        exp.append((s, t_))
    assert r["asked"] == exp
    assert r["pairs_tested"] == pairs and r["passed"]


def test_sampled_zero_pairs_and_too_few_nodes(line):
    r = run(line, true_distances(line), SAMPLED, pairs=0)
    assert (r["passed"], r["pairs_tested"], r["asked"], r["max_absolute_error"]) == (True, 0, [], 0.0)
    # One node: no second node to draw; none: ids outside the graph. Both refused, not looped on.
    for g in (t.Graph.from_edges(1, []), t.Graph([0], [], [])):
        with pytest.raises(ValueError) as e:
            run(g, [[0.0]], SAMPLED, pairs=1)
        assert str(e.value) == "validate: sampled validation needs at least two nodes"
        assert run(g, [[0.0]], SAMPLED, pairs=0)["pairs_tested"] == 0


def test_report_class():
    assert "ValidationReport" in dir(t)
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.ValidationReport()


# ---------------------------------------------------------------- validate() on real hierarchies

def test_validate_grid_exhaustive_and_defaults():
    g = t.make_grid_graph(3, 3)
    q = t.CHQuery(t.build_ch(g))
    r = t.validate(g, q, mode="exhaustive")
    assert repr(r) == "ValidationReport(passed=True, tested=72, mismatches=0)"
    assert (r.passed, r.pairs_tested, r.mismatches, r.max_absolute_error) == (True, 72, 0, 0.0)
    assert repr(t.validate(g, q, pairs=0)) == "ValidationReport(passed=True, tested=0, mismatches=0)"
    assert repr(t.validate(g, q)) == "ValidationReport(passed=True, tested=10000, mismatches=0)"
    # Only the exact texts select a comparison.
    assert t.validate(g, q, "sampled", 50).pairs_tested == 50
    assert t.validate(graph=g, ch_query=q, mode=b"exhaustive", pairs=3).pairs_tested == 72
    with pytest.raises(AttributeError):
        r.passed = False
    assert not hasattr(r, "mismatch_details")


@pytest.mark.parametrize("seed", [1, 2])
def test_validate_random_graphs_pass(seed):
    g = t.make_random_graph(40, 90, seed=seed)
    q = t.CHQuery(t.build_ch(g))
    r = t.validate(g, q, "exhaustive")
    assert r.passed and r.pairs_tested == 40 * 39
    assert t.validate(g, q, pairs=300).passed


def test_validate_detects_a_hierarchy_of_another_graph():
    g = t.make_random_graph(30, 60, seed=1)
    other = t.make_random_graph(30, 60, seed=2)
    r = t.validate(g, t.CHQuery(t.build_ch(other)), "exhaustive")
    assert not r.passed and r.mismatches > 0 and r.max_absolute_error > 0
    assert repr(r) == f"ValidationReport(passed=False, tested=870, mismatches={r.mismatches})"


@pytest.mark.parametrize("other", [t.make_grid_graph(2, 2), t.make_grid_graph(4, 4)])
def test_validate_refuses_a_hierarchy_of_another_size(other):
    g = t.make_grid_graph(3, 3)
    with pytest.raises(ValueError) as e:
        t.validate(g, t.CHQuery(t.build_ch(other)), "exhaustive")
    assert str(e.value) == "validate: ch does not match graph"


def test_validate_small_graphs():
    one = t.make_grid_graph(1, 1)
    q = t.CHQuery(t.build_ch(one))
    assert repr(t.validate(one, q, "exhaustive")) == "ValidationReport(passed=True, tested=0, mismatches=0)"
    assert t.validate(one, q, pairs=0).pairs_tested == 0
    with pytest.raises(ValueError, match="^validate: sampled validation needs at least two nodes$"):
        t.validate(one, q)
    with pytest.raises(TypeError):
        t.validate(one, None)
    with pytest.raises(TypeError):
        t.validate(one, q, pairs=-1)
