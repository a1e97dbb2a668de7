"""Network-wide metrics against igraph, networkx and scipy on the same road-like graph.

- edge_betweenness over all sources and over a sample of sources vs igraph (its kernel is
  single-threaded; ours is timed on all threads and on one); networkx's subset betweenness over the
  sampled sources checks the answers (an oracle, not timed against);
- algebraic_connectivity vs scipy by the same method: shift-invert at 0 through a sparse LU of the
  grounded Laplacian (splu) and ARPACK's eigsh on the complement of the ones vector;
- kirchhoff_index: time and relative error of the estimate vs the dense exact value.

The default graph is a 70 x 70 road grid (4.9k nodes, about 19k arcs). --andorra loads the Andorra
road graph from the shared data folder (35k nodes; igraph takes minutes there), --rows/--cols size the
grid, --fiedler-nodes sizes the algebraic-connectivity graph (50000 for a large one).
--fiedler-osm PATH times only algebraic_connectivity on that road graph's largest component (Porto's
272k nodes: scipy's shift-invert takes tens of seconds there). --fiedler-random times only
algebraic_connectivity on make_random_graph(n, 2n) for n = 10,000 .. 50,000 and seeds 1-5 and 42,
then on each size's slowest seed as generated and with a 300-node path hanging off node 0, against
the same scipy shift-invert (whose LU fills in densely on such graphs: minutes at the larger sizes);
then on graphs with a hub and a weak cut of 10,000 .. 50,000 nodes, seeds 4-6 (two random halves, a
hub joined to every node of the first, the halves joined by a 10-node path), and on clustered graphs
of 7,081, 14,081 and 28,081 nodes, seeds 1-5 (a hub joined to every node of a random block, eight
random blocks hanging off it by 10-node paths: lambda_2 has close neighbours) and of 22,021 nodes with
two such blocks, against scipy's eigsh
on the pseudo-inverse by Jacobi-preconditioned conjugate gradients; then on barbells, lollipops and
rings of cliques against their exact values and scipy's splu + eigsh, and on a hub with two blocks
hanging off it (26,041-48,014 nodes), preferential-attachment graphs (30,000-100,000 nodes) and random
recursive trees with 2 random arcs a node (100,000 and 200,000 nodes) against the same scipy eigsh by
conjugate gradients (FIEDLER_FAMILIES). --fiedler-past-index times only
the random graphs of 100,000 nodes and 1,000,000 arcs and of 320,000 nodes and 640,000 arcs, whose
factors have more entries than a 32-bit index holds, against the same scipy eigsh.

    .venv/bin/python bench/metrics.py [--andorra] [--rows R --cols C] [--nx-sources K]
                                      [--fiedler-nodes N] [--skip-igraph] [--fiedler-osm PATH]
                                      [--fiedler-random] [--fiedler-past-index]
"""
import argparse
import os
import sys
import time
from functools import partial

# Our spectral kernels run on one thread, and so does the scipy peer's BLAS (set before numpy loads
# it; on a busy machine a BLAS team slows the peer several-fold).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.csgraph  # noqa: E402,F401  (sp.csgraph)
import scipy.sparse.linalg as sla  # noqa: E402

import _tarvik as t  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from common import data_path, report, road_grid_coo  # noqa: E402
import mt64  # noqa: E402  (the reference of the seeded source sample)
import fiedler_oracle as FO  # noqa: E402  (textbook graphs with exact lambda_2, and harder generators)
from common import best_of  # noqa: E402

ANDORRA = data_path("osm", "andorra-2025-01-19.osm.pbf")
# The road extracts of the shared data, for the side-by-side comparison of two builds.
ROAD_EXTRACTS = tuple((name, data_path("osm", file)) for name, file in (
    ("andorra", "andorra-2025-01-19.osm.pbf"), ("columbus", "columbus-oh.osm.pbf"),
    ("helsinki", "helsinki-incomplete.osm.pbf"), ("monaco", "monaco-2012.osm.pbf"), ("porto", "porto-2015.osm.pbf")))
