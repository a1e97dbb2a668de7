"""Hostile use of the module: thread caps, hierarchies paired with the wrong graph, failed saves,
bytes that are not UTF-8, values outside their domain, inputs that are not files, and what the
messages say. Oracles: Python's own open() and decoder, the file system, scipy distances."""
import contextlib
import json
import math
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th
from osm_oracle import city, o5m_from_xml, osm_xml
from power_oracle import random_gridsfm, random_opfdata, seeded, write_json
from scipy_oracle import distances_without, lightest_arc_matrix, one_way_grid
from text_oracle import random_gtfs, random_itdk, random_openflights, write_rows


def python_child(code, preamble=""):
    """The command and environment that run `preamble` then `code` in a fresh interpreter."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    source = textwrap.dedent(preamble) + "\n" + textwrap.dedent(code)
    return [sys.executable, "-c", source], env


def run_python(code, timeout=60, preamble=""):
    """Runs `preamble` then `code` in a fresh interpreter (a crash or hang there cannot take the
    suite down); returns the completed process."""
    args, env = python_child(code, preamble)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)


# --- thread cap ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [100000, 2**31 - 1])
def test_huge_thread_caps_are_bounded(n):
    r = run_python(f"""
        import _tarvik as t
        t.set_max_threads({n})
        cap = t.max_threads()
        g = t.make_random_graph(200, 600)
        t.set_max_threads(1)
        one = t.edge_betweenness(g).edge_scores
        t.set_max_threads({n})
        print(cap, t.edge_betweenness(g).edge_scores == one)
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    cap, same = r.stdout.split()
    assert 1 <= int(cap) <= n and same == "True"


# --- a hierarchy must belong to the graph it is used with ----------------------------------------

def scaled_grid():
    """A 3 x 3 grid, its hierarchy, and the same grid with every weight times 7 (same node count)."""
    g = t.make_grid_graph(3, 3)
    ch = t.build_ch(g)
    s, d, w = g.to_coo()
    return g, ch, t.ShortcutIndex(ch), t.Graph.from_coo(9, s, d, w * 7)


MISMATCH_CALLS = {
    "route_fragility": lambda ch, idx, g: t.route_fragility(ch, idx, g, 0, 3),
    "batch_fragility": lambda ch, idx, g: t.batch_fragility(ch, idx, g, [(0, 3), (1, 8)]),
    "edge_fragility": lambda ch, idx, g: t.edge_fragility(ch, idx, g),
    "BlockedCHQuery": lambda ch, idx, g: t.BlockedCHQuery(ch, idx, g),
    "filtered_route_fragility": lambda ch, idx, g: t.filtered_route_fragility(
        ch, idx, g, t.precompute_landmarks(g, 2), 0, 3),
    "simplify_graph": lambda ch, idx, g: t.simplify_graph(g, ch, idx),
}


@pytest.mark.parametrize("name", MISMATCH_CALLS)
def test_hierarchy_of_another_graph_with_the_same_node_count_is_refused(name):
    g, ch, idx, g7 = scaled_grid()
    call = MISMATCH_CALLS[name]
    with pytest.raises(ValueError, match=f"^{name}: hierarchy was built from another graph .*does not match graph$"):
        call(ch, idx, g7)
    call(ch, idx, g)
    # A graph with equal arrays is the same graph, whichever object holds it.
    call(ch, idx, t.Graph.from_coo(9, *g.to_coo()))


def loaded(tmp_path, graph, name="h"):
    """The hierarchy of `graph`, saved and read back: it no longer knows which graph it came from."""
    path = str(tmp_path / f"{name}.tach")
    t.build_ch(graph).save(path)
    return t.CH.load(path)


