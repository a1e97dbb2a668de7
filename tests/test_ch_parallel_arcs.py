"""Hierarchies of graphs with many parallel arcs: the builder handles a pair of nodes once whatever
its arc count, so the answers must stay exact (scipy on the lightest arc of each pair), routes must
run over real arcs, every arc must stay in the hierarchy, and graphs without parallel arcs must get
exactly the hierarchy they always got (checksums pinned from the builder that paired every arc)."""
import hashlib
from collections import Counter

import numpy as np
import pytest
import scipy.sparse.csgraph as csg

import _tarvik as t
from scipy_oracle import distances_without, lightest_arc_matrix

hook = pytest.importorskip("_tarvik_testing")


def linked_triangle(k, seed=0):
    """Three nodes, k parallel arcs on each of the six links, unequal weights."""
    rng = np.random.default_rng(seed)
    links = np.array([(0, 1), (1, 0), (1, 2), (2, 1), (0, 2), (2, 0)])
    s, d = np.repeat(links[:, 0], k), np.repeat(links[:, 1], k)
    return 3, s, d, rng.uniform(1.0, 100.0, len(s))


def multigraph(seed, n=40, m=120, copies=6, whole=False):
    """Random two-way roads each repeated up to `copies` times with other weights, self-loops included;
    whole weights (many equal sums) when asked."""
    rng = np.random.default_rng(seed)
    a, b = rng.integers(0, n, m), rng.integers(0, n, m)
    reps = rng.integers(1, copies + 1, m)
    s = np.concatenate([np.repeat(a, reps), np.repeat(b, reps)])
    d = np.concatenate([np.repeat(b, reps), np.repeat(a, reps)])
    w = rng.integers(1, 8, len(s)).astype(float) if whole else rng.uniform(0.5, 20.0, len(s))
    order = rng.permutation(len(s))  # parallel arcs scattered through each node's arc list
    return n, s[order], d[order], w[order]


def first_heavier(k):
    """A chain 0 -> 1 -> 2 whose first arcs in each list are the heaviest, and a detour 0 -> 3 -> 2
    one unit longer than the lightest pair: contraction must lower the first arc, not the lightest."""
    s = [0] * k + [1] * k + [0, 3]
    d = [1] * k + [2] * k + [3, 2]
    w = list(np.linspace(9.0, 2.0, k)) + list(np.linspace(8.0, 1.0, k)) + [1.5, 2.5]
    return 4, np.array(s), np.array(d), np.array(w)


CASES = {
    "triangle k=2000": lambda: linked_triangle(2000),
    "triangle k=5 equal weights": lambda: (3, *linked_triangle(5)[1:3], np.full(30, 2.0)),
    "multigraph uniform": lambda: multigraph(1),
    "multigraph whole weights": lambda: multigraph(2, whole=True),
    "multigraph dense": lambda: multigraph(3, n=12, m=60, copies=40),
    "first arc heaviest": lambda: first_heavier(50),
}


def make(case):
    n, s, d, w = CASES[case]()
    s, d = np.asarray(s, np.uint32), np.asarray(d, np.uint32)
    w = np.asarray(w, float)
    return n, s, d, w, t.Graph.from_coo(n, s, d, w)


def build(g, parallel):
    cfg = t.CHBuildConfig()
    cfg.parallel = parallel
    if parallel:
        cfg.batch_size = 3
    return t.build_ch_with_config(g, cfg)


@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
@pytest.mark.parametrize("case", list(CASES))
def test_distances_and_routes_match_scipy(case, parallel):
    n, s, d, w, g = make(case)
    ch = build(g, parallel)
    assert hook.ch_check(ch) == ""
    mat = lightest_arc_matrix(n, s, d, w)
    want = csg.dijkstra(mat, directed=True)
    lightest = {}
    for a, b, x in zip(s.tolist(), d.tolist(), w.tolist()):
        lightest[(a, b)] = min(x, lightest.get((a, b), np.inf))
    q = t.CHQuery(ch)
    for a in range(n):
        for b in range(n):
            r = q.route(a, b)
            assert r.distance == pytest.approx(want[a, b]), (a, b)
            if np.isinf(want[a, b]):
                assert r.path == []
                continue
            assert r.path[0] == a and r.path[-1] == b
            hops = list(zip(r.path, r.path[1:]))
            assert all(h in lightest for h in hops), (a, b, r.path)
            assert sum(lightest[h] for h in hops) == pytest.approx(r.distance)