RANDOM_SEEDS = (1, 2, 3, 4, 5, 42)
HUB_SEEDS = (4, 5, 6)
# (a, m, k): 7,081, 14,081 and 28,081 nodes; and two blocks on 22,021 nodes, where lambda_3 is the one close
# neighbour of lambda_2
CLUSTERED_SIZES = ((3000, 500, 8), (10000, 500, 8), (20000, 1000, 8), (20000, 1000, 2))
CLUSTERED_SEEDS = (1, 2, 3, 4, 5)
# Kinds of graph a new user tries: (label, generator, its arguments, exact lambda_2 or None).
# The textbook graphs: barbells (two cliques of m joined by a path of p new nodes), lollipops (a clique of
# m, a path of p off it), rings of k cliques of m. The hub with two blocks: node 0 joined to every node of
# a random block, two random blocks hanging off nodes 1 and 2 of it by paths (sizes, path lengths).
# Preferential attachment (n nodes, m arcs each), and random recursive trees plus 2 random arcs a node.
FIEDLER_FAMILIES = (
    [(f"barbell {m}+{p}", FO.barbell, (m, p), FO.barbell_lambda2) for m, p in ((500, 1000), (1000, 3100), (1000, 3000))]
    + [(f"lollipop {m}+{p}", FO.lollipop, (m, p), FO.lollipop_lambda2) for m, p in ((800, 2500), (1500, 3000))]
    + [(f"ring of {k} cliques of {m}", FO.ring_of_cliques, (k, m), FO.ring_of_cliques_lambda2)
       for k, m in ((100, 100), (20, 200), (40, 150))]
    + [(f"hub {a} with blocks {blocks}", FO.hub_with_blocks, (a, blocks, 1), None)
       for a, blocks in ((20000, ((3000, 10), (3000, 30))), (20000, ((3000, 3), (3000, 10))),
                         (20000, ((3000, 3), (3000, 30))), (20000, ((3000, 10), (1000, 30))),
                         (34000, ((3000, 3), (3000, 10))), (42000, ((3000, 3), (3000, 10))))]
    + [(f"preferential attachment {n} x {m}", FO.barabasi_albert, (n, m, 1), None)
       for n, m in ((30000, 2), (50000, 3), (100000, 2), (100000, 3))]
    + [(f"random recursive {n}", FO.random_recursive, (n, 1), None) for n in (100000, 200000)]
)


def family_graph(generator, args):
    n, src, dst = generator(*args)
    return t.Graph.from_coo(n, np.asarray(src, np.uint32), np.asarray(dst, np.uint32), np.ones(len(src)))


# More kinds of graph, each generator returning (node count, src, dst) as those of fiedler_oracle.


def communities(k, size, degree, seed):
    """k random blocks of `size` nodes, each a random recursive tree plus random arcs (no loops) up to a mean
    degree of `degree`; one arc from a random node of each block to a random node of the next, so that the
    whole is connected; and 20 arcs between uniformly random distinct nodes of the whole graph. The cuts
    between blocks are crossed by about k + 20 arcs: k - 1 eigenvalues sit far below the rest, close to
    each other."""
    rng = np.random.default_rng(seed)
    parts = []
    for b in range(k):
        child = np.arange(1, size)
        parent = (rng.random(size - 1) * child).astype(np.int64)
        extra = size * degree // 2 - (size - 1)
        u = rng.integers(0, size, extra)
        v = (u + rng.integers(1, size, extra)) % size
        parts += [np.stack([parent, child], 1) + b * size, np.stack([u, v], 1) + b * size]
    starts = np.arange(k - 1) * size
    parts.append(np.stack([starts + rng.integers(0, size, k - 1), starts + size + rng.integers(0, size, k - 1)], 1))
    n = k * size
    u = rng.integers(0, n, 20)
    parts.append(np.stack([u, (u + rng.integers(1, n, 20)) % n], 1))
    arcs = np.concatenate(parts)
    return n, arcs[:, 0], arcs[:, 1]


def grid(*sides):
    """The grid of these sides (a path for one side): lambda_2 = 4 sin^2(pi / (2 max(sides)))."""
    index = np.arange(np.prod(sides)).reshape(sides)
    src = [np.take(index, range(length - 1), axis).ravel() for axis, length in enumerate(sides)]
    dst = [np.take(index, range(1, length), axis).ravel() for axis, length in enumerate(sides)]
    return index.size, np.concatenate(src), np.concatenate(dst)


def torus(*sides):
    """The torus of these sides, each at least 3 (a cycle for one side): lambda_2 = 4 sin^2(pi / max(sides))."""
    index = np.arange(np.prod(sides)).reshape(sides)
    dst = [np.roll(index, -1, axis).ravel() for axis in range(len(sides))]
    return index.size, np.tile(index.ravel(), len(sides)), np.concatenate(dst)


def grid_lambda2(*sides):
    # 2 (1 - cos(pi / side)) without its cancellation
    return 4 * np.sin(np.pi / (2 * max(sides))) ** 2


def torus_lambda2(*sides):
    return 4 * np.sin(np.pi / max(sides)) ** 2


