"""Lowest common ancestors (native only) against brute-force ancestor sets."""
import random

import pytest

import _tarvik as t
import _tarvik_testing as th

INVALID = 4294967295


def depths_of(parents, root):
    depth = [0] * len(parents)
    for v in range(len(parents)):
        d, u = 0, v
        while u != root and parents[u] != INVALID:
            u, d = parents[u], d + 1
        depth[v] = d
    return depth


def brute_lca(parents, u, v):
    anc = []
    while u != INVALID:
        anc.append(u)
        u = parents[u]
    seen = set(anc)
    while v not in seen:
        v = parents[v]
    return v


def in_tree(parents, root, v):
    while v != INVALID and v != root:
        v = parents[v]
    return v == root


def test_fixtures_from_the_tour_rules():
    one = th.lca_build([INVALID], [0], 0, 1)
    assert one["tour"] == [0] and one["table"] == [[0]]
    assert th.lca_query([INVALID], [0], 0, 1, [(0, 0)]) == [0]

    path = th.lca_build([INVALID, 0, 1], [0, 1, 2], 0, 3)
    assert path["tour"] == [0, 1, 2, 1, 0] and path["tour_depths"] == [0, 1, 2, 1, 0]
    assert th.lca_query([INVALID, 0, 1], [0, 1, 2], 0, 3, [(2, 1), (1, 2), (2, 2), (0, 2)]) == [1, 1, 2, 0]

    # Children are visited in ascending id; nodes outside the root's tree stay out of the tour.
    parents = [INVALID, 0, INVALID, 0, INVALID]
    d = th.lca_build(parents, [0, 1, 0, 1, 0], 0, 5)
    assert d["tour"] == [0, 1, 0, 3, 0]
    assert d["first"] == [0, 1, INVALID, 3, INVALID]
    assert [len(level) for level in d["table"]] == [5, 4, 2]


def test_rmq_ties_go_left():
    # Equal depths everywhere: every range answers its left end.
    parents = [INVALID, 0, 0, 1]
    d = th.lca_build(parents, [0, 0, 0, 0], 0, 4)
    m = len(d["tour"])
    ranges = [(lo, hi) for lo in range(m) for hi in range(lo, m)]
    assert th.lca_rmq(parents, [0, 0, 0, 0], 0, 4, ranges) == [lo for lo, _ in ranges]


@pytest.mark.parametrize("seed", range(8))
def test_random_trees_match_brute_force(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 120)
    order = list(range(n))
    rng.shuffle(order)
    root = order[0]
    parents = [INVALID] * n
    for i, v in enumerate(order[1:], start=1):
        if rng.random() < 0.9:  # some nodes stay outside the tree
            parents[v] = order[rng.randrange(i)]
    depth = depths_of(parents, root)
    members = [v for v in range(n) if in_tree(parents, root, v)]
    d = th.lca_build(parents, depth, root, n)
    assert len(d["tour"]) == 2 * len(members) - 1
    pairs = [(rng.choice(members), rng.choice(members)) for _ in range(300)]
    got = th.lca_query(parents, depth, root, n, pairs)
    assert got == [brute_lca(parents, u, v) for u, v in pairs]


def test_shortest_path_tree_of_dijkstra():
    rng = random.Random(4)
    n = 200
    edges = [(rng.randrange(n), rng.randrange(n), rng.uniform(1, 3)) for _ in range(800)]
    r = t.dijkstra(t.Graph.from_edges(n, edges), 0)
    parents = r.predecessors.tolist()
    depth = depths_of(parents, 0)
    members = [v for v in range(n) if v == 0 or parents[v] != INVALID]
    pairs = [(rng.choice(members), rng.choice(members)) for _ in range(500)]
    assert th.lca_query(parents, depth, 0, n, pairs) == [brute_lca(parents, u, v) for u, v in pairs]


def test_deep_path_does_not_recurse():
    n = 200000
    parents = [INVALID] + list(range(n - 1))
    assert th.lca_query(parents, list(range(n)), 0, n, [(n - 1, n // 2), (n - 1, 1)]) == [n // 2, 1]


@pytest.mark.parametrize("parents,depths,root,n,msg", [
    ([1, 0], [0, 1], 0, 2, "LCA: the parent array has a cycle through the root"),
    ([2, 0, 1], [0, 1, 2], 0, 3, "LCA: the parent array has a cycle through the root"),
    ([0], [0], 0, 1, "LCA: the parent array has a cycle through the root"),  # self-parent root
    ([INVALID, 5], [0, 1], 0, 2, "LCA: parent 5 of node 1 out of range (2 nodes)"),
    ([INVALID], [0], 1, 1, "LCA: root 1 out of range (1 nodes)"),
    ([INVALID], [], 0, 1, "LCA: parent and depth arrays need 1 entries"),
])
def test_bad_parent_arrays_are_rejected(parents, depths, root, n, msg):
    with pytest.raises(ValueError) as e:
        th.lca_build(parents, depths, root, n)
    assert str(e.value) == msg


def test_query_outside_the_tree():
    with pytest.raises(ValueError, match="^LCA::query: node 2 is not in the tree$"):
        th.lca_query([INVALID, 0, INVALID], [0, 1, 0], 0, 3, [(1, 2)])
    with pytest.raises(ValueError, match="^LCA::query: node 7 is not in the tree$"):
        th.lca_query([INVALID, 0, INVALID], [0, 1, 0], 0, 3, [(7, 0)])