@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
@pytest.mark.parametrize("case", ["multigraph dense", "first arc heaviest", "triangle k=5 equal weights"])
def test_every_arc_stays_in_the_hierarchy(case, parallel):
    """Each arc of the graph (self-loops aside) is one arc of the hierarchy, never lighter than the
    lightest arc of its pair and never heavier than itself; arcs never lowered keep their weight."""
    n, s, d, w, g = make(case)
    rec = hook.ch_arrays(build(g, parallel))
    got = {}
    for side in ("up", "down"):
        off, tgt, wt = (np.asarray(rec[f"{side}_{k}"]) for k in ("offsets", "targets", "weights"))
        for v in range(n):
            for i in range(off[v], off[v + 1]):
                key = (v, int(tgt[i])) if side == "up" else (int(tgt[i]), v)
                got.setdefault(key, []).append(float(wt[i]))
    want = {}
    for a, b, x in zip(s.tolist(), d.tolist(), w.tolist()):
        if a != b:
            want.setdefault((a, b), []).append(x)
    assert set(got) >= set(want)
    assert all(len(got[key]) == 1 for key in set(got) - set(want))  # a shortcut is one entry
    for key, ws in want.items():
        assert len(got[key]) == len(ws), key
        gone, new = Counter(ws) - Counter(got[key]), Counter(got[key]) - Counter(ws)
        assert len(gone) == len(new) <= 1, key  # only the first arc of a pair may be lowered
        if gone:
            assert next(iter(new)) < next(iter(gone)), key


@pytest.mark.parametrize(
    "arcs, source, target, blocked, want",
    [
        # Blocking a pair blocks its every parallel arc: the detour is taken.
        ([(0, 1, 1.0), (0, 1, 3.0), (1, 2, 1.0), (0, 2, 7.0)], 0, 2, [(0, 1)], 7.0),
        # Blocking elsewhere leaves the lightest of the parallel arcs in use.
        ([(0, 1, 3.0), (0, 1, 1.0), (1, 2, 1.0), (1, 2, 4.0), (0, 2, 7.0)], 0, 2, [(0, 2)], 2.0),
        # The lightest arc of the pair is the one a shortcut over it stands for.
        ([(0, 1, 5.0), (0, 1, 1.0), (1, 2, 1.0), (2, 3, 5.0), (2, 3, 1.0), (0, 3, 9.0)], 0, 3, [(0, 3)], 3.0),
        # Reverse direction of a blocked pair stays usable, with its own parallel arcs.
        ([(0, 1, 4.0), (1, 0, 2.0), (1, 0, 1.0), (0, 2, 9.0), (2, 1, 9.0)], 1, 0, [(0, 1)], 1.0),
    ],
)
def test_blocked_parallel_pairs(arcs, source, target, blocked, want):
    n = 1 + max(max(a, b) for a, b, _ in arcs)
    g = t.Graph.from_edges(n, arcs)
    for parallel in (False, True):
        ch = build(g, parallel)
        q = t.BlockedCHQuery(ch, t.ShortcutIndex(ch), g)
        assert q.distance_blocking(source, target, blocked) == want


@pytest.mark.parametrize("case", ["multigraph uniform", "multigraph whole weights", "multigraph dense"])
def test_blocked_distances_match_scipy(case):
    n, s, d, w, g = make(case)
    ch = build(g, False)
    q = t.BlockedCHQuery(ch, t.ShortcutIndex(ch), g)
    mat = lightest_arc_matrix(n, s, d, w)
    rng = np.random.default_rng(7)
    pairs = sorted({(int(a), int(b)) for a, b in zip(s, d) if a != b})
    for i in rng.choice(len(pairs), 12, replace=False):
        blocked = [pairs[i]]
        want = distances_without(mat, pairs[i][0], blocked)
        for target in range(n):
            assert q.distance_blocking(pairs[i][0], target, blocked) == pytest.approx(want[target])


# ---------------------------------------------------------------- a graph that differs