def random_geometric(n, degree, dim, seed):
    """n uniform points of the unit square (dim 2) or cube (dim 3), joined when closer than the radius
    whose ball holds `degree` points on average: the mean degree away from the border; the border leaves
    the whole graph's a little lower. Not always connected: the benchmark keeps the largest component."""
    from scipy.spatial import cKDTree

    points = np.random.default_rng(seed).random((n, dim))
    ball = np.pi if dim == 2 else 4 * np.pi / 3
    pairs = cKDTree(points).query_pairs((degree / (n * ball)) ** (1 / dim), output_type="ndarray")
    return n, pairs[:, 0], pairs[:, 1]


def recursive_tree(n, seed):
    """A random recursive tree: node v > 0 joined to a uniform earlier node."""
    child = np.arange(1, n)
    return n, (np.random.default_rng(seed).random(n - 1) * child).astype(np.int64), child


def delaunay(n, seed):
    """The edges of the Delaunay triangulation of n uniform points of the unit square (a planar mesh)."""
    from scipy.spatial import Delaunay

    triangles = Delaunay(np.random.default_rng(seed).random((n, 2))).simplices.astype(np.int64)
    return _edges(n, triangles[:, [0, 1, 2]].ravel(), triangles[:, [1, 2, 0]].ravel())


