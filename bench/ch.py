"""Contraction hierarchy: build, distance and route-with-path queries against a real hierarchy library.

Input: the Porto road graph (osm/porto-2015.osm.pbf in the shared data folder, car travel times) when present,
otherwise a road-like generated graph of the same size (a perturbed grid whose streets are split into
chains of shape nodes). Weights are whole milliseconds on both sides, so distances must agree exactly.

Peer: RoutingKit's customizable contraction hierarchy (PyPI routingkit-cch, installed by the
development requirements): nested-dissection order + customisation as its build, its query object
for distances and node paths. Further lines time the parallel build of ours against our sequential
one (with its phases when the test module is built), the peak memory of loading, building and indexing,
our route-with-path query against our own distance query, and, on a small graph of many parallel arcs,
refusing a graph that differs by one arc against accepting the hierarchy's own.

    .venv/bin/python bench/ch.py              # Porto (or Porto-sized generated graph)
    .venv/bin/python bench/ch.py --generated  # always the generated graph
"""
import argparse
import os
import tempfile

import numpy as np

import _tarvik as t
import routingkit_cch as rk
from common import best_of, data_path, high_water_kib, timed

try:  # the test module, when built: phase timings of the parallel build
    from _tarvik_testing import parallel_build_phases as phases_of
except ImportError:
    phases_of = None


PORTO = data_path("osm", "porto-2015.osm.pbf")

def road_like_graph(side, seed=1):
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    streets = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel(), np.repeat(np.arange(side), side - 1)], 1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel(), np.tile(np.arange(side), side - 1)], 1),
    ])
    arterial = streets[:, 2] % 10 == 0
    keep = arterial | (rng.random(len(streets)) > 0.25)
    streets, arterial = streets[keep], arterial[keep]
    pieces = rng.integers(1, 5, len(streets))  # 0..3 shape nodes per street
    next_id = side * side
    src, dst, w, two_way = [], [], [], []
    oneway = (rng.random(len(streets)) < 0.3) & ~arterial
    for (a, b, _), k, fast, ow in zip(streets, pieces, arterial, oneway):
        chain = [a] + list(range(next_id, next_id + k - 1)) + [b]
        next_id += k - 1
        for x, y in zip(chain, chain[1:]):
            src.append(x)
            dst.append(y)
            w.append(float(rng.integers(2, 24) if fast else rng.integers(5, 60)))  # seconds
            two_way.append(not ow)
    src, dst, w, two_way = map(np.array, (src, dst, w, two_way))
    s = np.concatenate([src, dst[two_way]]).astype(np.uint32)
    d = np.concatenate([dst, src[two_way]]).astype(np.uint32)
    ww = np.concatenate([w, w[two_way]])
    return next_id, s, d, ww


