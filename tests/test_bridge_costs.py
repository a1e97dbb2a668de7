"""Detour costs of bridges from blocked-edge hierarchy queries."""
import math

import networkx as nx
import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as hook


def two_way(n, pairs, weights):
    src, dst, w = [], [], []
    for (a, b), c in zip(pairs, weights):
        src += [a, b]
        dst += [b, a]
        w += [c, c]
    return t.Graph.from_coo(n, src, dst, w)


@pytest.fixture
def triangles():
    r"""Two triangles joined by the bridge 2 - 3.

        0       4
        | \   / |
        1 - 2 - 3 - 5     (3 - 5 closes the second triangle 3-4-5)
    """
    pairs = [(0, 1), (1, 2), (0, 2), (2, 3), (3, 4), (4, 5), (3, 5)]
    return two_way(6, pairs, [1.0, 2.0, 4.0, 1.5, 1.0, 1.0, 3.0])


def test_real_bridges_cost_infinity(triangles):
    ch = t.build_ch(triangles)
    bridges, costs, err = hook.compute_bridge_costs(triangles, ch, t.ShortcutIndex(ch), None)
    assert err == "" and bridges == [(2, 3)] and costs == [math.inf]


def test_costs_of_other_pairs_match_networkx(triangles):
    ch = t.build_ch(triangles)
    pairs = [(0, 1), (1, 2), (4, 5)]
    _, costs, err = hook.compute_bridge_costs(triangles, ch, t.ShortcutIndex(ch), pairs)
    g = nx.DiGraph()
    s, d, w = triangles.to_coo()
    for a, b, c in zip(s.tolist(), d.tolist(), w.tolist()):
        g.add_edge(a, b, weight=c)
    expected = []
    for a, b in pairs:
        h = g.copy()
        h.remove_edge(a, b)
        expected.append(nx.shortest_path_length(h, a, b, weight="weight"))
    assert err == "" and costs == pytest.approx(expected)


def test_bad_pair_leaves_the_record_unchanged(triangles):
    ch = t.build_ch(triangles)
    bridges, costs, err = hook.compute_bridge_costs(triangles, ch, t.ShortcutIndex(ch), [(0, 1), (2, 6), (3, 4)])
    assert err.startswith("compute_bridge_costs:") and "(2, 6)" in err
    assert costs == [7.0, 7.0, 7.0]


def test_empty_bridge_list_gives_empty_costs():
    g = two_way(3, [(0, 1), (1, 2), (0, 2)], [1.0, 1.0, 1.0])
    ch = t.build_ch(g)
    assert hook.compute_bridge_costs(g, ch, t.ShortcutIndex(ch), None) == ([], [], "")