def small_world(n, k, p, seed):
    """Watts-Strogatz: the ring lattice of n nodes, each joined to its k / 2 next ones; each edge's far end
    moved to a uniform other node with probability p (edges that then repeat are kept once). May fall
    apart: the benchmark keeps the largest component."""
    rng = np.random.default_rng(seed)
    near = np.tile(np.arange(n), k // 2)
    far = (near + np.repeat(np.arange(1, k // 2 + 1), n)) % n
    moved = rng.random(len(far)) < p
    far[moved] = (near[moved] + rng.integers(1, n, moved.sum())) % n
    return _edges(n, near, far)


def random_bipartite(a, b, degree, seed):
    """Sides of a and b nodes, b * degree edges between uniform nodes of each (repeats kept once): mean
    degree `degree` on the side of b. Leaves some of its nodes alone: the benchmark keeps the largest
    component."""
    rng = np.random.default_rng(seed)
    return _edges(a + b, rng.integers(0, a, b * degree), a + rng.integers(0, b, b * degree))


def power_law(n, exponent, degree, seed):
    """Chung-Lu: node i (from 1) of weight i^(-1 / (exponent - 1)), n * degree / 2 edges whose ends are
    drawn in proportion to the weights (loops dropped, repeats kept once): expected degrees of mean about
    `degree` with a tail of that exponent. The benchmark keeps the largest component."""
    ends = FO.chung_lu_ends(n, exponent, degree, np.random.default_rng(seed))
    return _edges(n, ends[:, 0], ends[:, 1])


def _edges(n, u, v):
    """(n, src, dst) with one arc per distinct edge {u, v}, loops dropped."""
    low, high = np.minimum(u, v).astype(np.int64), np.maximum(u, v).astype(np.int64)
    key = np.unique(low[low != high] * n + high[low != high])
    return n, key // n, key % n


def hypercube(d):
    """Q_d, 2^d nodes: lambda_2 = 2."""
    v = np.arange(1 << d)
    low = [v[(v >> i) & 1 == 0] for i in range(d)]
    return 1 << d, np.concatenate(low), np.concatenate([x | (1 << i) for i, x in enumerate(low)])


def complete(n):
    """K_n: lambda_2 = n."""
    i, j = np.triu_indices(n, 1)
    return n, i, j


def complete_bipartite(a, b):
    """K_{a,b}: lambda_2 = min(a, b)."""
    i, j = np.meshgrid(np.arange(a), np.arange(a, a + b), indexing="ij")
    return a + b, i.ravel(), j.ravel()


def regular_with_leaves(m, seed):
    """A random 3-regular graph on m nodes (pairs of a shuffled list of each node three times, loops and
    repeats left out) with a leaf hung on every node: lambda_2 lies at the edge of a dense band, 1 %
    below lambda_4."""
    rng = np.random.default_rng(seed)
    ends = rng.permutation(np.repeat(np.arange(m), 3)).reshape(-1, 2)
    ends = np.unique(np.sort(ends[ends[:, 0] != ends[:, 1]], axis=1), axis=0)
    return 2 * m, np.concatenate([ends[:, 0], np.arange(m)]), np.concatenate([ends[:, 1], np.arange(m, 2 * m)])


def path(m):
    """P_m: lambda_2 = 4 sin^2(pi / (2 m))."""
    return m, np.arange(m - 1), np.arange(1, m)


def cycle(m):
    """C_m: lambda_2 = 4 sin^2(pi / m)."""
    return m, np.arange(m), (np.arange(m) + 1) % m


def joined(n, src, dst, hubs, first):
    """The graph (n, src, dst) joined to `hubs` new nodes, each to every node of it and not to each other:
    ids 0 .. hubs - 1 with the graph's moved up by `hubs` when `first`, else n .. n + hubs - 1.
    Its Laplacian keeps the graph's nonzero eigenvalues raised by `hubs` and adds n (hubs - 1 times) and
    n + hubs, so lambda_2 = min(hubs + lambda_2(graph), n) (n + 1 for one hub)."""
    src, dst = np.asarray(src, np.int64), np.asarray(dst, np.int64)
    own = np.arange(n)
    if first:
        src, dst, own, hub_ids = src + hubs, dst + hubs, own + hubs, np.arange(hubs)
    else:
        hub_ids = np.arange(n, n + hubs)
    return (n + hubs, np.concatenate([src, np.repeat(hub_ids, n)]),
            np.concatenate([dst, np.tile(own, hubs)]))


def joined_lambda2(base_lambda2, n, hubs):
    return min(hubs + base_lambda2, n + (1 if hubs == 1 else 0))


def joined_family(generator, args, hubs, first):
    return joined(*generator(*args), hubs, first)


def _fiedler_shapes():
    shapes = []

    def add(group, label, generator, args, exact=None, largest=False, base=None, hubs=0):
        shapes.append(dict(group=group, label=label, generator=generator, args=args, exact=exact,
                           largest=largest, base=base, hubs=hubs))

    for k, size, degree in ((4, 10000, 10), (8, 5000, 10), (4, 10000, 20), (4, 2000, 10)):
        add("communities", f"communities {k} x {size} degree {degree}", communities, (k, size, degree, 1))
    for sides, wrapped in (((36,) * 3, False), ((20,) * 3, False), ((20,) * 3, True), ((30,) * 3, True),
                           ((300, 300), False), ((450, 450), False), ((1000, 1000), False), ((2000, 500), False),
                           ((400, 400), True), ((1000, 1000), True)):
        generator, exact = (torus, torus_lambda2) if wrapped else (grid, grid_lambda2)
        add(f"{len(sides)}-D grids", f"{'torus' if wrapped else 'grid'} {'x'.join(map(str, sides))}", generator,
            sides, exact(*sides))
    # Long 3-D tori and grids, whose lambda_2 has close neighbours along the long side (a Lanczos run
    # converges there only after several rounds).
    for sides, wrapped in (((20, 20, 200), True), ((15, 15, 300), True), ((10, 10, 400), True), ((30, 30, 100), True),
                           ((20, 20, 100), True), ((20, 20, 200), False), ((30, 30, 100), False)):
        generator, exact = (torus, torus_lambda2) if wrapped else (grid, grid_lambda2)
        add("long 3-D", f"{'torus' if wrapped else 'grid'} {'x'.join(map(str, sides))}", generator, sides,
            exact(*sides))
    for m in (10000, 30000):
        add("leaves", f"3-regular {m} with leaves", regular_with_leaves, (m, 1), largest=True)
    for n, degree, dim in ((40000, 10, 2), (40000, 40, 3), (30000, 30, 3)):
        add("geometric", f"geometric {'square' if dim == 2 else 'cube'} {n} degree {degree}", random_geometric,
            (n, degree, dim, 1), largest=True)
    for d in range(12, 18):
        add("hypercubes", f"hypercube {d}", hypercube, (d,), 2.0)
    add("complete", "complete 2000", complete, (2000,), 2000.0)
    add("complete", "complete 1000", complete, (1000,), 1000.0)
    add("complete", "complete bipartite 1000+1000", complete_bipartite, (1000, 1000), 1000.0)
    add("complete", "complete bipartite 500+1500", complete_bipartite, (500, 1500), 500.0)
    for depth in (12, 17):
        add("binary trees", f"binary tree depth {depth}", FO.complete_binary_tree, (depth,),
            partial(FO.complete_binary_tree_lambda2, depth))
    for n in (100000, 200000):
        add("random trees", f"recursive tree {n}", recursive_tree, (n, 1))
    for n in (50000, 200000, 1000000):
        add("Delaunay meshes", f"Delaunay {n}", delaunay, (n, 1))
    for p in (0.02, 0.2):
        add("small worlds", f"small world 30000 k 6 p {p}", small_world, (30000, 6, p, 1), largest=True)
    add("bipartite", "bipartite 500 x 50000 degree 2", random_bipartite, (500, 50000, 2, 1), largest=True)
    for m, k, p in ((200, 4, 5000), (50, 10, 2000)):
        add("brooms", f"broom {m}+{k}x{p}", FO.broom, (m, k, p), partial(FO.broom_lambda2, m, k, p))
    add("caterpillars", "caterpillar 50000", FO.caterpillar, (50000,), FO.caterpillar_lambda2(50000))
    for degree in (3, 6):
        add("power law", f"power law 100000 exponent 2.5 degree {degree}", power_law, (100000, 2.5, degree, 1),
            largest=True)
    # The graphs a joined graph is timed against, with their own exact values (a path is a grid of one
    # side, a cycle a torus); those of a million nodes and more are compared in their own right too.
    for m in (4000, 10000, 100000):
        add("joined bases", f"path {m}", path, (m,), grid_lambda2(m))
    for m in (7000, 10000, 100000):
        add("joined bases", f"cycle {m}", cycle, (m,), torus_lambda2(m))
    for m in (1000000, 1500000, 2000000):
        add("millions", f"path {m}", path, (m,), grid_lambda2(m))
    add("millions", "cycle 1000000", cycle, (1000000,), torus_lambda2(1000000))
    # Fans with the hub first, wheels with it last, the two-hub fan with its hubs last.
    for group, sizes in (("joined", (4000, 10000, 100000)), ("joined millions", (1000000, 1500000, 2000000))):
        for m in sizes:
            add(group, f"fan {m}", joined_family, (path, (m,), 1, True), joined_lambda2(grid_lambda2(m), m, 1),
                base=f"path {m}", hubs=1)
    for group, sizes in (("joined", (7000, 10000, 100000)), ("joined millions", (1000000,))):
        for m in sizes:
            add(group, f"wheel {m}", joined_family, (cycle, (m,), 1, False), joined_lambda2(torus_lambda2(m), m, 1),
                base=f"cycle {m}", hubs=1)
    add("joined", "fan 10000 with 2 hubs", joined_family, (path, (10000,), 2, False),
        joined_lambda2(grid_lambda2(10000), 10000, 2), base="path 10000", hubs=2)
    # A node joined to every node of a mesh: lambda_2's neighbours lie within 1e-4 of it.
    add("joined meshes", "grid 300x300 joined", joined_family, (grid, (300, 300), 1, True),
        joined_lambda2(grid_lambda2(300, 300), 90000, 1), base="grid 300x300", hubs=1)
    add("joined meshes", "Delaunay 50000 joined", joined_family, (delaunay, (50000, 1), 1, True), base="Delaunay 50000",
        hubs=1)
    return tuple(shapes)


# Kinds of graph past FIEDLER_FAMILIES, each a dict: group (a line of the side-by-side summary), label,
# generator and its arguments, the exact lambda_2 (a number, or a function of no arguments where it
# takes a while: shape_exact) or None (then scipy's), whether only the largest component is kept, and for
# a graph joined to hubs the label of the graph without them and their count.
FIEDLER_SHAPES = _fiedler_shapes()


def shape_exact(shape):
    exact = shape["exact"]
    return exact() if callable(exact) else exact


def shape_graph(shape):
    g = family_graph(shape["generator"], shape["args"])
    return largest_component(g) if shape["largest"] else g


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def grid_graph(rows, cols):
    n, src, dst, w, coords = road_grid_coo(rows, cols)
    return t.Graph.from_coo(n, src, dst, w, coords)


def undirected_laplacian(g):
    src, dst, _ = g.to_coo()
    n = g.node_count
    keep = src != dst
    a = sp.coo_matrix((np.ones(keep.sum()), (src[keep], dst[keep])), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    return (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsc()


def bench_betweenness(g, nx_sources, skip_igraph):
    src, dst, w = g.to_coo()
    n, m = g.node_count, g.edge_count
    print(f"edge betweenness on {n} nodes, {m} arcs, {t.max_threads()} threads")

    threads = t.max_threads()
    ours_all, r = timed(lambda: t.edge_betweenness(g))
    t.set_max_threads(1)
    ours_one, r1 = timed(lambda: t.edge_betweenness(g))
    t.set_max_threads(threads)
    assert r.edge_scores == r1.edge_scores, "scores must not depend on the thread count"
    print(f"  ours: all threads {ours_all:.2f} s, one thread {ours_one:.2f} s "
          f"(speed-up {ours_one / ours_all:.1f}x, identical scores)")

    if not skip_igraph:
        import igraph as ig
        G = ig.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=True)
        peer, eb = timed(lambda: G.edge_betweenness(directed=True, weights=w.tolist()))
        err = np.max(np.abs(np.array(eb) - np.array(r.edge_scores)) / np.maximum(1.0, np.abs(eb)))
        assert err < 1e-6, f"igraph disagrees: {err}"
        report("edge_betweenness all sources vs igraph", ours_all, "igraph", peer)
        report("  (ours on one thread)", ours_one, "igraph", peer)

    import networkx as nx
    k = min(nx_sources, n)
    c = t.BetweennessConfig()
    c.sample_sources = k
    ours_k, rk = timed(lambda: t.edge_betweenness(g, c))
    t.set_max_threads(1)
    ours_k1, rk1 = timed(lambda: t.edge_betweenness(g, c))
    t.set_max_threads(threads)
    assert rk.edge_scores == rk1.edge_scores, "scores must not depend on the thread count"
    order = list(range(n))
    mt64.shuffle(order, mt64.MT64(c.seed))
    sources = order[:k] if k < n else order
    scale = n / k if k < n else 1.0
    got = np.array(rk.edge_scores)

    def check(expected, peer_name):
        err = np.max(np.abs(expected - got) / np.maximum(1.0, np.abs(expected)))
        assert err < 1e-6, f"{peer_name} disagrees: {err}"

    if not skip_igraph:
        import igraph as ig
        G = ig.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist(), directed=True)
        peer, eb = timed(lambda: G.edge_betweenness(directed=True, weights=w.tolist(), sources=sources))
        check(np.array(eb) * scale, "igraph")
        report(f"edge_betweenness {k} sources vs igraph", ours_k, "igraph", peer)
        report("  (ours on one thread)", ours_k1, "igraph", peer)

    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.tolist()))
    oracle, sub = timed(lambda: nx.edge_betweenness_centrality_subset(
        G, sources=sources, targets=list(range(n)), normalized=False, weight="weight"))
    index = {(int(u), int(v)): i for i, (u, v) in enumerate(zip(src, dst))}
    expected = np.zeros(m)
    for key, x in sub.items():
        expected[index[key]] = x * scale
    check(expected, "networkx")
    print(f"  networkx oracle over the {k} sources agrees ({oracle:.2f} s)")


def largest_component(g):
    """The largest weakly connected component, relabelled densely (a road extract has islands)."""
    src, dst, w = g.to_coo()
    n = g.node_count
    _, label = sp.csgraph.connected_components(
        sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)), directed=True, connection="weak")
    keep_nodes = label == np.bincount(label).argmax()
    new_id = np.cumsum(keep_nodes) - 1
    keep = keep_nodes[src]
    return t.Graph.from_coo(int(keep_nodes.sum()), new_id[src[keep]].astype(np.uint32),
                            new_id[dst[keep]].astype(np.uint32), w[keep])