def twins(k, extra=()):
    """k parallel arcs 0 -> 1 of uneven weights on three nodes, and the arcs `extra` of weight 1."""
    s = [0] * k + [a for a, _ in extra]
    d = [1] * k + [b for _, b in extra]
    w = np.concatenate([np.random.default_rng(k).uniform(1.0, 9.0, k), np.ones(len(extra))])
    return t.Graph.from_coo(3, np.array(s, np.uint32), np.array(d, np.uint32), w)


@pytest.mark.parametrize("kind", ["loaded", "built"])
@pytest.mark.parametrize("extra, named", [
    ([(1, 2)], "1 -> 2"),
    ([(1, 0)], "1 -> 0"),  # the twins' pair turned round
    ([(2, 0)], "2 -> 0"),
    ([(2, 1), (1, 2), (2, 0)], "1 -> 2"),  # the first in the graph's order of tails
], ids=["after", "turned round", "into the twins' tail", "three"])
def test_a_graph_with_arcs_beside_many_twins_is_refused_naming_the_first(tmp_path, kind, extra, named):
    # Naming the missing arc looked every arc of the graph up by a scan of its row: with the twins
    # in one row, k x k.
    built = t.build_ch(twins(3000))
    ch = built
    if kind == "loaded":
        path = str(tmp_path / "twins.tach")
        built.save(path)
        ch = t.CH.load(path)
    idx = t.ShortcutIndex(ch)
    if kind == "loaded":
        want = (r"^route_fragility: hierarchy read from a file belongs to another graph "
                rf"\(the graph's arc {named} of weight 1 is missing\); it does not match graph$")
    else:
        want = (r"^route_fragility: hierarchy was built from another graph with the same node count; "
                r"it does not match graph$")
    with pytest.raises(ValueError, match=want):
        t.route_fragility(ch, idx, twins(3000, extra), 0, 1)
    t.route_fragility(ch, idx, twins(3000), 0, 1)


# ---------------------------------------------------------------- graphs without parallel arcs


def simple_graph(seed, n=400, m=1600, two_way=True):
    rng = np.random.default_rng(seed)
    s, d = rng.integers(0, n, m), rng.integers(0, n, m)
    if two_way:
        s, d = np.concatenate([s, d]), np.concatenate([d, s])
    _, first = np.unique(s.astype(np.int64) * n + d, return_index=True)
    first = rng.permutation(first)
    s, d = s[first], d[first]
    w = rng.integers(1, 20, len(s)).astype(float)
    return t.Graph.from_coo(n, s.astype(np.uint32), d.astype(np.uint32), w)


def digest(rec):
    h = hashlib.sha256()
    for k in ("up_offsets", "up_targets", "up_weights", "up_middle", "down_offsets", "down_targets",
              "down_weights", "down_middle", "level", "order"):
        h.update(k.encode())
        h.update(np.asarray(rec[k], dtype=np.float64 if "weights" in k else np.uint32).tobytes())
    h.update(np.asarray(sorted(rec["arc_middle"].items()), dtype=np.uint64).tobytes())
    return h.hexdigest()[:16]


# (graph, sequential, parallel with the automatic batch on 8 workers, parallel batch 7 on 3 workers)
PINNED = [
    (lambda: simple_graph(0), "fec4feb451fbfa01", "9410fa01d1506e8d", "21126f6b68276e19"),
    (lambda: simple_graph(1, two_way=False), "e287fc89f66bbba9", "3a8b81aab80942c2", "d2bfd3f3937d9155"),
    (lambda: simple_graph(2), "d77d0a34bfe847c4", "08060723948187e1", "6f2722e8d19970c8"),
    (lambda: simple_graph(3, two_way=False), "24c8a686e59fa9cc", "1dc2842f8fee60a3", "6d138920791be756"),
    (lambda: t.make_grid_graph(30, 30), "d899ebc2c3322f52", "85bfddb75f9deaa1", "34fbb2df968ebb00"),
]


@pytest.mark.parametrize("graph, seq, par8, par3", PINNED, ids=["simple0", "simple1", "simple2", "simple3", "grid"])
def test_hierarchy_unchanged_without_parallel_arcs(graph, seq, par8, par3):
    g = graph()
    assert digest(hook.ch_arrays(t.build_ch(g))) == seq
    assert digest(hook.build_ch_progress(g, True, 0, 8)[0]) == par8
    assert digest(hook.build_ch_progress(g, True, 7, 3)[0]) == par3
