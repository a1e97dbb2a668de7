"""Shortest paths and graph files: our kernels against scipy, numpy and networkx on the same input.

1. One-to-all dijkstra on a road-like grid vs scipy.sparse.csgraph.dijkstra(indices=[s]), distances
   checked to agree; networkx single_source_dijkstra_path_length checks one source (an oracle).
2. Graph.load throughput (MB/s) vs numpy.fromfile of the same bytes; Graph.save and CH.save (which
   sync the file and its folder to the disk) vs numpy and struct writing the same bytes, once left
   in the page cache and once synced with fsync (the files must be equal).
3. Graph.from_csv rows/s vs the same graph (names numbered in order of first appearance) read with
   the csv module and with numpy.loadtxt; networkx read_weighted_edgelist checks the node count.

Default: the Porto road graph (273,499 nodes, 527,806 arcs) when the OSM extract and loader are
there, else a grid of the same node count. --full: a ~1 M-node road-like grid.

    .venv/bin/python bench/paths.py [--full] [--nodes N] [--sources K] [--no-networkx]
"""
import argparse
import csv
import os
import struct
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

sys.path.insert(0, os.path.dirname(__file__))
import _tarvik as t  # noqa: E402
from common import best_of, data_path, report, road_grid_coo  # noqa: E402


PORTO = data_path("osm", "porto-2015.osm.pbf")


def min_arcs(src, dst, w):
    """Parallel arcs reduced to the lightest one: the peers would sum them or keep the last."""
    order = np.lexsort((w, dst, src))
    s, d, ww = src[order], dst[order], w[order]
    first = np.ones(len(s), dtype=bool)
    first[1:] = (s[1:] != s[:-1]) | (d[1:] != d[:-1])
    return s[first], d[first], ww[first]


def bench_dijkstra(g, n, src, dst, w, sources, use_nx):
    src, dst, w = min_arcs(src, dst, w)
    mat = sp.csr_matrix((w, (src.astype(np.int64), dst.astype(np.int64))), shape=(n, n))
    ours_total = scipy_total = 0.0
    for s in sources:
        ours, r = best_of(lambda: t.dijkstra(g, int(s)), repeat=3)
        peer, d = best_of(lambda: csg.dijkstra(mat, directed=True, indices=[int(s)]), repeat=3)
        np.testing.assert_allclose(r.distances, d[0], rtol=1e-12)
        ours_total += ours
        scipy_total += peer
    k = len(sources)
    report(f"dijkstra one-to-all ({k} sources, per search)", ours_total / k, "scipy", scipy_total / k)
    if use_nx:
        import networkx as nx
        G = nx.DiGraph()
        G.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
        s = int(sources[0])
        want = nx.single_source_dijkstra_path_length(G, s)
        got = t.dijkstra(g, s).distances
        assert len(want) == int(np.isfinite(got).sum())
        assert all(abs(got[v] - dv) <= 1e-9 * max(1.0, dv) for v, dv in want.items())
        print("  networkx single_source_dijkstra_path_length oracle: same distances")
    s0 = int(sources[0])
    pair_t, dist = best_of(lambda: t.dijkstra_pair(g, s0, n - 1), repeat=3)
    assert dist == t.dijkstra(g, s0).distances[n - 1]
    print(f"{'dijkstra_pair to the last node':<40} ours {pair_t * 1e3:10.2f} ms")


def bench_load(g, tmp):
    path = os.path.join(tmp, "g.trvk")
    g.save(path)
    size_mb = os.path.getsize(path) / 1e6
    t.Graph.load(path)  # warm the page cache for both readers
    ours, back = best_of(lambda: t.Graph.load(path), repeat=5)
    peer, raw = best_of(lambda: np.fromfile(path, dtype=np.uint8), repeat=5)
    assert back.edge_count == g.edge_count and len(raw) == os.path.getsize(path)
    print(f"{'Graph.load ' + f'{size_mb:.1f} MB':<40} ours {size_mb / ours:8.0f} MB/s   numpy.fromfile "
          f"{size_mb / peer:8.0f} MB/s   ratio = {peer / ours:6.2f}")