def scipy_fiedler(lap):
    """lambda_2 by our method in scipy: node 0 grounded (L + e0 e0^T is positive definite), one sparse
    LU of it, and eigsh on the pseudo-inverse applied to the complement of the ones vector."""
    n = lap.shape[0]
    grounded = lap.tolil(copy=True)
    grounded[0, 0] += 1.0
    lu = sla.splu(grounded.tocsc(), permc_spec="MMD_AT_PLUS_A", options=dict(SymmetricMode=True))

    def pseudo_inverse(x):
        y = lu.solve(x - x.mean())
        return y - y.mean()

    op = sla.LinearOperator((n, n), matvec=pseudo_inverse, dtype=np.float64)
    return 1.0 / sla.eigsh(op, k=1, which="LA", ncv=min(n, 20), tol=1e-10, return_eigenvectors=False)[0]


def scipy_fiedler_cg(lap):
    """lambda_2 by ARPACK's eigsh on the pseudo-inverse (on the complement of the ones vector), each solve
    by Jacobi-preconditioned conjugate gradients on the Laplacian grounded at node 0, to our relative
    residual of 1e-12 and our Ritz tolerance of 1e-10. The value is the Rayleigh quotient of the Ritz
    vector summed over the edges, as ours: x^T (L x) loses about 1e-10 of it to the cancellation in a
    hub's row."""
    return FO.scipy_cg_lambda2(lap, tolerance=1e-12, ritz_tolerance=1e-10)