def load_graph(generated):
    if not generated and os.path.exists(PORTO):
        g = t.load_osm_graph(PORTO, t.SpeedProfile.car())
        s, d, w = g.to_coo()
        coords = g.node_coordinates()
        name = "Porto road graph"
    else:
        n, s, d, w = road_like_graph(290)
        side = int(np.ceil(np.sqrt(n)))
        coords = np.stack([np.arange(n) // side * 1e-4, np.arange(n) % side * 1e-4], axis=1)
        name = "generated road-like graph"
    w = np.maximum(1.0, np.round(w * 1000.0))  # whole milliseconds, never 0
    g = t.Graph.from_coo(int(len(coords)), s.astype(np.uint32), d.astype(np.uint32), w, coords)
    return name, g, s.astype(np.int64), d.astype(np.int64), w.astype(np.int64), coords


def file_round_trip(g, ch):
    """CH.load, and what a loaded hierarchy costs when an analysis first pairs it with a graph: its
    arcs are compared with the graph's. Timed through BlockedCHQuery on fresh copies of the graph
    (their fingerprint and turned-round copy not yet worked out): with the loaded hierarchy the
    comparison runs, with the built one it does not; the difference is the comparison."""
    with tempfile.TemporaryDirectory() as folder:
        g_path, ch_path = os.path.join(folder, "g.trvk"), os.path.join(folder, "h.tach")
        g.save(g_path)
        ch.save(ch_path)
        loads, compares, first_use = [], [], []
        idx = t.ShortcutIndex(ch)
        for _ in range(5):
            load, loaded = timed(lambda: t.CH.load(ch_path))
            loaded_idx = t.ShortcutIndex(loaded)
            fresh, other = t.Graph.load(g_path), t.Graph.load(g_path)
            with_compare, _ = timed(lambda: t.BlockedCHQuery(loaded, loaded_idx, fresh))
            without, _ = timed(lambda: t.BlockedCHQuery(ch, idx, other))
            again, _ = timed(lambda: t.BlockedCHQuery(loaded, loaded_idx, fresh))
            loads.append(load)
            compares.append(with_compare - without)
            first_use.append(without - again)
    load, compare = min(loads), min(compares)
    print(f"CH.load {load * 1e3:.1f} ms; first pairing of the loaded hierarchy with its graph: arc comparison "
          f"{compare * 1e3:.1f} ms = {compare / load:.2f} x the load (on {t.max_threads()} threads), plus the "
          f"graph's fingerprint and turned-round copy {min(first_use) * 1e3:.1f} ms, which a built hierarchy "
          f"needs too")


def refusing_a_foreign_graph(k=32000):
    """What refusing a graph costs against accepting one, at the first pairing: over k parallel
    arcs 0 -> 1, a hierarchy meets the same graph plus the arc 1 -> 2. The refusal names the first
    difference, which must not cost a scan of the twins' row per arc. Independent of the input graph;
    each graph is paired once untimed first (its fingerprint and turned-round copy)."""
    src, dst, w = np.zeros(k, np.uint32), np.ones(k, np.uint32), np.ones(k)
    own = t.Graph.from_coo(3, src, dst, w)
    more = t.Graph.from_coo(3, np.append(src, 1).astype(np.uint32), np.append(dst, 2).astype(np.uint32),
                            np.append(w, 1.0))
    built = t.build_ch(own)
    built_idx = t.ShortcutIndex(built)

    def refusal(ch, idx):
        try:
            t.BlockedCHQuery(ch, idx, more)
        except ValueError as e:
            return str(e)
        raise AssertionError("the graph plus one arc was taken")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "twins.tach")
        built.save(path)
        hierarchies = [t.CH.load(path) for _ in range(4)]  # a pairing that passes is remembered
        indexes = [t.ShortcutIndex(h) for h in hierarchies]
    t.BlockedCHQuery(hierarchies[0], indexes[0], own)
    refusal(built, built_idx)
    accept = min(timed(lambda: t.BlockedCHQuery(h, i, own))[0] for h, i in zip(hierarchies[1:], indexes[1:]))
    loaded_time, loaded_msg = best_of(lambda: refusal(hierarchies[0], indexes[0]))
    built_time, built_msg = best_of(lambda: refusal(built, built_idx))
    assert "(the graph's arc 1 -> 2 of weight 1 is missing)" in loaded_msg, loaded_msg
    assert "hierarchy was built from another graph" in built_msg, built_msg
    print(f"first pairing over {k} parallel arcs 0 -> 1: accepting the own graph {accept * 1e3:.1f} ms; refusing "
          f"it plus 1 -> 2 (which the refusal names): loaded {loaded_time * 1e3:.1f} ms = {loaded_time / accept:.1f} x, "
          f"built {built_time * 1e3:.1f} ms = {built_time / accept:.1f} x the accepting comparison")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--generated", action="store_true", help="generated graph even when Porto is present")
    ap.add_argument("--queries", type=int, default=20000)
    ap.add_argument("--routes", type=int, default=2000)
    args = ap.parse_args()
    name, g, s, d, w, coords = load_graph(args.generated)
    n = g.node_count
    print(f"{name}: {g}")

    loaded_kib = high_water_kib()
    build, ch = timed(lambda: t.build_ch(g))
    idx_time, _ = timed(lambda: t.ShortcutIndex(ch))
    # Before anything else allocates: the peak of loading, building and indexing.
    peak_kib = high_water_kib()
    cfg = t.CHBuildConfig()
    cfg.parallel = True
    build_par, ch_par = timed(lambda: t.build_ch_with_config(g, cfg))
    up, down = map(int, repr(ch).split("up_edges=")[1].rstrip(")").split(", down_edges="))
    tail, head = s.tolist(), d.tolist()

    def rk_build():
        order = rk.compute_order_inertial(n, tail, head, coords[:, 0].tolist(), coords[:, 1].tolist())
        cch = rk.CCH(order, tail, head, False)
        return cch, rk.CCHMetric(cch, w.tolist())

    rk_time, (cch, metric) = timed(rk_build)
    print(f"hierarchy arcs (up + down): {up + down} = {(up + down) / g.edge_count:.3f} per graph arc")
    print(f"build, 1 thread:  ours {build:7.2f} s   routingkit-cch (order + customise) {rk_time:7.2f} s   "
          f"ratio = {rk_time / build:.2f}")
    print(f"build, parallel ({t.max_threads()} threads): {build_par:.2f} s, x{build / build_par:.2f} our sequential "
          f"build ({ch_par})")
    if phases_of is not None:
        # Where a parallel build's time goes: phases marked "team" run on all threads, the rest on
        # the calling thread alone (the serial remainder).
        p = phases_of(g)
        team = p["priorities_run"] + p["searches_run"] + p["refresh_run"]
        alone = p["setup"] + p["select"] + p["contract"] + p["assembly"]
        print(f"  phases ({p['passes']} passes): team: initial priorities {p['priorities_run']:.2f} s, shortcut "
              f"searches {p['searches_run']:.2f} s, priority refresh {p['refresh_run']:.2f} s; calling thread: set-up "
              f"{p['setup']:.2f} s, node selection {p['select']:.2f} s, contraction {p['contract']:.2f} s, assembly "
              f"{p['assembly']:.2f} s (both sides' arc arrays side by side, then the arc-middle map); serial "
              f"remainder {alone / (team + alone):.0%}")
    print(f"ShortcutIndex: {idx_time:.2f} s = {idx_time / build:.2f} x the sequential build")
    print(f"peak RSS: load {loaded_kib / 1024:.0f} MiB; load + build_ch + ShortcutIndex {peak_kib / 1024:.0f} MiB")
    file_round_trip(g, ch)
    refusing_a_foreign_graph()

    rng = np.random.default_rng(5)
    pairs = rng.integers(0, n, (args.queries, 2)).tolist()
    q = t.CHQuery(ch)
    rq = rk.CCHQuery(metric)
    q.distance(0, 1)
    # Shared machine: each side's best of three runs.
    ours_time, ours = best_of(lambda: [q.distance(a, b) for a, b in pairs])
    dist_per_query = ours_time / len(pairs)
    peer_time, peer = best_of(lambda: [rq.run(a, b).distance for a, b in pairs])
    peer = [np.inf if x is None else float(x) for x in peer]
    assert ours == peer, "distances disagree with routingkit-cch"
    k = len(pairs)
    print(f"distance, {k} random pairs: ours {ours_time / k * 1e6:6.1f} us   routingkit-cch "
          f"{peer_time / k * 1e6:6.1f} us   ratio = {peer_time / ours_time:.2f}")

    routes = pairs[:args.routes]
    ours_time, ours = best_of(lambda: [q.route(a, b) for a, b in routes])
    route_dist_time, _ = best_of(lambda: [q.distance(a, b) for a, b in routes])
    def rk_routes():
        out = []
        for a, b in routes:
            r = rq.run(a, b)
            out.append((r.distance, r.node_path))
            del r  # the peer refuses a new query while a result is alive
        return out

    peer_time, peer = best_of(rk_routes)
    arc = {}
    for a, b, x in zip(tail, head, w.tolist()):
        arc[(a, b)] = min(x, arc.get((a, b), np.inf))
    for r, (dist, path) in zip(ours, peer):
        if dist is None:
            assert r.path == []
            continue
        assert r.distance == dist and r.path[0] == path[0] and r.path[-1] == path[-1]
        assert sum(arc[(x, y)] for x, y in zip(r.path, r.path[1:])) == r.distance, "path does not add up"
    k = len(routes)
    print(f"route with path, {k} pairs: ours {ours_time / k * 1e6:6.1f} us   routingkit-cch "
          f"{peer_time / k * 1e6:6.1f} us   ratio = {peer_time / ours_time:.2f}")
    print(f"route with path / distance, same pairs: ours {ours_time / route_dist_time:.2f}   "
          f"({dist_per_query * 1e6:.1f} us per distance over all {len(pairs)} pairs)")

    src = int(rng.integers(0, n))
    ours_time, _ = timed(lambda: t.dijkstra(g, src))
    print(f"one-to-all dijkstra: ours {ours_time * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