def graph_file_arrays(g):
    """What a graph file holds after its header: offsets, targets, weights and coordinates."""
    src, dst, w = g.to_coo()
    offsets = np.zeros(g.node_count + 1, np.uint32)
    np.cumsum(np.bincount(src, minlength=g.node_count), out=offsets[1:])
    arrays = [offsets, dst.astype(np.uint32), w.astype(np.float64)]
    if g.has_coordinates:
        arrays.append(np.ascontiguousarray(g.node_coordinates(), np.float64))
    return arrays


def numpy_save(arrays, has_coordinates, path, sync):
    """The graph file written by numpy and struct: magic, version, coordinate flag, then each array
    behind its u64 count; with `sync`, fsync'd before it is closed."""
    with open(path, "wb") as f:
        f.write(b"TRVK" + struct.pack("<II", 2, int(has_coordinates)))
        for a in arrays:
            f.write(struct.pack("<Q", len(a)))
            f.write(a.tobytes())
        if sync:
            f.flush()
            os.fsync(f.fileno())


def numpy_tofile(data, path, sync):
    with open(path, "wb") as f:
        data.tofile(f)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def interleaved_medians(fns, rounds=15):
    """Median wall time of each of `fns`, run in turn round after round: a sync's time swings with
    what the disk is doing, so each writer meets the same swings and the median ignores the odd fast
    or slow one."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, ts in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t0)
    return [float(np.median(ts)) for ts in times]


def save_line(what, size_mb, ours, unsynced, synced):
    """Throughputs, and the ratios peer time / our time: above 1 where ours is faster."""
    print(f"{what + f' {size_mb:.1f} MB':<22} ours {size_mb / ours:6.0f} MB/s   numpy "
          f"{size_mb / unsynced:6.0f} MB/s (ratio {unsynced / ours:5.2f})   numpy + fsync "
          f"{size_mb / synced:6.0f} MB/s (ratio {synced / ours:5.2f})")


def bench_save(g, tmp):
    """Graph.save and CH.save (a temporary file renamed over the target, owner, group, bits and ACL
    kept, the file and its folder synced to the disk) against numpy writing the same bytes in
    place, unsynced and then fsync'd (medians of rounds taken in turn): the graph from arrays made
    beforehand, the hierarchy from the bytes of our file, read beforehand. The files must be equal."""
    ours_path, peer_path = os.path.join(tmp, "ours.trvk"), os.path.join(tmp, "peer.trvk")
    for path in (ours_path, peer_path):  # each save then replaces an existing file
        open(path, "wb").close()
    arrays = graph_file_arrays(g)
    times = interleaved_medians([lambda: g.save(ours_path),
                                 lambda: numpy_save(arrays, g.has_coordinates, peer_path, False),
                                 lambda: numpy_save(arrays, g.has_coordinates, peer_path, True)])
    with open(ours_path, "rb") as a, open(peer_path, "rb") as b:
        assert a.read() == b.read(), "saved files differ"
    save_line("Graph.save", os.path.getsize(ours_path) / 1e6, *times)

    ch = t.build_ch(g)
    ours_path, peer_path = os.path.join(tmp, "ours.tach"), os.path.join(tmp, "peer.tach")
    ch.save(ours_path)
    data = np.fromfile(ours_path, dtype=np.uint8)
    times = interleaved_medians([lambda: ch.save(ours_path), lambda: numpy_tofile(data, peer_path, False),
                                 lambda: numpy_tofile(data, peer_path, True)])
    assert np.array_equal(np.fromfile(ours_path, dtype=np.uint8), data), "saved hierarchy files differ"
    assert np.array_equal(np.fromfile(peer_path, dtype=np.uint8), data)
    save_line("CH.save", len(data) / 1e6, *times)


def csv_module_graph(path):
    """(node count, sources, targets, weights) with names numbered in order of first appearance."""
    ids, src, dst, w = {}, [], [], []
    with open(path, newline="") as f:
        rows = csv.reader(f)
        next(rows)
        for a, b, c in rows:
            src.append(ids.setdefault(a, len(ids)))
            dst.append(ids.setdefault(b, len(ids)))
            w.append(float(c))
    return len(ids), np.array(src, np.uint32), np.array(dst, np.uint32), np.array(w)


def loadtxt_graph(path):
    """The same by numpy.loadtxt, np.unique and a first-appearance ranking of the names."""
    table = np.loadtxt(path, delimiter=",", skiprows=1, dtype=str)
    names, first, inverse = np.unique(table[:, :2].ravel(), return_index=True, return_inverse=True)
    rank = np.empty(len(names), np.int64)
    rank[np.argsort(first)] = np.arange(len(names))
    ids = rank[inverse].reshape(-1, 2).astype(np.uint32)
    return len(names), ids[:, 0], ids[:, 1], table[:, 2].astype(np.float64)


def same_arcs(a, b):
    """Equal node count and equal (source, target, weight) multisets."""
    (na, sa, da, wa), (nb, sb, db, wb) = a, b
    oa, ob = np.lexsort((wa, da, sa)), np.lexsort((wb, db, sb))
    return na == nb and all(np.array_equal(x[oa], y[ob]) for x, y in [(sa, sb), (da, db), (wa, wb)])


def bench_csv(rows, tmp, use_nx):
    rng = np.random.default_rng(3)
    names = rng.integers(0, rows // 2, size=(rows, 2))
    weights = np.round(rng.uniform(1, 100, rows), 3)
    body = "".join(f"n{a},n{b},{c}\n" for (a, b), c in zip(names.tolist(), weights.tolist()))
    ours_path = os.path.join(tmp, "e.csv")
    peer_path = os.path.join(tmp, "e_noheader.csv")
    with open(ours_path, "w") as f:
        f.write("source,target,weight\n" + body)
    with open(peer_path, "w") as f:
        f.write(body)
    ours, g = best_of(lambda: t.Graph.from_csv(ours_path), repeat=3)
    assert g.edge_count == rows
    mine = (g.node_count, *g.to_coo())
    label = f"Graph.from_csv {rows:,} rows"
    for peer_name, read in [("csv module", csv_module_graph), ("numpy.loadtxt", loadtxt_graph)]:
        peer, theirs = best_of(lambda: read(ours_path), repeat=3)
        assert same_arcs(mine, theirs), f"{peer_name} reads another graph"
        print(f"{label:<40} ours {rows / ours:12,.0f} rows/s   {peer_name} {rows / peer:12,.0f} rows/s   "
              f"ratio = {peer / ours:6.2f}")
        label = ""
    if use_nx:
        import networkx as nx
        G = nx.read_weighted_edgelist(peer_path, delimiter=",", create_using=nx.MultiDiGraph)
        assert G.number_of_edges() == rows and G.number_of_nodes() == g.node_count
        print("  networkx read_weighted_edgelist oracle: same node and edge counts")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="about 1 M nodes and 2 M CSV rows")
    ap.add_argument("--nodes", type=int, help="grid nodes (rounded to a square)")
    ap.add_argument("--sources", type=int, default=5)
    ap.add_argument("--no-networkx", action="store_true")
    a = ap.parse_args()
    if not a.full and not a.nodes and os.path.exists(PORTO) and hasattr(t, "load_osm_graph"):
        g = t.load_osm_graph(PORTO, t.SpeedProfile.car())
        n = g.node_count
        src, dst, w = g.to_coo()
        print(f"graph: {g} (Porto road graph, car travel times)")
    else:
        nodes = a.nodes or (1_000_000 if a.full else 273_499)
        side = int(round(np.sqrt(nodes)))
        n, src, dst, w, coords = road_grid_coo(side, side)
        g = t.Graph.from_coo(n, src, dst, w, coords=coords)
        print(f"graph: {g} (grid {side} x {side}, road-like weights)")
    sources = np.random.default_rng(0).integers(0, n, a.sources)
    bench_dijkstra(g, n, src, dst, w, sources, not a.no_networkx)
    with tempfile.TemporaryDirectory() as tmp:
        bench_load(g, tmp)
        bench_save(g, tmp)
        bench_csv(2_000_000 if a.full else 300_000, tmp, not a.no_networkx)


if __name__ == "__main__":
    main()