def connected_arcs(n, extra, seed):
    """The tests' random connected graph: a random spanning tree (arcs in random directions) plus
    `extra` random arcs."""
    rng = np.random.default_rng(seed)
    arcs = []
    for v in range(1, n):
        u = int(rng.integers(0, v))
        arcs.append((u, v) if rng.random() < 0.5 else (v, u))
    for _ in range(extra):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        rng.integers(1, 9)  # the tests' arc weight, drawn to keep their graphs
        arcs.append((u, v))
    return arcs


def hub_and_weak_cut(half, seed):
    """The tests' hub_and_bridged_halves: node 0 joined to every node of the first of two random halves
    of `half` nodes, the halves joined only by a 10-node path; 2 * half + 11 nodes."""
    first = [(u + 1, v + 1) for u, v in connected_arcs(half, 2 * half, seed)]
    second = [(u + 1 + half, v + 1 + half) for u, v in connected_arcs(half, 2 * half, seed + 1)]
    hub = [(0, v) for v in range(1, half + 1)]
    chain = [1] + list(range(2 * half + 1, 2 * half + 11)) + [half + 1]
    arcs = np.array(first + second + hub + list(zip(chain, chain[1:])), dtype=np.uint32)
    return t.Graph.from_coo(2 * half + 11, arcs[:, 0], arcs[:, 1], np.ones(len(arcs)))