def town():
    """A 4 x 4 grid of one-way and two-way streets with uneven weights and coordinates, and the
    arrays it was made from."""
    rng = np.random.default_rng(5)
    arcs = {}
    for i in range(16):
        r, c = divmod(i, 4)
        for j in ([i + 1] if c < 3 else []) + ([i + 4] if r < 3 else []):
            arcs[(i, j)] = rng.uniform(1, 3)
            if rng.random() < 0.7:
                arcs[(j, i)] = rng.uniform(1, 3)
    s, d = (np.array(x, np.uint32) for x in zip(*arcs))
    xy = np.array([[0.001 * (i // 4), 0.001 * (i % 4)] for i in range(16)])
    return s, d, np.array(list(arcs.values())), xy


def town_graph(s, d, w, xy):
    return t.Graph.from_coo(16, s, d, w, coords=xy)


def one_heavier_by_an_ulp(s, d, w):
    w = w.copy()
    w[7] = np.nextafter(w[7], np.inf)
    return s, d, w


def one_arc_fewer(s, d, w):
    return s[1:], d[1:], w[1:]


def one_arc_more(s, d, w):
    # 0 -> 5 is a diagonal no street of the town takes.
    return np.append(s, 0).astype(np.uint32), np.append(d, 5).astype(np.uint32), np.append(w, 0.5)


def weights_swapped(s, d, w):
    return s, d, w[::-1].copy()


OTHER_GRAPHS = {
    "every arc 5 times longer": lambda s, d, w: (s, d, w * 5),
    "every arc 5 times shorter": lambda s, d, w: (s, d, w * 0.2),
    "one arc heavier by an ulp": one_heavier_by_an_ulp,
    "one arc fewer": one_arc_fewer,
    "one arc more": one_arc_more,
    "the same weights on other arcs": weights_swapped,
}


@pytest.mark.parametrize("case", OTHER_GRAPHS)
def test_hierarchy_read_back_from_another_graph_is_refused(tmp_path, case):
    # Two hierarchies of one network (two weightings, a street added or closed) are easily mixed up
    # once saved: the file cannot say which graph it belongs to, but its arcs can.
    s, d, w, xy = town()
    g = town_graph(s, d, w, xy)
    ch = loaded(tmp_path, town_graph(*OTHER_GRAPHS[case](s, d, w), xy))
    idx = t.ShortcutIndex(ch)
    with pytest.raises(ValueError, match=r"^route_fragility: hierarchy read from a file belongs to another graph "
                                         r"\(.+\); it does not match graph$"):
        t.route_fragility(ch, idx, g, 0, 15)
    # Refused however often it is asked, and the graph it was built from still takes it.
    with pytest.raises(ValueError, match="does not match graph$"):
        t.BlockedCHQuery(ch, idx, g)
    t.route_fragility(ch, idx, town_graph(*OTHER_GRAPHS[case](s, d, w), xy), 0, 15)
    with pytest.raises(ValueError, match="does not match graph$"):
        t.route_fragility(ch, idx, g, 0, 15)


def area_config(config):
    box = t.Polygon()
    box.vertices = [t.Coord(-1, -1), t.Coord(-1, 1), t.Coord(1, 1), t.Coord(1, -1)]
    base = next((getattr(config, k) for k in ("base_config", "baseline") if hasattr(config, k)), config)
    base.boundary = box
    return config


def two_regions(g):
    halves = []
    for k, ring in enumerate([[(-1, -1), (-1, 1), (0.0015, 1), (0.0015, -1)], [(0.0015, -1), (0.0015, 1), (1, 1), (1, -1)]]):
        r = t.RegionSpec()
        r.region_id = str(k)
        r.boundary = t.Polygon()
        r.boundary.vertices = [t.Coord(a, b) for a, b in ring]
        halves.append(r)
    return t.assign_nodes_to_regions(g, halves)


# Every call that takes a hierarchy together with the graph it is to answer for.
HIERARCHY_CALLS = {
    "route_fragility": lambda g, ch, idx: t.route_fragility(ch, idx, g, 0, 15),
    "batch_fragility": lambda g, ch, idx: t.batch_fragility(ch, idx, g, [(0, 15)]),
    "filtered_route_fragility": lambda g, ch, idx: t.filtered_route_fragility(
        ch, idx, g, t.precompute_landmarks(g, 2), 0, 15),
    "edge_fragility": lambda g, ch, idx: t.edge_fragility(ch, idx, g),
    "BlockedCHQuery": lambda g, ch, idx: t.BlockedCHQuery(ch, idx, g),
    "validate_fragility": lambda g, ch, idx: t.validate_fragility(ch, idx, g, 5),
    "validate_shortcut_interaction": lambda g, ch, idx: t.validate_shortcut_interaction(ch, idx, g, 5),
    "simplify_graph": lambda g, ch, idx: t.simplify_graph(g, ch, idx),
    "county_fragility_index": lambda g, ch, idx: t.county_fragility_index(
        g, ch, idx, area_config(t.CountyFragilityConfig())),
    "scenario_fragility": lambda g, ch, idx: t.scenario_fragility(g, ch, idx, area_config(t.ScenarioConfig())),
    "ensemble_fragility": lambda g, ch, idx: t.ensemble_fragility(g, ch, idx, area_config(t.EnsembleConfig())),
    "weight_sensitivity": lambda g, ch, idx: t.weight_sensitivity(
        g, ch, idx, area_config(t.WeightSensitivityConfig())),
    "stochastic_fragility": lambda g, ch, idx: t.stochastic_fragility(g, ch, idx, [0.1] * g.edge_count),
    "progressive_fragility": lambda g, ch, idx: t.progressive_fragility(
        g, ch, idx, area_config(t.ProgressiveFragilityConfig())),
    "location_fragility": lambda g, ch, idx: t.location_fragility(g, ch, t.LocationFragilityConfig()),
    "tiled_fragility_analysis": lambda g, ch, idx: t.tiled_fragility_analysis(g, ch, t.TileConfig()),
    "stratified_sample": lambda g, ch, idx: t.stratified_sample(g, ch),
    "build_reduced_geography_graph": lambda g, ch, idx: t.build_reduced_geography_graph(
        g, ch, two_regions(g), t.summarize_border_edges(g, two_regions(g))),
}


@pytest.mark.parametrize("name", HIERARCHY_CALLS)
def test_every_call_refuses_a_hierarchy_read_back_from_another_graph(tmp_path, name):
    s, d, w, xy = town()
    g = town_graph(s, d, w, xy)
    call = HIERARCHY_CALLS[name]
    other = loaded(tmp_path, town_graph(s, d, w * 5, xy), "other")
    with pytest.raises(ValueError, match=r"^\w+: hierarchy read from a file belongs to another graph \(its arc "
                                         r"\d+ -> \d+ weighs [\d.]+, the graph's [\d.]+\); it does not match graph$"):
        call(g, other, t.ShortcutIndex(other))
    own = loaded(tmp_path, g, "own")
    call(g, own, t.ShortcutIndex(own))


def test_loaded_hierarchy_of_the_graph_answers_as_the_built_one(tmp_path):
    # The arcs may come in another order within each node's list, or with a parallel twin; the
    # hierarchy read back from either fits every such graph, and its answers are scipy's.
    s, d, w, xy = town()
    g = town_graph(s, d, w, xy)
    built = t.build_ch(g)
    ch = loaded(tmp_path, g)
    idx = t.ShortcutIndex(ch)
    order = np.lexsort((-d.astype(np.int64), s))
    reordered = town_graph(s[order], d[order], w[order], xy)
    twin = town_graph(np.append(s, s[3]).astype(np.uint32), np.append(d, d[3]).astype(np.uint32),
                      np.append(w, w[3] + 1), xy)
    ref = csg.dijkstra(sp.csr_matrix((w, (s, d)), shape=(16, 16)))
    for graph in (g, reordered, twin):
        for a, b in [(0, 15), (15, 0), (3, 12)]:
            r = t.route_fragility(ch, idx, graph, a, b)
            want = t.route_fragility(built, t.ShortcutIndex(built), g, a, b)
            assert r.primary_distance == pytest.approx(ref[a, b], rel=1e-12)
            assert [(e.source, e.target, e.replacement_distance) for e in r.edge_fragilities] == \
                [(e.source, e.target, e.replacement_distance) for e in want.edge_fragilities]
    with pytest.raises(ValueError, match=r"^route_fragility: hierarchy \(16 nodes\) does not match graph \(4 nodes\)$"):
        t.route_fragility(ch, idx, t.make_grid_graph(2, 2), 0, 3)


@pytest.mark.parametrize("name", HIERARCHY_CALLS)
def test_a_built_hierarchy_takes_its_graph_with_the_arcs_in_another_order(name):
    # The same arcs given in another order make an equal network whose arrays differ: a built
    # hierarchy fits it as the copy read back from a file does, and a graph with other arcs is
    # still refused.
    s, d, w, xy = town()
    g = town_graph(s, d, w, xy)
    perm = np.random.default_rng(3).permutation(len(s))
    shuffled = town_graph(s[perm], d[perm], w[perm], xy)
    assert not np.array_equal(shuffled.to_coo()[1], g.to_coo()[1])
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    call = HIERARCHY_CALLS[name]
    call(shuffled, ch, idx)
    with pytest.raises(ValueError, match=r"^\w+: hierarchy was built from another graph with the same node count; it "
                                         r"does not match graph$"):
        call(town_graph(s, d, w * 5, xy), ch, idx)
    call(shuffled, ch, idx)


def test_a_built_hierarchy_answers_for_its_arcs_in_another_order():
    s, d, w, xy = town()
    perm = np.random.default_rng(4).permutation(len(s))
    shuffled = town_graph(s[perm], d[perm], w[perm], xy)
    ch = t.build_ch(town_graph(s, d, w, xy))
    idx = t.ShortcutIndex(ch)
    matrix = sp.csr_matrix((w, (s, d)), shape=(16, 16))
    for a, b in [(0, 15), (15, 0), (3, 12), (12, 3)]:
        r = t.route_fragility(ch, idx, shuffled, a, b)
        assert r.primary_distance == pytest.approx(csg.dijkstra(matrix, indices=a)[b], rel=1e-12)
        for e in r.edge_fragilities:
            want = distances_without(matrix, a, [(e.source, e.target)])[b]
            assert e.replacement_distance == pytest.approx(want, rel=1e-12)


def mutated(rng, s, d, w):
    """The arrays with one random change: an arc heavier or lighter (by far or by an ulp), dropped,
    doubled by a heavier or lighter twin, or a new arc."""
    s, d, w = s.copy(), d.copy(), w.copy()
    k = int(rng.integers(len(w)))
    kind = int(rng.integers(7))
    if kind == 0:
        w[k] *= rng.choice([0.3, 3.0])
    elif kind == 1:
        w[k] = np.nextafter(w[k], rng.choice([0.0, np.inf]))
    elif kind == 2:
        s, d, w = np.delete(s, k), np.delete(d, k), np.delete(w, k)
    elif kind in (3, 4):
        s, d = np.append(s, s[k]), np.append(d, d[k])
        w = np.append(w, w[k] * (1.5 if kind == 3 else 0.5))
    else:
        a, b = (int(x) for x in rng.integers(0, int(max(s.max(), d.max())) + 1, 2))
        s, d, w = np.append(s, a), np.append(d, b), np.append(w, rng.uniform(0.1, 5.0))
    return s.astype(np.uint32), d.astype(np.uint32), w


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n, m", [(30, 90), (40, 1200)], ids=["sparse", "dense"])
def test_a_hierarchy_read_back_is_taken_only_where_its_distances_are_the_graphs(tmp_path, seed, parallel, n, m):
    # Random networks with one-way arcs, parallel arcs, loops, zero and NaN weights; the hierarchy of
    # each, read back, must fit the graph it came from (whichever builder made it) and, after one
    # random change to the graph, be taken only if every distance it gives is still scipy's. Dense
    # ones give nodes so many arcs that their rows are compared in order rather than pair by pair.
    rng = np.random.default_rng(seed)
    s = rng.integers(0, n, m).astype(np.uint32)
    d = rng.integers(0, n, m).astype(np.uint32)
    w = rng.choice([0.0, 1.0, 2.0, 0.5, 3.25], m) if seed % 2 else rng.uniform(0.1, 5.0, m)
    s, d, w = np.concatenate([s, d]), np.concatenate([d, s]), np.concatenate([w, w * rng.uniform(1, 2, m)])
    w[rng.integers(0, 2 * m, 3)] = np.nan
    cfg = t.CHBuildConfig()
    cfg.parallel = parallel
    path = str(tmp_path / "h.tach")
    t.build_ch_with_config(t.Graph.from_coo(n, s, d, w), cfg).save(path)
    nodes = list(range(n))
    taken = refused = 0
    for trial in range(40):
        ch = t.CH.load(path)
        idx = t.ShortcutIndex(ch)
        ms, md, mw = (s, d, w) if trial == 0 else mutated(rng, s, d, w)
        g = t.Graph.from_coo(n, ms, md, mw)
        try:
            t.BlockedCHQuery(ch, idx, g)
        except ValueError as e:
            assert trial > 0 and str(e).endswith("does not match graph")
            refused += 1
            continue
        taken += 1
        # scipy sums parallel entries and drops zero ones: give it each pair's lightest arc, with
        # zero weights as a tiny positive one.
        keep = ~np.isnan(mw) & (ms != md)
        lightest = {}
        for a, b, x in zip(ms[keep].tolist(), md[keep].tolist(), mw[keep].tolist()):
            lightest[a, b] = min(x, lightest.get((a, b), np.inf))
        (a, b), x = zip(*lightest.keys()), np.array(list(lightest.values()))
        ref = csg.dijkstra(sp.csr_matrix((np.where(x == 0, 1e-300, x), (a, b)), shape=(n, n)))
        np.testing.assert_allclose(t.CHQuery(ch).distance_matrix(nodes, nodes), np.where(ref < 1e-200, 0.0, ref),
                                   rtol=1e-12, atol=1e-250)
    assert taken > 1 and refused > 10


def without_a_shortcut(a, pick):
    """The record of a built hierarchy less one shortcut that no other shortcut is made of, from its
    arcs and its table: every arc left is sound, but the contraction needed the one taken."""
    n, table = a["num_nodes"], a["arc_middle"]
    rows = []  # (side, row node, position, tail, head) of every shortcut
    for side in ("up", "down"):
        offsets, ends, middles = a[side + "_offsets"], a[side + "_targets"], a[side + "_middle"]
        rows += [(side, v, i, *((v, ends[i]) if side == "up" else (ends[i], v)))
                 for v in range(n) for i in range(offsets[v], offsets[v + 1]) if middles[i] != 0xFFFFFFFF]
    halves = {p for _, _, i, u, v in rows for p in ((u, table[u << 32 | v]), (table[u << 32 | v], v))}
    side, v, i, u, w = [r for r in rows if (r[3], r[4]) not in halves][pick]
    b = {k: list(x) if isinstance(x, list) else x for k, x in a.items()}
    for field in ("_targets", "_weights", "_middle"):
        del b[side + field][i]
    b[side + "_offsets"] = [o - (k > v) for k, o in enumerate(a[side + "_offsets"])]
    b["arc_middle"] = {k: m for k, m in table.items() if k != u << 32 | w}
    return b


@pytest.mark.parametrize("seed", range(4))
def test_a_file_lacking_a_shortcut_is_taken_and_answers_long_never_short(tmp_path, seed):
    # What the comparison with the graph cannot see: every arc is the graph's or a sound shortcut,
    # but one shortcut the contraction needed is gone. Every answer is still the length of a walk
    # of the graph; where a shortest route needed the shortcut it is too long. Nothing hangs.
    from test_ch_file import write_tach

    n, src, dst, w = one_way_grid(12, seed)
    g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
    matrix = lightest_arc_matrix(n, src, dst, w)
    ref = csg.dijkstra(matrix)
    path = tmp_path / "h.tach"
    path.write_bytes(write_tach(without_a_shortcut(th.ch_arrays(t.build_ch(g)), seed), 4))
    ch = t.CH.load(str(path))
    idx = t.ShortcutIndex(ch)
    t.BlockedCHQuery(ch, idx, g)  # taken
    got = t.CHQuery(ch).distance_matrix(list(range(n)), list(range(n)))
    assert np.all(got >= ref * (1 - 1e-12)) and np.any(got > ref * (1 + 1e-9))
    rng = np.random.default_rng(seed)
    for s, d in rng.integers(0, n, (10, 2)).tolist():
        r = t.route_fragility(ch, idx, g, s, d)
        assert r.primary_distance >= ref[s, d] * (1 - 1e-12)
        for e in r.edge_fragilities:
            assert e.replacement_distance >= distances_without(matrix, s, [(e.source, e.target)])[d] * (1 - 1e-12)


def test_right_graph_gives_scipy_distance():
    g, _, _, g7 = scaled_grid()
    ch7 = t.build_ch(g7)
    s, d, w = g7.to_coo()
    ref = csg.dijkstra(sp.csr_matrix((w, (s, d)), shape=(9, 9)), indices=0)
    assert t.route_fragility(ch7, t.ShortcutIndex(ch7), g7, 0, 3).primary_distance == ref[3] == 7.0


# --- a failed save keeps the old file ---------------------------------------------------------------

SAVERS = {
    "graph": "obj = t.make_random_graph(400, 4000); save = obj.save",
    "hierarchy": "obj = t.build_ch(t.make_random_graph(400, 4000)); save = obj.save",
    "edge index": """
        import numpy as np, _tarvik_testing as th
        rng = np.random.default_rng(0)
        coords = rng.uniform(0, 1, (400, 2))
        off = np.arange(0, 4001, 10, dtype=np.uint32)
        tgt = rng.integers(0, 400, 4000).astype(np.uint32)
        save = lambda p: th.edge_index_save(coords, off, tgt, p)
    """,
    "elevation": "save = lambda p: t.save_elevation(t.elevation_from_array([i / 7 for i in range(2000)]), p)",
    "region assignment": """
        import numpy as np
        e = np.zeros(0, np.uint32)
        g = t.Graph.from_coo(2000, e, e, np.zeros(0), coords=np.zeros((2000, 2)))
        save = lambda p: t.save_region_assignment(t.assign_nodes_to_regions(g, []), p)
    """,
    "fragility lines": """
        g = t.make_grid_graph(6, 6)
        ch = t.build_ch(g)
        pairs = [(0, 35)] * 200
        results = t.batch_fragility(ch, t.ShortcutIndex(ch), g, pairs)
        save = lambda p: t.write_fragility_jsonl(results, pairs, p)
    """,
}


def save_in_child(setup, path, limits="", timeout=60):
    """Runs `setup`, which defines save(path), then `limits`, then save(path) in a child; returns
    what it printed: "saved" or the RuntimeError's message."""
    r = run_python(f"""
        try:
            save({str(path)!r})
            print("saved")
        except RuntimeError as e:
            print(e)
    """, timeout=timeout, preamble="import _tarvik as t\n" + textwrap.dedent(setup) + textwrap.dedent(limits))
    assert r.returncode == 0, r.stderr[-2000:]
    # Only print's newline goes: the message for an empty path ends in a space.
    return r.stdout.removesuffix("\n")


@pytest.mark.parametrize("kind", SAVERS)
def test_failed_save_keeps_the_old_file_and_leaves_no_temporary(tmp_path, kind):
    good = tmp_path / "out.bin"
    good.write_bytes(b"old contents")
    os.chmod(good, 0o640)
    # A file-size limit makes every write past 4 kB fail, as a full disk does.
    assert save_in_child(SAVERS[kind], good, limits="""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    """) == f"Failed to write file: {good}"
    assert good.read_bytes() == b"old contents"
    assert stat.S_IMODE(good.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["out.bin"]


@pytest.mark.parametrize("fail_after", [0, 3, -1])
def test_whole_file_writer(tmp_path, fail_after):
    target = tmp_path / "f.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    if fail_after >= 0:
        with pytest.raises(RuntimeError, match="^writer gave up$"):
            th.write_file(str(target), b"new contents", fail_after)
        assert target.read_bytes() == b"old"
    else:
        th.write_file(str(target), b"new contents", fail_after)
        assert target.read_bytes() == b"new contents"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert os.listdir(tmp_path) == ["f.bin"]


def test_save_through_a_link_replaces_the_linked_file(tmp_path):
    real, link = tmp_path / "real.trvk", tmp_path / "link.trvk"
    real.write_bytes(b"x")
    link.symlink_to(real)
    t.make_grid_graph(2, 2).save(str(link))
    assert link.is_symlink()
    assert t.Graph.load(str(real)).to_coo()[2].tolist() == t.make_grid_graph(2, 2).to_coo()[2].tolist()


# Small objects of several writers: code that defines save(path) and load(path), and the message
# each gives for a target it cannot open.
WRITERS = {
    "Graph.save": ("g = t.make_grid_graph(3, 3); save, load = g.save, t.Graph.load", "Cannot open file for writing: {}"),
    "CH.save": ("ch = t.build_ch(t.make_grid_graph(3, 3)); save, load = ch.save, t.CH.load",
                "Cannot open file for writing: {}"),
    "write_fragility_jsonl": ("""
        import json
        g = t.make_grid_graph(3, 3)
        ch = t.build_ch(g)
        pairs = [(0, 8), (2, 6)]
        results = t.batch_fragility(ch, t.ShortcutIndex(ch), g, pairs)
        save = lambda p: t.write_fragility_jsonl(results, pairs, p)
        load = lambda p: [json.loads(line) for line in open(p)]
    """, "Cannot open file for writing: {}"),
    "save_elevation": ("""
        save = lambda p: t.save_elevation(t.elevation_from_array([1.5, -2.0, 7.25]), p)
        load = t.load_elevation
    """, "Cannot open file for writing: {}"),
    "save_region_assignment": ("""
        import numpy as np
        e = np.zeros(0, np.uint32)
        g = t.Graph.from_coo(3, e, e, np.zeros(0), coords=np.zeros((3, 2)))
        save = lambda p: t.save_region_assignment(t.assign_nodes_to_regions(g, []), p)
        load = t.load_region_assignment
    """, "Cannot open for writing: {}"),
}


def writer(kind):
    ns = {"t": t}
    exec(textwrap.dedent(WRITERS[kind][0]), ns)
    return ns["save"], ns["load"]


def folders(d, *names):
    for name in names:
        (d / name).mkdir()


# Each lays out files under `d` and returns (the path given to the writer, where open() would put
# the file). Links are made before the first save, as a results folder pointing at storage is.
def link_to_missing_file(d):
    folders(d, "results", "data")
    (d / "results" / "out").symlink_to(d / "data" / "out")
    return d / "results" / "out", d / "data" / "out"


def relative_link_to_missing_file(d):
    folders(d, "results", "data")
    (d / "results" / "out").symlink_to("../data/out")
    return d / "results" / "out", d / "data" / "out"


def chain_of_links_to_missing_file(d):
    folders(d, "results", "data", "links")
    (d / "results" / "out").symlink_to("../links/first")
    (d / "links" / "first").symlink_to(d / "links" / "second")
    (d / "links" / "second").symlink_to("../data/out")
    return d / "results" / "out", d / "data" / "out"


def name_of_250_bytes(d):
    folders(d, "data")
    return d / "data" / ("n" * 246 + ".out"), d / "data" / ("n" * 246 + ".out")


def snapshot(d):
    """Every entry under `d`: a link's text, or a file's type and bytes."""
    out = {}
    for p in sorted(d.rglob("*")):
        if p.is_symlink():
            out[str(p)] = ("link", os.readlink(p))
        else:
            mode = p.lstat().st_mode
            out[str(p)] = (stat.S_IFMT(mode), p.read_bytes() if stat.S_ISREG(mode) else None)
    return out


@pytest.mark.parametrize("layout", [link_to_missing_file, relative_link_to_missing_file,
                                    chain_of_links_to_missing_file, name_of_250_bytes],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind", WRITERS)
def test_save_creates_the_file_open_would_create(tmp_path, monkeypatch, kind, layout):
    save, load = writer(kind)
    (tmp_path / "tree").mkdir()
    path, lands = layout(tmp_path / "tree")
    before = snapshot(tmp_path / "tree")
    # Elsewhere, so that a relative link read against the working folder would miss.
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    save(str(path))
    save(str(tmp_path / "reference"))
    after = snapshot(tmp_path / "tree")
    # Only the file the links name is new; every link is still there with its text.
    assert {k: v for k, v in after.items() if k != str(lands)} == before
    assert after[str(lands)] == (stat.S_IFREG, (tmp_path / "reference").read_bytes())
    assert os.listdir(tmp_path / "cwd") == []
    load(str(path))
    # Saving again replaces it the same way.
    save(str(path))
    assert snapshot(tmp_path / "tree") == after


def fifo(d):
    os.mkfifo(d / "out")
    return d / "out"


def link_to_fifo(d):
    os.mkfifo(d / "pipe")
    (d / "out").symlink_to("pipe")
    return d / "out"


def socket_file(d):
    import socket
    s = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(d)  # a socket's address is short; the test folder's path may not be
    try:
        s.bind("out")
    finally:
        os.chdir(cwd)
    s.close()  # the node stays after the socket closes
    return d / "out"


def link_loop(d):
    (d / "out").symlink_to("other")
    (d / "other").symlink_to("out")
    return d / "out"


def link_to_itself(d):
    (d / "out").symlink_to("out")
    return d / "out"


@pytest.mark.parametrize("layout", [fifo, link_to_fifo, socket_file, link_loop, link_to_itself],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind", WRITERS)
def test_save_refuses_what_it_cannot_replace(tmp_path, kind, layout):
    path = layout(tmp_path)
    before = snapshot(tmp_path)
    # In a child: opening a FIFO with no reader waits for ever, with the interpreter lock held.
    assert save_in_child(WRITERS[kind][0], path, timeout=30) == WRITERS[kind][1].format(path)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("kind", WRITERS)
def test_save_to_a_character_device_writes_in_place(tmp_path, kind):
    (tmp_path / "null").symlink_to("/dev/null")
    save, _ = writer(kind)
    for path in ("/dev/null", str(tmp_path / "null")):
        save(path)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert os.readlink(tmp_path / "null") == "/dev/null"
    assert os.listdir(tmp_path) == ["null"]


@pytest.mark.parametrize("make_target", ["directory", "read-only file", "missing folder"])
def test_save_refusals_name_the_path(tmp_path, make_target):
    path = tmp_path / "target"
    if make_target == "directory":
        path.mkdir()
    elif make_target == "read-only file":
        if os.geteuid() == 0:
            pytest.skip("root may write read-only files")
        path.write_bytes(b"keep")
        os.chmod(path, 0o444)
    else:
        path = tmp_path / "missing" / "target"
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError) as e:
        t.make_grid_graph(2, 2).save(str(path))
    assert str(e.value) == f"Cannot open file for writing: {path}"
    assert sorted(os.listdir(tmp_path)) == before


# Child-process set-up after which the first byte written to any file kills the process with
# SIGXFSZ (Python ignores the signal; the default action is restored), so a save leaves its
# temporary file exactly as it was while being written, and a save that writes before it refuses
# cannot pass.
KILLED_AT_FIRST_WRITE = """
    import resource, signal
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
"""
FEW_WRITERS = ["Graph.save", "CH.save", "write_fragility_jsonl"]


def temporaries(d):
    return [e for e in os.scandir(d) if e.name.startswith(".tarvik-") and e.name.endswith(".tmp")]


@pytest.mark.parametrize("old_mode, umask, temp_mode", [
    (0o600, 0o000, 0o600),  # a private file stays private while its new contents are written
    (0o640, 0o000, 0o640),
    (0o755, 0o000, 0o644),  # execute bits only once the contents are complete
    (0o644, 0o077, 0o600),  # the umask narrows further
    (None, 0o027, 0o640),   # a new file: 0666 less the umask
], ids=lambda v: "new" if v is None else f"{v:03o}")
@pytest.mark.parametrize("kind", FEW_WRITERS)
def test_temporary_file_is_never_wider_than_the_file_it_replaces(tmp_path, kind, old_mode, umask, temp_mode):
    path = tmp_path / "out"
    if old_mode is not None:
        path.write_bytes(b"old contents")
        os.chmod(path, old_mode)
    setup = WRITERS[kind][0]
    r = run_python(f"save({str(path)!r})", preamble="import _tarvik as t\n" + textwrap.dedent(setup)
                   + f"\nimport os\nos.umask({umask:#o})\n" + textwrap.dedent(KILLED_AT_FIRST_WRITE))
    assert r.returncode == -signal.SIGXFSZ, r.stderr[-2000:]
    (temp,) = temporaries(tmp_path)
    assert stat.S_IMODE(temp.stat().st_mode) == temp_mode
    if old_mode is not None:
        assert path.read_bytes() == b"old contents" and stat.S_IMODE(path.stat().st_mode) == old_mode
    os.remove(temp.path)
    # Saved to the end, the file has the old bits again, or a new file those it was created with.
    assert save_in_child(setup, path, limits=f"\nimport os\nos.umask({umask:#o})") == "saved"
    assert stat.S_IMODE(path.stat().st_mode) == (temp_mode if old_mode is None else old_mode)
    assert os.listdir(tmp_path) == ["out"]


def entries(d):
    """Every path under `d` (snapshot would stat the link to an over-long name, and fail)."""
    return sorted(os.path.join(top, name) for top, dirs, files in os.walk(d) for name in dirs + files)


# Each returns a path under `d` that names no file the writer could create.
def name_of_256_bytes(d):
    return d / ("n" * 252 + ".out")


def link_to_a_name_of_256_bytes(d):
    (d / "out").symlink_to("n" * 252 + ".out")
    return d / "out"


def path_beyond_path_max(d):
    return d / (("f" * 200 + "/") * 21 + "out")


def empty_path(d):
    return ""


@pytest.mark.parametrize("layout", [name_of_256_bytes, link_to_a_name_of_256_bytes, path_beyond_path_max,
                                    empty_path], ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind", WRITERS)
def test_save_refuses_a_name_it_cannot_create_before_writing(tmp_path, kind, layout):
    folders(tmp_path, "target", "cwd")
    path = layout(tmp_path / "target")
    before = entries(tmp_path)
    # The working folder is where an empty path would put the temporary file.
    limits = f"\nimport os\nos.chdir({str(tmp_path / 'cwd')!r})\n" + textwrap.dedent(KILLED_AT_FIRST_WRITE)
    assert save_in_child(WRITERS[kind][0], path, limits=limits) == WRITERS[kind][1].format(path)
    assert entries(tmp_path) == before


@pytest.mark.parametrize("stdout", ["pipe", "file opened for append"])
@pytest.mark.parametrize("kind", FEW_WRITERS)
def test_save_to_dev_stdout_writes_where_stdout_goes(tmp_path, kind, stdout):
    reference, out = tmp_path / "reference", tmp_path / "stdout" / "out"
    out.parent.mkdir()
    # Longer than any saved file here: what the save does not truncate shows.
    out.write_bytes(b"x" * 100000)
    inode = out.stat().st_ino
    args, env = python_child(f"""
        save({str(reference)!r})
        save("/dev/stdout")
        print("printed after the save", flush=True)
    """, preamble="import _tarvik as t\n" + textwrap.dedent(WRITERS[kind][0]))
    if stdout == "pipe":
        r = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        got = r.stdout
    else:
        with open(out, "ab") as f:
            r = subprocess.run(args, env=env, stdout=f, stderr=subprocess.PIPE, timeout=60)
        got = out.read_bytes()
        # The same file, not one renamed over it.
        assert out.stat().st_ino == inode
    assert r.returncode == 0, r.stderr[-2000:]
    assert got == reference.read_bytes() + b"printed after the save\n"
    assert os.listdir(out.parent) == ["out"]


# Child code that defines `path`, a descriptor link, and read_back(), the bytes that reached what
# the link designates; FILE is a file holding 100000 bytes.
DESCRIPTOR_LINKS = {
    "pipe with a reader": ("""
        r, w = os.pipe()
        path = f"/proc/self/fd/{w}"
        def read_back():
            os.close(w)
            return b"".join(iter(lambda: os.read(r, 65536), b""))
    """, True),
    "FIFO with a reader": ("""
        os.mkfifo(FILE + ".fifo")
        r = os.open(FILE + ".fifo", os.O_RDONLY | os.O_NONBLOCK)
        w = os.open(FILE + ".fifo", os.O_WRONLY)
        os.set_blocking(r, True)
        path = f"/dev/fd/{w}"
        def read_back():
            os.close(w)
            return b"".join(iter(lambda: os.read(r, 65536), b""))
    """, True),
    # Renamed after it was opened: the link's text names a file that is no longer there.
    "file opened, then renamed": ("""
        fd = os.open(FILE, os.O_RDONLY)
        os.rename(FILE, FILE + ".renamed")
        path = f"/proc/self/fd/{fd}"
        read_back = lambda: os.pread(fd, 1 << 20, 0)
    """, True),
    "pipe whose read end is closed": ("""
        r, w = os.pipe()
        os.close(r)
        path = f"/proc/self/fd/{w}"
    """, False),
    "FIFO whose reader left": ("""
        os.mkfifo(FILE + ".fifo")
        r = os.open(FILE + ".fifo", os.O_RDONLY | os.O_NONBLOCK)
        w = os.open(FILE + ".fifo", os.O_WRONLY)
        os.close(r)
        path = f"/dev/fd/{w}"
    """, False),
    "socket": ("""
        import socket
        a, b = socket.socketpair()
        path = f"/dev/fd/{a.fileno()}"
    """, False),
}


@pytest.mark.parametrize("case", DESCRIPTOR_LINKS)
@pytest.mark.parametrize("kind", FEW_WRITERS)
def test_save_through_a_descriptor_link_writes_in_place(tmp_path, kind, case):
    code, written = DESCRIPTOR_LINKS[case]
    file, reference, got = tmp_path / "file", tmp_path / "reference", tmp_path / "got"
    file.write_bytes(b"x" * 100000)
    inode = file.stat().st_ino
    # In a child with a timeout: a save that waited for a reader would stall the suite.
    r = run_python(f"""
        save({str(reference)!r})
        try:
            save(path)
            open({str(got)!r}, "wb").write(read_back())
            print(json.dumps([path, "saved"]))
        except RuntimeError as e:
            print(json.dumps([path, str(e)]))
    """, timeout=30, preamble="import _tarvik as t, json, os\n" + textwrap.dedent(WRITERS[kind][0])
                   + f"\nFILE = {str(file)!r}\n" + textwrap.dedent(code))
    assert r.returncode == 0, r.stderr[-2000:]
    path, outcome = json.loads(r.stdout)
    if not written:
        assert outcome == WRITERS[kind][1].format(path)
        return
    assert outcome == "saved"
    assert got.read_bytes() == reference.read_bytes()
    assert not temporaries(tmp_path)
    if case.startswith("file"):
        # The file itself, truncated; nothing made at the name the link's text still gives.
        renamed = tmp_path / "file.renamed"
        assert renamed.stat().st_ino == inode and renamed.read_bytes() == reference.read_bytes()
        assert not file.exists()


# --- text that is not UTF-8 -----------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(3))
def test_text_repair_matches_python_decoder(seed):
    rng = np.random.default_rng(seed)
    pieces = [b"\xe9", b"\xc3\xa9", b"\xe2\x82", b"\xe2\x82\xac", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
              b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80", b"\xc0\xaf", b"\xff", b"a", b"\x80\x80"]
    for _ in range(500):
        data = b"".join(pieces[i] for i in rng.integers(0, len(pieces), rng.integers(0, 8)))
        data += bytes(rng.integers(0, 256, rng.integers(0, 4)).astype(np.uint8))
        assert th.valid_utf8(data) == data.decode("utf-8", "replace").encode("utf-8")
        try:
            data.decode("utf-8")
            valid = True
        except UnicodeDecodeError:
            valid = False
        assert th.is_valid_utf8(data) == valid


@pytest.mark.parametrize("raw", [b"Rue\xe9", b"\xff\xfe", b"Caf\xc3\xa9", b"x\xe2\x82"])
def test_tag_values_read_as_text(tmp_path, raw):
    # Same-length placeholder, so that the O5M record lengths stay right.
    marker = "Q" * len(raw)
    text = osm_xml([(1, "45.0", "7.0"), (2, "45.0", "7.001")],
                   [(10, [1, 2], [("highway", "residential"), ("name", marker)])])
    path = tmp_path / "m.o5m"
    path.write_bytes(o5m_from_xml(text).replace(marker.encode(), raw))
    _, md = t.load_osm_graph_with_metadata(str(path))
    assert md.get("name") == [raw.decode("utf-8", "replace")] * 2


def region_file_text(tmp_path, raw):
    path = tmp_path / "a.tarv"
    path.write_bytes(tarv([0, -1], [1], 1, [(raw, b"label " + raw)]))
    a = t.load_region_assignment(str(path))
    return [a.region_id_of(0), a.regions[0].region_id, a.regions[0].label], [raw, raw, b"label " + raw]


def openflights_text(tmp_path, raw):
    # The second airport is reached by its code alone: the code's bytes still name it.
    (tmp_path / "a.dat").write_bytes(b"1,A,C,X,\\N,\\N,45.0,7.0\n2,B,C,X," + raw + b",\\N,46.0,8.0\n")
    (tmp_path / "r.dat").write_bytes(b"XX,1,\\N,1," + raw + b",\\N,,0,\n")
    g, _, codes = t.load_openflights_network_ex(str(tmp_path / "a.dat"), str(tmp_path / "r.dat"))
    assert g.edge_count == 1
    return codes, [b"", raw]


@pytest.mark.parametrize("raw", [b"A\xffB", b"\xe9", b"\xed\xa0\x80", b"J\xe2\x82", b"Caf\xc3\xa9"])
@pytest.mark.parametrize("read", [region_file_text, openflights_text])
def test_file_text_that_is_not_utf8_reads_with_replacements(tmp_path, read, raw):
    got, stored = read(tmp_path, raw)
    assert got == [b.decode("utf-8", "replace") for b in stored]


def hidden_proc():
    """The command prefix that runs a child in a mount namespace of its own, with an empty file
    system mounted over /proc (as some sandboxes hide it)."""
    hide = 'mount -t tmpfs -o size=64k none /proc; test ! -e /proc/self; exec "$@"'
    reasons = []
    for namespace in (("unshare", "-m", "--propagation", "private"),
                      ("unshare", "-U", "-r", "-m", "--propagation", "private")):
        prefix = (*namespace, "sh", "-ec", hide, "sh")
        try:
            probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=60)
        except FileNotFoundError as e:
            pytest.skip(f"unshare is missing: {e}")
        if probe.returncode == 0:
            return prefix
        reasons.append(probe.stderr.strip())
    pytest.skip("/proc cannot be hidden here: " + " / ".join(reasons))


@pytest.mark.parametrize("name", ["city.osm.pbf", "city.opl", "city.osm.gz", "city.osm.bz2"])
def test_osm_loads_need_no_proc(tmp_path, name):
    source = tmp_path / "city.osm"
    source.write_text(city(seed=6, n_ways=600, out_of_range=False), encoding="utf-8")
    path = str(tmp_path / name)
    th.osm_convert(str(source), path)
    g = t.load_osm_graph(path, t.SpeedProfile.car())
    args, env = python_child(f"""
        assert not os.path.exists("/proc/self/fd")
        g = t.load_osm_graph({path!r}, t.SpeedProfile.car())
        print(g.node_count, g.edge_count)
    """, "import os\nimport _tarvik as t")
    r = subprocess.run([*hidden_proc(), *args], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == [str(g.node_count), str(g.edge_count)]


def pbf_with_required_feature(feature):
    """A PBF whose header block asks for a feature no reader knows."""
    def var(n):
        out = bytearray()
        while True:
            b, n = n & 0x7F, n >> 7
            out.append(b | (0x80 if n else 0))
            if not n:
                return bytes(out)

    def field(num, payload):
        return var(num << 3 | 2) + var(len(payload)) + payload

    header = field(4, b"OsmSchema-V0.6") + field(4, feature)
    blob = field(1, header) + var(2 << 3) + var(len(header))
    blob_header = field(1, b"OSMHeader") + var(3 << 3) + var(len(blob))
    return len(blob_header).to_bytes(4, "big") + blob_header + blob


@pytest.mark.parametrize("feature", [b"Sort\xff\xfe", b"Plain"])
def test_messages_quoting_file_bytes_keep_their_text(tmp_path, feature):
    path = tmp_path / "h.osm.pbf"
    path.write_bytes(pbf_with_required_feature(feature))
    with pytest.raises(RuntimeError) as e:
        t.load_osm_graph_with_metadata(str(path))
    assert str(e.value) == "PBF error: required feature not supported: " + feature.decode("utf-8", "replace")


# --- values outside their domain ------------------------------------------------------------------

def test_build_refuses_negative_weights_and_ignores_nan_arcs():
    with pytest.raises(ValueError, match=r"^build_ch: negative edge weight -2\.000000 on arc 1 -> 2"):
        t.build_ch(t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, -2.0)]))
    # A NaN arc in front of a real parallel arc used to hide it from the hierarchy.
    arcs = [(0, 1, math.nan), (0, 1, 5.0), (1, 2, 1.0), (0, 2, math.nan)]
    g = t.Graph.from_edges(3, arcs)
    q = t.CHQuery(t.build_ch(g))
    assert [q.distance(0, 1), q.distance(0, 2)] == [5.0, 6.0] == t.dijkstra(g, 0).distances[1:].tolist()


@pytest.mark.parametrize("bad", [-1.0, math.nan])
def test_hierarchy_file_with_bad_weight_is_refused(tmp_path, bad):
    path = tmp_path / "h.tach"
    t.build_ch(t.Graph.from_edges(2, [(0, 1, 3.0)])).save(str(path))
    data = bytearray(path.read_bytes())
    at = data.find(struct.pack("<d", 3.0))
    data[at:at + 8] = struct.pack("<d", bad)
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=f"^Invalid CH file {path}: arc weight is negative or NaN$"):
        t.CH.load(str(path))
    with pytest.raises(RuntimeError, match="arc weight is negative or NaN$"):
        th.ch_load_mmap(str(path))


@pytest.mark.parametrize("capacity", [[1.0], [1.0, 2.0], [1.0] * 4])
def test_capacity_of_the_wrong_length_is_refused(capacity):
    c = t.BetweennessConfig()
    c.edge_capacity = capacity
    with pytest.raises(ValueError, match=f"^edge_betweenness: edge_capacity has {len(capacity)} entries but the "
                                         "graph has 3 edges$"):
        t.edge_betweenness(t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)]), c)


@pytest.mark.parametrize("mode", ["bogus", "Exhaustive", "", " exhaustive", b"exhaustive "])
def test_unknown_validation_mode_is_refused(mode):
    g = t.make_grid_graph(2, 2)
    shown = mode.decode() if isinstance(mode, bytes) else mode
    with pytest.raises(ValueError) as e:
        t.validate(g, t.CHQuery(t.build_ch(g)), mode)
    assert str(e.value) == f"validate: mode must be 'exhaustive' or 'sampled', got '{shown}'"


def path_takers(tmp_path):
    g = t.make_grid_graph(2, 2)
    ch = t.build_ch(g)
    return {
        "Graph.load": t.Graph.load, "Graph.save": g.save, "CH.load": t.CH.load, "CH.save": ch.save,
        "Graph.from_csv": t.Graph.from_csv, "load_osm_graph_with_metadata": t.load_osm_graph_with_metadata,
        "load_graph_mmap": th.load_graph_mmap, "edge_index_load": th.edge_index_load,
    }


def test_embedded_nul_is_refused_as_open_does(tmp_path):
    good = tmp_path / "good.trvk"
    t.make_grid_graph(2, 2).save(str(good))
    (tmp_path / "good.csv").write_text("source,target,weight\na,b,1\n")
    for name, fn in path_takers(tmp_path).items():
        for target in ("good.trvk", "good.csv", "fresh.bin"):
            path = str(tmp_path / target) + "\0junk"
            with pytest.raises(ValueError) as ours:
                fn(path)
            with pytest.raises(ValueError) as pythons:
                open(path)
            assert str(ours.value) == str(pythons.value) == "embedded null byte", name
    assert not (tmp_path / "fresh.bin").exists()


# --- inputs that are not regular files --------------------------------------------------------------

NON_FILE_LOADERS = {
    "Graph.load": ("t.Graph.load", "Cannot open file for reading: {}"),
    "CH.load": ("t.CH.load", "Cannot open file for reading: {}"),
    "Graph.from_csv": ("t.Graph.from_csv", "Cannot open CSV file: {}"),
    "osm": ("t.load_osm_graph_with_metadata", "Cannot open file for reading: {} (not a regular file)"),
    "edge index": ("th.edge_index_load", "Cannot open file for reading: {}"),
}


@pytest.mark.parametrize("loader", NON_FILE_LOADERS)
@pytest.mark.parametrize("kind", ["character device", "FIFO", "directory"])
def test_non_file_inputs_are_refused_before_reading(tmp_path, loader, kind):
    if kind == "character device":
        path = "/dev/zero"
    elif kind == "FIFO":
        path = str(tmp_path / "pipe.opl")
        os.mkfifo(path)
    else:
        path = str(tmp_path)
    fn, message = NON_FILE_LOADERS[loader]
    # In a child: before the check, /dev/zero grew without end and a FIFO waited for a writer.
    r = run_python(f"""
        import _tarvik as t, _tarvik_testing as th
        try:
            {fn}({path!r})
            print("loaded")
        except RuntimeError as e:
            print(e)
    """, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == message.format(path)


@pytest.mark.parametrize("kind", ["character device", "FIFO"])
def test_mapping_readers_do_not_wait_on_non_files(tmp_path, kind):
    path = "/dev/zero" if kind == "character device" else str(tmp_path / "pipe.trvk")
    if kind == "FIFO":
        os.mkfifo(path)
    r = run_python(f"""
        import _tarvik_testing as th
        for load in (th.load_graph_mmap, th.ch_load_mmap):
            try:
                load({path!r})
            except RuntimeError as e:
                print(e)
    """, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [f"MappedFile: file is empty: {path}"] * 2


WRITER_INTO_FIFO = """
import os, sys
print("opening", flush=True)
os.write(os.open(sys.argv[1], os.O_WRONLY), b"kept")
"""


@pytest.mark.parametrize("loader", NON_FILE_LOADERS)
def test_a_fifo_with_a_writer_waiting_is_refused_without_being_opened(tmp_path, loader):
    # A reader that opened the FIFO to ask its type let the writer's open() return, and the
    # writer's output went nowhere (a shell dies of SIGPIPE). Its type is asked without opening it.
    fifo = str(tmp_path / "pipe.opl")
    os.mkfifo(fifo)
    args, env = python_child(WRITER_INTO_FIFO)
    writer = subprocess.Popen(args + [fifo], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "opening\n"
        time.sleep(0.2)  # into its open(), which waits for a reader
        fn, message = NON_FILE_LOADERS[loader]
        with pytest.raises(RuntimeError) as e:
            eval(fn, {"t": t, "th": th})(fifo)
        assert str(e.value) == message.format(fifo)
        time.sleep(0.2)
        assert writer.poll() is None
        fd = os.open(fifo, os.O_RDONLY)  # the reader it waits for
        try:
            assert os.read(fd, 16) == b"kept"
        finally:
            os.close(fd)
        assert writer.wait(timeout=60) == 0
    finally:
        writer.kill()


# --- the newer readers: inputs that are not files, paths with a NUL -------------------------------

def tarv(index, counts, unassigned, specs):
    """A region-assignment file written with struct; `specs` are (id bytes, label bytes)."""
    out = b"TARV" + struct.pack("<IIII", 1, len(index), len(counts), unassigned)
    out += struct.pack(f"<{len(index)}i", *index) + struct.pack(f"<{len(counts)}I", *counts)
    for rid, label in specs:
        out += struct.pack("<I", len(rid)) + rid + struct.pack("<I", len(label)) + label
    return out


GEOJSON = json.dumps({"type": "FeatureCollection", "features": [{
    "type": "Feature",
    "properties": {k: "1" for k in ("GEOID", "NAMELSAD", "STATEFP", "NAME", "CBSAFP", "UACE10", "NAME10")},
    "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}}]})


def sample_inputs(d):
    """One small valid input of each newer reader in folder `d`: name -> path."""
    rng = seeded(5)
    p = {"tarv": d / "a.tarv", "geojson": d / "c.geojson", "telv": d / "e.telv", "srtm": d / "srtm",
         "gridsfm": d / "g.json", "opfdata": d / "o.json", "airports": d / "airports.dat",
         "routes": d / "routes.dat", "gtfs": d / "gtfs", "jsonl": d / "r.jsonl"}
    p["tarv"].write_bytes(tarv([0, -1], [1], 1, [(b"R1", b"One")]))
    p["geojson"].write_text(GEOJSON)
    t.save_elevation(t.elevation_from_array([1.0, 2.0]), str(p["telv"]))
    p["srtm"].mkdir()
    (p["srtm"] / "N45W123.hgt").write_bytes(bytes(2 * 1201 * 1201))
    write_json(p["gridsfm"], random_gridsfm(rng, buses=5, branches=8, quirks=False))
    write_json(p["opfdata"], random_opfdata(rng, buses=5, lines=6, transformers=2, quirks=False))
    airports, routes = random_openflights(rng, airports=8, routes=20)
    write_rows(p["airports"], airports)
    write_rows(p["routes"], routes)
    p["nodes"], p["links"], p["geo"] = random_itdk(rng, str(d / "itdk"), routers=8, links=10)
    random_gtfs(rng, str(p["gtfs"]), stops=10, trips=5)
    p["jsonl"].write_text("{}\n")
    p["osm"] = d / "m.osm"
    p["osm"].write_text(osm_xml([(k, "45.0", f"7.00{k}") for k in range(1, 5)],
                                [(10, [1, 2, 3, 4], [("highway", "residential")])]))
    p["pbf"] = d / "m.osm.pbf"
    th.osm_convert(str(p["osm"]), str(p["pbf"]))
    return {k: str(v) for k, v in p.items()}


# Calls of every newer reader, written against the dict P of sample_inputs, with the input that
# its first path argument names.
READER_CALLS = {
    "load_region_assignment": ("t.load_region_assignment(P['tarv'])", "tarv"),
    "load_regions_geojson": ("t.load_regions_geojson(P['geojson'])", "geojson"),
    "load_tiger_counties": ("t.load_tiger_counties(P['geojson'])", "geojson"),
    "load_elevation": ("t.load_elevation(P['telv'])", "telv"),
    "load_srtm_elevation": ("t.load_srtm_elevation(srtm_graph(), P['srtm'])", "srtm"),
    "load_gridsfm_network": ("t.load_gridsfm_network(P['gridsfm'])", "gridsfm"),
    "load_opfdata_graph": ("t.load_opfdata_graph(P['opfdata'])", "opfdata"),
    "load_openflights_network": ("t.load_openflights_network(P['airports'], P['routes'])", "airports"),
    "load_caida_itdk": ("t.load_caida_itdk(itdk_config(P))", "nodes"),
    "load_gtfs_network": ("t.load_gtfs_network(gtfs_config(P))", "gtfs"),
}

CALL_HELPERS = """
import numpy as np
import _tarvik as t

def srtm_graph():
    e = np.zeros(0, np.uint32)
    return t.Graph.from_coo(1, e, e, np.zeros(0), coords=np.array([[45.5, -122.5]]))

def itdk_config(P):
    c = t.ItdkConfig()
    c.nodes_path, c.links_path, c.nodes_geo_path = P["nodes"], P["links"], P["geo"]
    return c

def gtfs_config(P):
    c = t.GtfsConfig()
    c.dir = P["gtfs"]
    return c
"""

# (call, the input that becomes a FIFO, what the call reports)
FIFO_CASES = {
    "region assignment": ("load_region_assignment", "tarv", "Cannot open for reading: {}"),
    "GeoJSON": ("load_regions_geojson", "geojson", "Cannot open GeoJSON file: {}"),
    "TIGER": ("load_tiger_counties", "geojson", "Cannot open GeoJSON file: {}"),
    "elevation": ("load_elevation", "telv", "Cannot open file for reading: {}"),
    "SRTM tile": ("load_srtm_elevation", "srtm/N45W123.hgt", "Cannot open HGT file: {}"),
    "GridSFM": ("load_gridsfm_network", "gridsfm", "Cannot open GridSFM model file: {}"),
    "OPFData": ("load_opfdata_graph", "opfdata", "OPFData: cannot open file: {}"),
    "OpenFlights airports": ("load_openflights_network", "airports", "Cannot open OpenFlights airports file: {}"),
    "OpenFlights routes": ("load_openflights_network", "routes", "Cannot open OpenFlights routes file: {}"),
    "ITDK nodes": ("load_caida_itdk", "nodes", "Cannot open CAIDA ITDK .nodes file: {}"),
    "ITDK links": ("load_caida_itdk", "links", "Cannot open CAIDA ITDK .links file: {}"),
    "ITDK geolocation": ("load_caida_itdk", "geo", "loaded"),  # an unopenable one is no error
    "GTFS stop times": ("load_gtfs_network", "gtfs/stop_times.txt", "GTFS: cannot open required file: {}"),
    "GTFS frequencies": ("load_gtfs_network", "gtfs/frequencies.txt", "loaded"),  # optional
}


@pytest.mark.parametrize("case", FIFO_CASES)
def test_newer_readers_do_not_wait_on_a_fifo(tmp_path, case):
    call, name, message = FIFO_CASES[case]
    P = sample_inputs(tmp_path)
    fifo = P.get(name) or str(tmp_path / name)
    os.remove(fifo)
    os.mkfifo(fifo)
    # In a child: a reader that opens the FIFO waits there for a writer, holding the lock.
    r = run_python(f"""
        P = {P!r}
        try:
            {READER_CALLS[call][0]}
            print("loaded")
        except RuntimeError as e:
            print(e)
    """, timeout=30, preamble=CALL_HELPERS)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == message.format(fifo)


WRITER_CALLS = {
    "save_elevation": (lambda P, path: t.save_elevation(t.elevation_from_array([1.0]), path), "telv"),
    "save_region_assignment": (lambda P, path: t.save_region_assignment(t.load_region_assignment(P["tarv"]), path),
                               "tarv"),
    "write_fragility_jsonl": (lambda P, path: t.write_fragility_jsonl([], [], path), "jsonl"),
}

# Every newer reader with each of its path arguments in turn; the other arguments stay good.
NUL_READS = dict(READER_CALLS, **{
    "load_tiger_states": ("t.load_tiger_states(P['geojson'])", "geojson"),
    "load_tiger_cbsas": ("t.load_tiger_cbsas(P['geojson'])", "geojson"),
    "load_tiger_places": ("t.load_tiger_places(P['geojson'])", "geojson"),
    "load_tiger_urban_areas": ("t.load_tiger_urban_areas(P['geojson'])", "geojson"),
    "load_openflights_network routes": ("t.load_openflights_network(P['airports'], P['routes'])", "routes"),
    "load_openflights_network_ex": ("t.load_openflights_network_ex(P['airports'], P['routes'])", "airports"),
    "load_caida_itdk links": ("t.load_caida_itdk(itdk_config(P))", "links"),
    "load_caida_itdk geolocation": ("t.load_caida_itdk(itdk_config(P))", "geo"),
})


def tree(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("name", list(NUL_READS) + list(WRITER_CALLS))
def test_newer_path_takers_refuse_an_embedded_nul(tmp_path, name):
    P = sample_inputs(tmp_path)
    helpers = {}
    exec(CALL_HELPERS, helpers)
    before = tree(tmp_path)
    if name in WRITER_CALLS:
        call, key = WRITER_CALLS[name]
        targets = [P[key], str(tmp_path / "fresh.out")]  # an existing file and a new one
    else:
        call, key = NUL_READS[name]
        targets = [P[key]]  # a good input: reading it would succeed
    for target in targets:
        cut = dict(P, **{key: target + "\0.txt"})
        with pytest.raises(ValueError) as pythons:
            open(cut[key])
        with pytest.raises(ValueError) as ours:
            if name in WRITER_CALLS:
                call(P, cut[key])
            else:
                eval(call, dict(helpers, P=cut))
        assert str(ours.value) == str(pythons.value) == "embedded null byte"
    assert tree(tmp_path) == before


# --- a path that turns into a pipe while it is read -----------------------------------------------

SWAPPER = """
    import os, sys, time
    path, graph, fifo, started, stop = sys.argv[1:6]
    tmp = path + ".next"
    end = time.monotonic() + 60
    while time.monotonic() < end and not os.path.exists(stop):
        for source in (graph, fifo):
            os.link(source, tmp)
            os.replace(tmp, path)
        if not os.path.exists(started):
            open(started, "w").close()
"""


def test_loads_never_wait_on_a_pipe_swapped_in_at_their_path(tmp_path):
    # Another process keeps putting a graph file and a FIFO in turn under one name. A reader that
    # asked the name for its type and then opened the name again could open the FIFO and wait for
    # a writer for good, holding the interpreter lock; every load must return or raise instead.
    names = ("g.trvk", "good.trvk", "pipe", "started", "stop")
    path, graph, fifo, started, stop = (str(tmp_path / n) for n in names)
    t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 2.0)]).save(graph)
    os.mkfifo(fifo)
    args, env = python_child(SWAPPER)
    swapper = subprocess.Popen(args + [path, graph, fifo, started, stop], env=env)
    try:
        for _ in range(3000):
            if os.path.exists(started) or swapper.poll() is not None:
                break
            time.sleep(0.01)
        # Until both the graph and the pipe have been met many times, in a bounded loop.
        r = run_python(f"""
            import _tarvik as t
            p = {path!r}
            loads = [t.Graph.load, t.CH.load, t.load_elevation, t.load_region_assignment, t.Graph.from_csv,
                     t.load_regions_geojson, t.load_gridsfm_network, t.load_opfdata_graph,
                     lambda p: t.load_openflights_network(p, p),
                     lambda p: t.load_osm_graph(p, {{"primary": 50.0}})]
            graphs = pipes = 0
            for i in range(200000):
                try:
                    graphs += loads[i % len(loads)](p) is not None and i % len(loads) == 0
                except Exception as e:
                    pipes += "annot open" in str(e)
                if graphs >= 100 and pipes >= 100:
                    break
            print(graphs, pipes)
        """, timeout=30)
    finally:
        open(stop, "w").close()
        swapper.wait(timeout=60)
    assert swapper.returncode == 0 and r.returncode == 0, r.stderr[-2000:]
    assert [int(x) >= 100 for x in r.stdout.split()] == [True, True]


# --- files under a lease, reads that fail ------------------------------------------------------------

# Another process holds a write lease on a file, as a Samba or NFS server holds one for its client,
# and lets go `delay` seconds after the kernel signals that someone opens the file.
LEASE_HOLDER = """
import fcntl, os, signal, sys, time
F_SETLEASE, F_SETSIG = 1024, 10
path, delay = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_RDONLY)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])  # kept pending until waited for
fcntl.fcntl(fd, F_SETSIG, signal.SIGUSR1)
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
except OSError as e:
    print(f"no lease here: {e}", flush=True)
    sys.exit()
print("held", flush=True)
signal.sigwait([signal.SIGUSR1])
time.sleep(delay)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
print("let go", flush=True)
"""


def hold_lease(path, delay, code=LEASE_HOLDER):
    """The holder process (running `code`, LEASE_HOLDER say), once it holds its lease on `path`;
    skips where no lease can be had."""
    args, env = python_child(code)
    holder = subprocess.Popen(args + [str(path), str(delay)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    said = holder.stdout.readline()
    if said.startswith("no lease here"):
        holder.wait()
        pytest.skip(said.strip())
    assert said == "held\n"
    return holder


def grid_graph_file(d):
    t.make_grid_graph(3, 4).save(str(d / "g.trvk"))
    return str(d / "g.trvk")


def csv_file(d):
    (d / "w.csv").write_text("source,target,weight\na,b,1.5\nb,c,2\n")
    return str(d / "w.csv")


def osm_file(d):
    (d / "m.osm").write_text(osm_xml([(1, "45.0", "7.0"), (2, "45.0", "7.001")],
                                     [(1, [1, 2], [("highway", "primary")])]))
    return str(d / "m.osm")


def counts(g):
    return g.node_count, g.edge_count


# (the leased input, what is loaded from it)
LEASED_READS = {
    "Graph.load": (grid_graph_file, lambda p: counts(t.Graph.load(p))),
    "Graph.from_csv": (csv_file, lambda p: counts(t.Graph.from_csv(p))),
    "load_openflights_network": (lambda d: sample_inputs(d)["airports"],
                                 lambda p: counts(t.load_openflights_network(p, os.path.join(os.path.dirname(p),
                                                                                         "routes.dat"))[0])),
    "load_osm_graph": (osm_file, lambda p: counts(t.load_osm_graph(p, {"primary": 50.0}))),
}


@pytest.mark.parametrize("read", LEASED_READS)
def test_a_read_waits_for_a_lease_holder_as_open_does(tmp_path, read):
    # Readers open non-blocking, so that a FIFO cannot make them wait: a lease being broken then
    # answers EWOULDBLOCK at once, where open() waits for the holder to let go. The wait holds no
    # interpreter lock between its tries, also in the loaders that keep it otherwise: a thread that
    # ticks every few milliseconds pauses nowhere near the second waited.
    make, load = LEASED_READS[read]
    path = make(tmp_path)
    want = load(path)
    holder = hold_lease(path, 1.0)
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        assert load(path) == want
        end = time.monotonic()
        assert end - start < 30  # not the kernel's lease-break-time (45 s)
        assert holder.communicate(timeout=60)[0] == "let go\n"
    finally:
        stop.set()
        ticker.join()
        holder.kill()
    stamps = [start] + [x for x in ticks if start < x < end] + [end]
    longest = max(b - a for a, b in zip(stamps, stamps[1:]))
    assert end - start >= 1.0 and longest < (end - start) / 2, (end - start, longest)


@pytest.mark.parametrize("read", ["Graph.load", "load_osm_graph"])  # keeps the interpreter lock; releases it
def test_ctrl_c_ends_a_wait_for_a_lease(tmp_path, read):
    make, load = LEASED_READS[read]
    path = make(tmp_path)
    holder = hold_lease(path, 3600)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            load(path)
        assert time.monotonic() - start < 30
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        holder.kill()


# The holder sends the loading process SIGINT (its pid read from stdin) as soon as the kernel tells
# it that someone opens the file, and notes when on the system-wide monotonic clock.
LEASE_INTERRUPTER = LEASE_HOLDER.replace("time.sleep(delay)", """pid = int(sys.stdin.readline())
os.kill(pid, signal.SIGINT)
print(time.monotonic(), flush=True)
time.sleep(delay)""")
WORKER_LOADS = {
    "Graph.load": (grid_graph_file, "t.Graph.load"),  # keeps the interpreter lock
    "load_osm_graph": (osm_file, "lambda p: t.load_osm_graph(p, {'primary': 50.0})"),  # releases it
}


@pytest.mark.parametrize("read", WORKER_LOADS)
def test_ctrl_c_reaches_the_main_thread_while_a_worker_waits_for_a_lease(tmp_path, read):
    # KeyboardInterrupt is raised in the main thread at once, not once the worker's wait is over;
    # the interpreter then exits with the worker still waiting.
    make, load = WORKER_LOADS[read]
    path = make(tmp_path)
    holder = hold_lease(path, 3600, LEASE_INTERRUPTER)
    args, env = python_child(f"""
        try:
            threading.Thread(target={load}, args=({path!r},), daemon=True).start()
            while True:
                time.sleep(0.01)
        except KeyboardInterrupt:
            print(time.monotonic(), flush=True)
    """, "import threading, time\nimport _tarvik as t")
    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        holder.stdin.write(f"{child.pid}\n")
        holder.stdin.flush()
        sent = float(holder.stdout.readline())
        out, err = child.communicate(timeout=30)  # the kernel's lease-break-time is 45 s
        assert child.returncode == 0, err[-2000:]
        assert float(out) - sent < 1.0
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        holder.kill()


def test_a_read_waits_for_a_lease_holder_without_proc(tmp_path):
    # Where /proc is hidden the name is opened again, and that open waits for the holder in turn.
    path = grid_graph_file(tmp_path)
    want = counts(t.Graph.load(path))
    prefix = hidden_proc()
    holder = hold_lease(path, 0.3)
    try:
        args, env = python_child(f"""
            assert not os.path.exists("/proc/self/fd")
            g = t.Graph.load({path!r})
            print(g.node_count, g.edge_count)
        """, "import os\nimport _tarvik as t")
        r = subprocess.run([*prefix, *args], env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr[-2000:]
        assert r.stdout.split() == [str(x) for x in want]
        assert holder.communicate(timeout=60)[0] == "let go\n"
    finally:
        holder.kill()


# (loader of the test module, the inputs of sample_inputs it reads, the one whose reads fail half-way
# through, what the load raises)
READ_ERRORS = {
    "OpenFlights airports": ("openflights", ["airports", "routes"], "airports",
                             "Failed to read OpenFlights airports file: {}"),
    "OpenFlights routes": ("openflights", ["airports", "routes"], "routes",
                           "Failed to read OpenFlights routes file: {}"),
    "ITDK nodes": ("itdk", ["nodes", "links", "geo"], "nodes", "Failed to read CAIDA ITDK .nodes file: {}"),
    "ITDK links": ("itdk", ["nodes", "links", "geo"], "links", "Failed to read CAIDA ITDK .links file: {}"),
    "ITDK geolocation": ("itdk", ["nodes", "links", "geo"], "geo", "Failed to read CAIDA ITDK .nodes.geo file: {}"),
    "GTFS stops": ("gtfs", ["gtfs"], "gtfs/stops.txt", "GTFS: failed to read file: {}"),
    "GTFS stop times": ("gtfs", ["gtfs"], "gtfs/stop_times.txt", "GTFS: failed to read file: {}"),
    "GridSFM": ("gridsfm", ["gridsfm"], "gridsfm", "Failed to read GridSFM model file: {}"),
    "OPFData": ("opfdata", ["opfdata"], "opfdata", "OPFData: failed to read file: {}"),
    "GeoJSON": ("geojson", ["geojson"], "geojson", "Failed to read GeoJSON file: {}"),
    "OSM XML": ("osm", ["osm"], "osm", "Read failed for '{}': Input/output error"),
    "OSM PBF": ("osm", ["pbf"], "pbf", "Read failed for '{}': Input/output error"),
}


@pytest.mark.parametrize("case", READ_ERRORS)
def test_a_read_that_fails_half_way_raises_naming_the_path(tmp_path, case):
    # A read error is not the end of the file: a line loop that stopped there built a partial graph
    # (OpenFlights, ITDK), and the JSON loaders' message named no file.
    loader, inputs, failing, message = READ_ERRORS[case]
    P = sample_inputs(tmp_path)
    path = P.get(failing) or str(tmp_path / failing)
    paths = [P[k] for k in inputs]
    assert th.load_with_read_error(loader, paths, path, 2**62)[0] > 0  # reads that never fail
    with pytest.raises(RuntimeError) as e:
        th.load_with_read_error(loader, paths, path, os.path.getsize(path) // 2)
    assert str(e.value) == message.format(path)


# --- numbers in text under a locale whose decimal point is ',' ----------------------------------------

# What each text reader reads and each repr writes, as Python values; run under the C locale here
# and in a child under a decimal-comma locale.
OBSERVE = """
def observe(P):
    def coords(g):
        return g.node_coordinates().tolist()

    def attempt(read):
        try:
            return read()
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    out = {}
    out["CSV weights"] = attempt(lambda: t.Graph.from_csv(P["csv"]).to_coo()[2].tolist())
    out["GTFS stops"] = attempt(lambda: coords(t.load_gtfs_network(gtfs_config(P))[0]))
    g = t.load_openflights_network(P["airports"], P["routes"])[0]
    out["OpenFlights airports"] = coords(g)
    out["OpenFlights weights"] = g.to_coo()[2].tolist()
    out["ITDK geolocation"] = attempt(lambda: coords(t.load_caida_itdk(itdk_config(P))[0]))
    #   0 --1-- 1 --1.5-- 2, and 0 --3.25-- 2, all two-way
    g = t.Graph.from_edges(3, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.5), (2, 1, 1.5), (0, 2, 3.25), (2, 0, 3.25)])
    ch = t.build_ch(g)
    r = t.route_fragility(ch, t.ShortcutIndex(ch), g, 0, 2)
    out["reprs"] = [repr(t.CHQuery(ch).route(0, 2)), repr(r)] + [repr(e) for e in r.edge_fragilities]
    try:
        t.dijkstra(t.Graph.from_edges(2, [(0, 1, -1.5)]), 0)
    except ValueError as e:
        out["reprs"].append(str(e))
    return out
"""

LOCALE_PROBE = ("import locale; locale.setlocale(locale.LC_ALL, ''); "
                "print(ascii(locale.localeconv()['decimal_point']))")


def locale_env(tmp_path_factory, names, point, source):
    """Environment variables under which setlocale(LC_ALL, "") gives the decimal point `point`: one
    of the locales `names` where installed, else the locale `source` in UTF-8 made by localedef
    into a temporary folder; skips where neither can be had."""
    def gives_point(env):
        r = subprocess.run([sys.executable, "-c", LOCALE_PROBE], env=dict(os.environ, **env),
                           capture_output=True, text=True, timeout=60)
        return r.returncode == 0 and r.stdout.strip() == ascii(point)

    for name in names:
        if gives_point({"LC_ALL": name}):
            return {"LC_ALL": name}
    if shutil.which("localedef") is None:
        pytest.skip(f"no locale whose decimal point is {point!r} is installed and localedef, which would make one, "
                    "is missing")
    folder = tmp_path_factory.mktemp("locales")
    r = subprocess.run(["localedef", "-i", source, "-f", "UTF-8", str(folder / f"{source}.UTF-8")],
                       capture_output=True, text=True, timeout=120)
    env = {"LC_ALL": f"{source}.UTF-8", "LOCPATH": str(folder)}
    if not gives_point(env):
        pytest.skip(f"localedef could not make {source}.UTF-8: " + (r.stderr or r.stdout).strip()[-300:])
    return env


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """Environment variables under which setlocale(LC_ALL, "") gives a decimal point ','."""
    return locale_env(tmp_path_factory, ("de_DE.UTF-8", "fr_FR.UTF-8"), ",", "de_DE")


@pytest.fixture(scope="module")
def multibyte_point_locale(tmp_path_factory):
    """The same for a decimal point of two bytes in UTF-8: U+066B, the Arabic decimal separator."""
    return locale_env(tmp_path_factory, ("ps_AF.UTF-8",), "\u066b", "ps_AF")


def number_inputs(d):
    """Text inputs whose numbers have fractional parts: name -> path."""
    files = {
        "csv": "source,target,weight\nA,B,1.5\nB,C,0x1.8p1\nC,A,-2.5e-1\nA,C, .75km\n",
        "airports": ('1,"Wewak","Wewak","Papua New Guinea","WWK","AYWK",-6.08,143.67,19,10,"U","X","airport","O"\n'
                     '2,"Porto","Porto","Portugal","OPO","LPPR",41.2481,-8.6814,228,0,"E","X","airport","O"\n'),
        "routes": "AL,1,WWK,1,OPO,2,,0,EQ\n",
        "nodes": "node N1:  10.0.0.1\nnode N2:  10.0.0.2\n",
        "links": "link L1: N1 N2\n",
        "geo": "node.geo N1:\tNA\tUS\tCA\tSan Diego\t32.7157\t-117.1611\n"
               "node.geo N2:\tEU\tPT\t13\tPorto\t41.1496\t-8.6109\n",
        "gtfs/stops.txt": "stop_id,stop_name,stop_lat,stop_lon\nA,a,41.15,-8.61\nB,b,41.1496,-8.6109\n",
        "gtfs/routes.txt": "route_id,route_type\nR,3\n",
        "gtfs/trips.txt": "trip_id,route_id\nT,R\n",
        "gtfs/stop_times.txt": ("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                                "T,08:00:00,08:00:00,A,1\nT,08:05:00,08:05:00,B,2\n"),
    }
    (d / "gtfs").mkdir()
    for name, text in files.items():
        (d / name).write_text(text)
    return {name: str(d / name) for name in files} | {"gtfs": str(d / "gtfs")}


@pytest.fixture(scope="module")
def read_under_both(comma_locale, tmp_path_factory):
    """observe() under the decimal-comma locale (in a child that sets it) and here, under C."""
    P = number_inputs(tmp_path_factory.mktemp("numbers"))
    args, env = python_child(f"""
        import json, locale
        locale.setlocale(locale.LC_ALL, "")
        out = observe({P!r})
        out["decimal point"] = locale.localeconv()["decimal_point"]
        print(json.dumps(out))
    """, CALL_HELPERS + OBSERVE)
    r = subprocess.run(args, env=dict(env, **comma_locale), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    here = {}
    exec(textwrap.dedent(CALL_HELPERS + OBSERVE), here)
    return json.loads(r.stdout), here["observe"](P)


@pytest.mark.parametrize("what, want", [
    ("CSV weights", [1.5, 0.75, 3.0, -0.25]),  # grouped by source: A-B, A-C, B-C, C-A
    ("GTFS stops", [[41.15, -8.61], [41.1496, -8.6109]]),
    ("OpenFlights airports", [[-6.08, 143.67], [41.2481, -8.6814]]),
    ("OpenFlights weights", None),  # the distance between the airports, as read under C
    ("ITDK geolocation", [[32.7157, -117.1611], [41.1496, -8.6109]]),
    ("reprs", ["RouteResult(distance=2.500000, path_len=3)", "FragilityResult(distance=2.500000, path_len=3, edges=2)",
               "EdgeFragility(edge=(0,1), ratio=1.300000)", "EdgeFragility(edge=(1,2), ratio=1.300000)",
               "dijkstra: negative edge weight -1.500000 on arc 0 -> 1 (shortest paths need non-negative weights)"]),
])
def test_numbers_read_and_written_with_a_point_under_a_decimal_comma_locale(read_under_both, what, want):
    under_comma, under_c = read_under_both
    assert under_comma["decimal point"] == ","
    assert under_comma[what] == under_c[what]
    if want is not None:
        assert under_c[what] == want


# What each JSON reader reads, as Python values, for the same run under both locales.
OBSERVE_JSON = """
def observe_json(P):
    return {
        "GridSFM coordinates": t.load_gridsfm_network(P["gridsfm"])[0].node_coordinates().tolist(),
        "OPFData weights": t.load_opfdata_graph(P["opfdata"])[0].to_coo()[2].tolist(),
        "GeoJSON vertices": [[v.lat, v.lon] for r in t.load_regions_geojson(P["geojson"]) for v in r.boundary.vertices],
    }
"""


def json_number_inputs(d):
    """JSON inputs whose numbers have fractional parts: name -> path."""
    docs = {
        "gridsfm": {"bus": {"1": {"bus_i": 1, "lat": 52.3604, "lon": 4.9041}, "2": {"bus_i": 2, "lat": 52.0705,
                                                                                  "lon": 4.3007}},
                    "branch": {"1": {"f_bus": 1, "t_bus": 2, "length_km": 57.25}}},
        "opfdata": {"grid": {"nodes": {"bus": [[1.0], [1.0]]}, "edges": {"ac_line": {
            "senders": [0], "receivers": [1], "features": [[0, 0, 0, 0, 0.0622, 0.03, 1.5, 0, 0]]}}}},
        "geojson": {"type": "FeatureCollection", "features": [{
            "type": "Feature", "properties": {"GEOID": "1"},
            "geometry": {"type": "Polygon", "coordinates": [[[-4.5, 36.6648782], [-4.25, 36.5], [-4.0, 36.75]]]}}]},
    }
    for name, doc in docs.items():
        (d / f"{name}.json").write_text(json.dumps(doc))
    return {name: str(d / f"{name}.json") for name in docs}


@pytest.mark.parametrize("what, want", [
    ("GridSFM coordinates", [[52.3604, 4.9041], [52.0705, 4.3007]]),
    ("OPFData weights", pytest.approx([math.hypot(0.0622, 0.03)] * 2, rel=1e-15)),
    ("GeoJSON vertices", [[36.6648782, -4.5], [36.5, -4.25], [36.75, -4.0]]),
])
def test_json_numbers_read_with_a_point_under_a_multibyte_point_locale(multibyte_point_locale, tmp_path, what, want):
    # The JSON library puts the first byte of the locale's point in place of '.' before converting
    # under the locale: with a point of two bytes the conversion stopped there (52.3604 read 52).
    P = json_number_inputs(tmp_path)
    args, env = python_child(f"""
        import json, locale
        locale.setlocale(locale.LC_ALL, "")
        print(json.dumps(dict(observe_json({P!r}), point=locale.localeconv()["decimal_point"])))
    """, CALL_HELPERS + OBSERVE_JSON)
    r = subprocess.run(args, env=dict(env, **multibyte_point_locale), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    under_point, here = json.loads(r.stdout), {}
    exec(textwrap.dedent(CALL_HELPERS + OBSERVE_JSON), here)
    assert under_point["point"] == "\u066b"
    assert under_point[what] == here["observe_json"](P)[what] == want


# --- messages ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("body, exc, line, problem", [
    (b"A,B,1\nB,C,abc\n", ValueError, 3, "'abc' on line 3 of {} is not a number"),
    (b"A,B,1\n\nB,C,1e999\n", IndexError, 4, "'1e999' on line 4 of {} is out of the range of a double"),
    (b"A,B," + b"x" * 100 + b"\n", ValueError, 2, "'" + "x" * 40 + "...' on line 2 of {} is not a number"),
    (b"A,B,\xff\n", ValueError, 2, "'\ufffd' on line 2 of {} is not a number"),
])
def test_bad_csv_weight_names_file_and_line(tmp_path, body, exc, line, problem):
    path = tmp_path / "e.csv"
    path.write_bytes(b"source,target,weight\n" + body)
    with pytest.raises(exc) as e:
        t.Graph.from_csv(str(path))
    # The text stays "stod"; the cause says where.
    assert str(e.value) == "stod"
    assert isinstance(e.value.__cause__, RuntimeError)
    assert str(e.value.__cause__) == "from_csv: weight " + problem.format(path)


@pytest.mark.parametrize("header", [b"\xef\xbb\xbfsource,target,weight\n", b"source,target,weight\n"])
def test_csv_byte_order_mark_is_skipped(tmp_path, header):
    path = tmp_path / "bom.csv"
    path.write_bytes(header + b"a,b,2.5\n")
    s, d, w = t.Graph.from_csv(str(path)).to_coo()
    assert (s.tolist(), d.tolist(), w.tolist()) == ([0], [1], [2.5])


@pytest.mark.parametrize("count", [2**61, 2**64 - 1])
def test_forged_count_gets_the_readers_own_error(tmp_path, count):
    path = tmp_path / "f.trvk"
    path.write_bytes(b"TRVK" + struct.pack("<II", 2, 0) + struct.pack("<Q", count))
    for load in (t.Graph.load, th.load_graph_mmap):
        with pytest.raises(ValueError) as e:
            load(str(path))
        assert str(e.value) == f"Invalid vector size: {count} elements exceed the largest possible array"


# --- what holds today: registration order, lazy NumPy -----------------------------------------------

REGISTRATION_ORDER = """
RouteResult ValidationReport Graph CH CHQuery build_ch route validate make_grid_graph make_random_graph
make_tree_with_bridges dijkstra_pair DijkstraResult dijkstra reconstruct_path EdgeFragility FragilityResult
AlternateRouteResult ShortcutIndex ViaPathConfig BernsteinConfig FragilityValidationReport route_fragility
EdgeFragilityConfig EdgeFragilityResult edge_fragility batch_fragility find_alternative_routes hershberger_suri
bernstein_approx validate_fragility validate_shortcut_interaction Polygon Coord SubgraphResult extract_subgraph
algebraic_connectivity BetweennessConfig BetweennessResult edge_betweenness NetworkDisruption network_disruption
edge_failure_round failure_sequence_from_probabilities simplify_edge_geometry graph_from_endpoints
capacity_weighted_importance KirchhoffConfig kirchhoff_index natural_connectivity CountyFragilityWeights
CountyFragilityConfig CountyFragilityResult county_fragility_index AnalysisContextConfig AnalysisContext
build_analysis_context county_fragility_with_context BridgeResult EdgeBridgeInfo bridge_edge_info LandmarkData
precompute_landmarks FilterConfig FilteredFragilityResult filtered_route_fragility SamplingConfig stratified_sample
CHBuildConfig build_ch_with_config SelectionStrategy LocationFragilityConfig LocationKLevel LocationFragilityResult
location_fragility ElevationData elevation_from_array load_srtm_elevation save_elevation load_elevation
ClosureRiskTier ClosureRiskConfig ClosureRiskData classify_closure_risk seasonal_weight_multipliers
SnapQualityReport snap_quality StageReport DegradationReport EdgeGeometry SimplificationConfig
SimplificationResult simplify_graph EdgeCategoryLabels EdgeFilter make_category_filter BridgeType
BridgeClassification classify_bridges ScenarioConfig ScenarioResult scenario_fragility edges_in_polygon
hazard_edge_probabilities StochasticTarget StochasticFragilityConfig StochasticFragilityResult stochastic_fragility
CascadeFragilityConfig CascadeFragilityResult CascadeAlphaPoint cascade_fragility cascade_vs_alpha EnsembleConfig
UncertaintyResult ensemble_fragility WeightSensitivityConfig WeightSensitivityResult weight_sensitivity
EdgeConfidence estimate_osm_confidence confidence_from_array TileConfig TileResult TiledFragilityResult
tiled_fragility_analysis RecomputeMode ProgressiveFragilityConfig KLevelResult ProgressiveFragilityResult
progressive_fragility SamplingStrategy SamplerConfig EdgeSampler AssignmentConfig RegionSpec RegionAssignment
GeoJSONLoadConfig assign_nodes_to_regions load_regions_geojson boundary_nodes load_tiger_counties
load_tiger_states load_tiger_cbsas load_tiger_places load_tiger_urban_areas RegionPair BorderEdgeSummary
BorderEdgeResult summarize_border_edges CoarseningConfig CoarseningResult coarsen_graph BlockedCHQuery
outgoing_edges SpeedProfile OSMConfig load_osm_graph EdgeMetadata load_osm_graph_with_metadata CapacityConfig
estimate_capacity route_to_geojson location_fragility_to_geojson write_fragility_jsonl HAS_ARROW HAS_OPENMP
max_threads set_max_threads save_region_assignment load_region_assignment ReducedGraphConfig Centrality
ReducedGraph build_reduced_geography_graph InterRegionFragilityConfig InterRegionLevel InterRegionPairResult
InterRegionFragilityResult inter_region_fragility DatasetKind Domain Geometry Temporal Coverage Access Feature
DatasetInfo dataset_catalog ItdkLinkExpansion ItdkConfig GtfsCapacityModel GtfsConfig load_gridsfm_network
load_opfdata_graph load_openflights_network load_openflights_network_ex load_caida_itdk load_gtfs_network
""".split()


def test_public_names_appear_in_registration_order():
    rank = {name: i for i, name in enumerate(REGISTRATION_ORDER)}
    assert len(rank) == len(REGISTRATION_ORDER) == 93 + 15 + 89 + 2
    names = [k for k in t.__dict__ if not k.startswith("__")]
    # Every registration is there; the one enum nested in a class is reached through that class.
    assert set(names) == set(rank) - {"Centrality"}, set(names) ^ (set(rank) - {"Centrality"})
    assert [rank[k] for k in names] == sorted(rank[k] for k in names)
    assert t.ReducedGraphConfig.Centrality.__name__ == "Centrality"


def test_import_does_not_load_numpy():
    r = run_python("""
        import sys, _tarvik
        print("numpy" in sys.modules, any(k.startswith("numpy") for k in sys.modules))
        _tarvik.make_grid_graph(2, 2).to_coo()
        print("numpy" in sys.modules)
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["False", "False", "True"]