def clustered_blocks(a, m, k, seed):
    """A hub (node 0) joined to every node of a random block of `a` nodes, and `k` random blocks of `m`
    nodes, block i hanging off node i + 1 of the first by a path of 10 new nodes: each random block is a
    random spanning tree plus twice its node count in random arcs. lambda_2 has close neighbours (six
    within 0.7 % of it at a = 3000, m = 500, k = 8, seed 1); 1 + a + k (m + 10) nodes."""
    arcs = [(u + 1, v + 1) for u, v in connected_arcs(a, 2 * a, seed)]
    arcs += [(0, v) for v in range(1, a + 1)]
    base = a + 1
    for i in range(k):
        block = base + 10
        arcs += [(u + block, v + block) for u, v in connected_arcs(m, 2 * m, seed + 1 + i)]
        chain = [i + 1] + list(range(base, base + 10)) + [block]
        arcs += list(zip(chain, chain[1:]))
        base = block + m
    arcs = np.array(arcs, dtype=np.uint32)
    return t.Graph.from_coo(base, arcs[:, 0], arcs[:, 1], np.ones(len(arcs)))


def versus_scipy_cg(g, label, repeat):
    """Times algebraic_connectivity against scipy's eigsh by conjugate gradients on g, checks that they
    agree and returns their relative difference."""
    lap = undirected_laplacian(g)
    ours, lam = best_of(lambda: t.algebraic_connectivity(g), repeat)
    peer, ref = best_of(lambda: scipy_fiedler_cg(lap), repeat)
    error = abs(lam - ref) / ref
    assert error <= 1e-9, f"algebraic connectivity {lam} vs scipy {ref}"
    report(label, ours, "scipy eigsh+cg", peer)
    return error


def bench_fiedler_hub(repeat=3):
    # lambda_2 near 1e-5 under a shift of `half`: the Lanczos run alone cannot give its digits.
    worst = 0.0
    for n in range(10000, 50001, 10000):
        for seed in HUB_SEEDS:
            g = hub_and_weak_cut((n - 11) // 2, seed)
            worst = max(worst, versus_scipy_cg(g, f"hub, weak cut: {g.node_count} nodes, seed {seed}", repeat))
    print(f"  largest relative difference from scipy: {worst:.1e}")


def bench_fiedler_clustered(repeat=3):
    # lambda_2 near 1e-4 with close neighbours, under a shift of `a`.
    worst = 0.0
    for a, m, k in CLUSTERED_SIZES:
        for seed in CLUSTERED_SEEDS:
            g = clustered_blocks(a, m, k, seed)
            label = f"clustered: {g.node_count} nodes, seed {seed}"
            worst = max(worst, versus_scipy_cg(g, label, repeat))
    print(f"  largest relative difference from scipy: {worst:.1e}")


def bench_fiedler_past_index():
    # Factors past what a 32-bit index holds: 2,335,017,947 and 2,407,446,599 entries. One run each.
    for n, arcs in ((100000, 1000000), (320000, 640000)):
        g = t.make_random_graph(n, arcs, seed=1)
        versus_scipy_cg(g, f"random {n} nodes, {arcs} arcs", repeat=1)


def bench_fiedler(g, label, repeat=3):
    lap = undirected_laplacian(g)
    ours, lam = best_of(lambda: t.algebraic_connectivity(g), repeat)
    peer, ref = best_of(lambda: scipy_fiedler(lap), repeat)
    assert abs(lam - ref) <= 1e-6 * abs(ref) + 1e-12, f"algebraic connectivity {lam} vs scipy {ref}"
    report(f"algebraic_connectivity {label}", ours, "scipy splu+eigsh", peer)


def with_tail(g, length):
    """g with a path of `length` new nodes hanging off node 0, both ways."""
    src, dst, w = g.to_coo()
    n = g.node_count
    path = np.arange(n, n + length, dtype=np.uint32)
    a = np.concatenate([[0], path[:-1]]).astype(np.uint32)
    return t.Graph.from_coo(n + length, np.concatenate([src, a, path]), np.concatenate([dst, path, a]),
                            np.concatenate([w, np.ones(2 * length)]))


def bench_fiedler_families():
    # One run each (the largest take tens of seconds on both sides). The textbook graphs are checked
    # against their exact lambda_2 and timed against scipy's splu + eigsh, whose 1 / Ritz value is off
    # in the eighth digit there; the others against scipy's eigsh by Jacobi-preconditioned conjugate
    # gradients, whose Rayleigh quotient they must match.
    for label, generator, args, exact in FIEDLER_FAMILIES:
        g = family_graph(generator, args)
        label = f"{label} ({g.node_count} nodes)"
        if exact is None:
            versus_scipy_cg(g, label, repeat=1)
            continue
        value = exact(*args)
        lap = undirected_laplacian(g)
        ours, lam = timed(lambda: t.algebraic_connectivity(g))
        peer, ref = timed(lambda: scipy_fiedler(lap))
        assert abs(lam - value) <= 1e-9 * value, f"algebraic connectivity {lam} vs exact {value}"
        report(label, ours, "scipy splu+eigsh", peer)
        print(f"  off the exact value by {abs(lam - value) / value:.1e}; scipy's 1 / Ritz value by {abs(ref - value) / value:.1e}")


def bench_fiedler_random():
    # One run each: the peer's dense fill makes a repeat cost minutes. Each size is timed on several
    # seeds, since one seed may need many more Lanczos restarts than another; the peer runs on the
    # slowest seed's graph only.
    for n in range(10000, 50001, 10000):
        times = {}
        for seed in RANDOM_SEEDS:
            g = t.make_random_graph(n, 2 * n, seed=seed)
            times[seed], _ = timed(lambda: t.algebraic_connectivity(g))
        slowest = max(times, key=times.get)
        print(f"random {n} nodes, seeds {', '.join(map(str, RANDOM_SEEDS))}: "
              + ", ".join(f"{times[s]:.2f}" for s in RANDOM_SEEDS) + f" s; slowest seed {slowest}")
        g = t.make_random_graph(n, 2 * n, seed=slowest)
        bench_fiedler(g, f"random {n} nodes, slowest seed {slowest}", repeat=1)
        bench_fiedler(with_tail(g, 300), f"random {n} nodes, seed {slowest} + 300-node tail", repeat=1)
    bench_fiedler_hub()
    bench_fiedler_clustered()
    bench_fiedler_families()


def bench_kirchhoff(n_side):
    g = grid_graph(n_side, n_side)
    lam = np.linalg.eigvalsh(undirected_laplacian(g).toarray())[1:]
    exact = g.node_count * np.sum(1.0 / lam[lam > 1e-10])
    ours, value = timed(lambda: t.kirchhoff_index(g))
    print(f"kirchhoff_index on {g.node_count} nodes: {ours * 1e3:.1f} ms, estimate {value:.1f}, "
          f"exact {exact:.1f}, relative error {abs(value - exact) / exact:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=70)
    ap.add_argument("--cols", type=int, default=70)
    ap.add_argument("--andorra", action="store_true", help="use the Andorra road graph")
    ap.add_argument("--nx-sources", type=int, default=100)
    ap.add_argument("--fiedler-nodes", type=int, default=10000)
    ap.add_argument("--skip-igraph", action="store_true")
    ap.add_argument("--fiedler-osm", metavar="PATH")
    ap.add_argument("--fiedler-random", action="store_true")
    ap.add_argument("--fiedler-past-index", action="store_true")
    args = ap.parse_args()

    if args.fiedler_random:
        bench_fiedler_random()
        return
    if args.fiedler_past_index:
        bench_fiedler_past_index()
        return

    if args.fiedler_osm:
        if not os.path.exists(args.fiedler_osm):
            sys.exit(f"missing {args.fiedler_osm}")
        g = largest_component(t.load_osm_graph(args.fiedler_osm, t.SpeedProfile.car()))
        bench_fiedler(g, f"{os.path.basename(args.fiedler_osm)} ({g.node_count} nodes)")
        return

    if args.andorra:
        if not os.path.exists(ANDORRA):
            sys.exit(f"missing {ANDORRA}")
        g = largest_component(t.load_osm_graph(ANDORRA, t.SpeedProfile.car()))
        name = "Andorra, largest component"
    else:
        g = grid_graph(args.rows, args.cols)
        name = f"{args.rows}x{args.cols} grid"
    print(f"graph: {name}")
    bench_betweenness(g, args.nx_sources, args.skip_igraph)
    if args.andorra:
        bench_fiedler(g, f"Andorra ({g.node_count} nodes)")
    side = max(9, int(np.sqrt(args.fiedler_nodes)))
    bench_fiedler(grid_graph(side, side), f"{side}x{side} grid")
    bench_kirchhoff(45)


if __name__ == "__main__":
    main()
