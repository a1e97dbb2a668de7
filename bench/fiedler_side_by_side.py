"""Two builds compute algebraic_connectivity on the same graphs, each graph in a child of its own at each
thread count, and their values, methods, wall and processor times and peak memory are compared.

The graphs: every graph the tests hand to algebraic_connectivity or to the hook's Fiedler entry points
(collected by running those tests once with the calls wrapped), and the graphs of bench/metrics.py: the
road grid of its default run, make_random_graph(n, 2n) for n = 10,000 .. 50,000 and seeds 1-5 and 42
with and without a 300-node tail, the hub-and-weak-cut and clustered families, the families of
FIEDLER_FAMILIES (barbells, lollipops, rings of cliques, a hub with two blocks, preferential attachment,
random recursive graphs), the largest component of each road extract of the shared data (where it is
present), the two random graphs whose factors are past what a 32-bit index holds (with
--past-index), and the graphs of FIEDLER_SHAPES: random communities joined by a few arcs, 3-D grids and
tori, random geometric graphs in the unit square and cube (their largest components), hypercubes,
complete and complete bipartite graphs, complete binary trees (depth 12 and 17) and random recursive
trees (100,000 and 200,000 nodes), 2-D grids (300x300 .. 1000x1000 and 2000x500) and tori (400x400,
1000x1000), long 3-D tori and grids (20x20x200, 15x15x300, 10x10x400, 30x30x100 ...), random 3-regular
graphs of 10,000 and 30,000 nodes with a leaf on every node, Delaunay meshes of 50,000, 200,000 and
1,000,000 random points, small worlds (Watts-Strogatz, 30,000
nodes), a random bipartite graph of 500 x 50,000 nodes, brooms and a caterpillar, power-law graphs
(Chung-Lu, exponent 2.5, 100,000 nodes), paths of 1, 1.5 and 2 million nodes and a cycle of a million,
and joined graphs: fans, wheels and a two-hub fan (with the paths and cycles they are built on; fans
of 1, 1.5 and 2 million nodes and a wheel of a million among them), a node joined to every node of the
300 x 300 grid and of the Delaunay mesh of 50,000 points, and each road component joined
to one new node (first for andorra, helsinki and porto, last for the others). --families-only makes
and compares only these, with the road components they are built on; --groups (family groups of the
summary table, comma-separated, e.g. "brooms,2-D grids,joined millions") only the graphs of those
groups, with the graphs their joined graphs are built on, and where it names only groups of
FIEDLER_SHAPES the tests' and the bench graphs are not collected. Graphs already in --graphs are not
made again; those of FIEDLER_SHAPES missing there are added (only those --only and --groups let
through).

Every build runs every graph at each count of --threads (default 1, 2 and 0, the default: every
core), the count given to the child as OMP_NUM_THREADS (left unset for 0): every build compared caps
its parallel regions and the threads its Fiedler methods race on at omp_get_max_threads()
(max_team_threads), which reads it; a child whose library reports another cap is named in the
comparison. For each graph and count it prints every build's wall time, its
processor time (of all the child's threads), the child's peak resident memory after the call and how
much the call raised it, and where the methods the new build tried differ from the last old build's. A
child that dies by a signal or runs past --timeout is reported as such.

Each value is checked against a reference (the exact value where the generator knows it; for a road
component joined to a node, 1 + the component's reference; else the dense eigenvalue or the Rayleigh
quotient of scipy's eigsh vector) to a relative 1e-9 (an absolute 1e-9 where the reference is 0). An old
build's value off by more is shown as wrong ("!" after its time), and like a child that died or ran past
--timeout it gives no old run. At each thread count the new build's run is held to the fastest right
old run: its wall time within 1.3 times that run's plus 0.5 s ("SLOWER" where not), its processor time
within 1.5 times that run's plus 0.5 s ("CPU"); and its peak memory within 1.3 times the peak of the
--memory-reference build's run, where that is right (default: the last old build; "MEMORY"), plus a
Lanczos basis (20 vectors of the node count) where the new build's Lanczos run led and then ran beside
another method. A joined graph's new time is checked instead against 2 s plus 3 times the new build's
time on its graph without the joined nodes (its `base`, run too whenever the joined graph is) at the
same thread count. Near 1 the relative 1e-9 cannot tell a fan of 100,000 nodes (lambda_2 = 1 + 9.9e-10)
from 1, so for joined graphs with a value within it the error of the value above the hubs is shown as
well (it decides nothing).

The last lines are a table by family group and thread count: per build, the range of its times, the
counts of wrong values and of failures (death, timeout) and its largest peak; for the new build also
the range of its time over the fastest right old run's, of its processor time over that run's and of
its peak over the memory reference's, its worst error, and how many graphs are past each rule (wall,
processor time, memory).

With --small-calls N it compares only the median of N calls on small graphs (paths of 65, 200 and
1,000 nodes, a 20 x 20 grid), on a quiet machine and with a busy loop on every core, at each thread
count: the least median of --rounds children per build, the new build's held to 1.3 times the fastest
old build's plus 0.05 ms.

    .venv/bin/python bench/fiedler_side_by_side.py OLD_BUILD [OLD_BUILD ...] NEW_BUILD [--timeout S]
                                                   [--past-index] [--only PATTERN] [--jobs N] [--graphs DIR]
                                                   [--families-only] [--groups GROUP,...] [--threads 1,2,0]
                                                   [--memory-reference OLD_BUILD]
                                                   [--small-calls N [--rounds R]]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from common import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TEST_FILES = ["tests/test_metrics.py", "tests/test_readme.py"]

# A pytest plugin that saves every graph handed to the Fiedler calls, once each.
COLLECTOR = '''
import hashlib, os
import numpy as np
import _tarvik, _tarvik_testing

OUT = os.environ["FIEDLER_GRAPHS"]

def save(g):
    src, dst, w = g.to_coo()
    key = hashlib.sha1(np.int64(g.node_count).tobytes() + src.tobytes() + dst.tobytes()).hexdigest()[:16]
    test = os.environ.get("PYTEST_CURRENT_TEST", "").split("::")[-1].split(" ")[0].split("[")[0]
    if any(f.endswith("-" + key[:8] + ".npz") for f in os.listdir(OUT)):
        return
    path = os.path.join(OUT, test.replace("test_algebraic_connectivity", "ac")[:28] + "-" + key[:8] + ".npz")
    if not os.path.exists(path):
        np.savez(path, n=g.node_count, src=src, dst=dst, w=w)

def wrap(module, name):
    inner = getattr(module, name)
    def wrapped(*args, **kwargs):
        save(kwargs["graph"] if "graph" in kwargs else args[0])
        return inner(*args, **kwargs)
    setattr(module, name, wrapped)

def pytest_configure(config):
    wrap(_tarvik, "algebraic_connectivity")
    wrap(_tarvik_testing, "algebraic_connectivity_within")
    wrap(_tarvik_testing, "fiedler_trace")
'''

# Run in a child with one build on the path: the value and the methods tried on one graph, the wall and
# processor time of the call (the processor time of all the process's threads), the process's peak
# resident memory before the call (the graph loaded) and after it, and the threads the library may use.
# The peak is VmHWM, this process image's own: ru_maxrss would carry over the parent's, whose graphs
# are far larger than a child's.
CHILD = '''
import json, sys, time
import numpy as np
import _tarvik as t, _tarvik_testing as hook
sys.path.insert(0, sys.argv[2])
from common import high_water_kib
d = np.load(sys.argv[1])
g = t.Graph.from_coo(int(d["n"]), d["src"], d["dst"], d["w"])
before = high_water_kib()
cpu, t0 = time.process_time(), time.perf_counter()
trace = hook.fiedler_trace(g)
seconds, cpu = time.perf_counter() - t0, time.process_time() - cpu
print(json.dumps(dict(trace, seconds=seconds, cpu=cpu, peak_before_kib=before, peak_kib=high_water_kib(),
                      threads=t.max_threads(), value=repr(trace["value"]))))
'''

METHOD_KEYS = ("factorisations", "runs", "lanczos_runs", "preconditioners")
# The vectors of a Lanczos run's basis.
LANCZOS_BASIS_VECTORS = 20

# Run in a child with one build on the path (--small-calls): the median wall time of `calls` calls on
# each small graph, after one call that is not timed.
SMALL = '''
import json, statistics, sys, time
import numpy as np
import _tarvik as t
calls = int(sys.argv[1])
def graph(n, src, dst):
    return t.Graph.from_coo(n, np.asarray(src, np.uint32), np.asarray(dst, np.uint32), np.ones(len(src)))
def path(n):
    return graph(n, np.arange(n - 1), np.arange(1, n))
def grid(k):
    idx = np.arange(k * k).reshape(k, k)
    return graph(k * k, np.concatenate([idx[:-1].ravel(), idx[:, :-1].ravel()]),
                 np.concatenate([idx[1:].ravel(), idx[:, 1:].ravel()]))
medians = {}
for name, g in (("path 65", path(65)), ("path 200", path(200)), ("grid 20x20", grid(20)), ("path 1000", path(1000))):
    t.algebraic_connectivity(g)
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        t.algebraic_connectivity(g)
        times.append(time.perf_counter() - t0)
    medians[name] = statistics.median(times)
print(json.dumps(medians))
'''


def busy_cores():
    """A busy loop on every core, as processes of their own; stop them with stop_busy."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def stop_busy(loops):
    for p in loops:
        p.kill()
    for p in loops:
        p.wait()


def small_calls(builds, thread_counts, calls, rounds):
    """The median call on small graphs (paths of 65, 200 and 1,000 nodes, a 20 x 20 grid), on a quiet
    machine and with a busy loop on every core: for each build the least of `rounds` medians (each in a
    child of its own, the builds taken in turn), the new build's held to 1.3 times the fastest old
    build's plus 0.05 ms."""
    print(f"median call of {calls}, the least of {rounds} children per build (ms); rule: new within 1.3 x the "
          f"fastest old + 0.05 ms")
    heads = " ".join(f"{'old ' + str(i + 1):>8}" for i in range(len(builds) - 1))
    print(f"{'graph':<12} {'machine':<7} {'thr':>3} {heads} {'new':>8}  comparison")
    past = 0
    for busy in (False, True):
        loops = busy_cores() if busy else []
        try:
            for threads in thread_counts:
                best = [dict() for _ in builds]
                for _ in range(rounds):
                    for b, build in enumerate(builds):
                        out = subprocess.run([sys.executable, "-c", SMALL, str(calls)], capture_output=True,
                                             text=True, env=child_env(build, threads), check=True)
                        for name, seconds in json.loads(out.stdout.splitlines()[-1]).items():
                            best[b][name] = min(best[b].get(name, seconds), seconds)
                for name in best[-1]:
                    ms = [best[b][name] * 1e3 for b in range(len(builds))]
                    limit = 1.3 * min(ms[:-1]) + 0.05
                    verdict = "time ok" if ms[-1] <= limit else f"SLOWER (limit {limit:.3f} ms)"
                    past += ms[-1] > limit
                    cells = " ".join(f"{x:8.3f}" for x in ms)
                    print(f"{name:<12} {'busy' if busy else 'quiet':<7} {thread_label(threads):>3} {cells}  {verdict}",
                          flush=True)
        finally:
            stop_busy(loops)
    print(f"summary: {past} past the rule")


def collect_test_graphs(folder, build):
    plugin_dir = tempfile.mkdtemp()
    with open(os.path.join(plugin_dir, "fiedler_collector.py"), "w") as f:
        f.write(COLLECTOR)
    env = dict(os.environ, FIEDLER_GRAPHS=folder,
               PYTHONPATH=os.pathsep.join([plugin_dir, build, os.path.join(ROOT, "tests")]))
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "fiedler_collector",
                    *TEST_FILES],
                   cwd=ROOT, env=env, check=False, stdout=subprocess.DEVNULL)


def save(folder, name, g, exact=None, **fields):
    src, dst, w = g.to_coo()
    extra = {} if exact is None else dict(exact=exact)
    np.savez(os.path.join(folder, name + ".npz"), n=g.node_count, src=src, dst=dst, w=w, **extra, **fields)


def file_name(label):
    return "family-" + "".join(c if c.isalnum() else "-" for c in label)


def road_joins(M):
    """(road name, path, name of the joined graph, whether the joined node comes first)."""
    return [(name, path, f"family-roads-{name}-joined-{'first' if i % 2 == 0 else 'last'}", i % 2 == 0)
            for i, (name, path) in enumerate(M.ROAD_EXTRACTS)]


def road_component(folder, t, M, name, path):
    """The largest component of a road extract, saved as roads-NAME; None where the extract is absent."""
    saved = os.path.join(folder, f"roads-{name}.npz")
    if os.path.exists(saved):
        with np.load(saved) as d:
            return t.Graph.from_coo(int(d["n"]), d["src"], d["dst"], d["w"])
    if not os.path.exists(path):
        print(f"skipped {name}: missing {path}")
        return None
    try:
        g = t.load_osm_graph(path, t.SpeedProfile.car())
    except RuntimeError as e:  # an extract cut without its ways' nodes
        print(f"skipped {name}: {e}")
        return None
    g = M.largest_component(g)
    save(folder, "roads-" + name, g)
    return g


def metrics_module(build):
    """bench/metrics.py, with `build`'s _tarvik."""
    if build not in sys.path:
        sys.path[:0] = [build, HERE]
    import metrics as M
    return M


def shape_graphs(folder, build, wanted):
    """Saves the graphs of FIEDLER_SHAPES and the joined road components that are not in `folder` yet and
    that wanted(name, group) takes, with the graphs the joined ones are built on; returns the names of
    all of them (made or not) and of the road components they are built on."""
    M = metrics_module(build)
    import _tarvik as t
    make = set()
    for shape in M.FIEDLER_SHAPES:
        if wanted(file_name(shape["label"]), shape["group"]):
            make |= {shape["label"], shape["base"]}
    names = []
    for shape in M.FIEDLER_SHAPES:
        name = file_name(shape["label"])
        names.append(name)
        if shape["label"] not in make or os.path.exists(os.path.join(folder, name + ".npz")):
            continue
        fields = dict(group=shape["group"])
        if shape["base"] is not None:
            fields.update(base=file_name(shape["base"]), hubs=shape["hubs"])
        save(folder, name, M.shape_graph(shape), M.shape_exact(shape), **fields)
    for road, path, name, first in road_joins(M):
        if os.path.exists(os.path.join(folder, name + ".npz")) or not (
                wanted(name, "joined") or wanted("roads-" + road, "roads")):
            names += [name, "roads-" + road]
            continue
        base = road_component(folder, t, M, road, path)
        if base is None:
            continue
        src, dst, w = base.to_coo()
        n, src, dst = M.joined(base.node_count, src, dst, 1, first)
        w = np.concatenate([w, np.ones(len(src) - len(w))])
        g = t.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), w)
        # No exact value: the reference is 1 + the component's, which scipy gives.
        save(folder, name, g, group="joined", base="roads-" + road, hubs=1)
        names += [name, "roads-" + road]
    return names


def bench_graphs(folder, build, past_index):
    M = metrics_module(build)
    import _tarvik as t
    side = 100
    save(folder, f"bench-grid-{side}x{side}", M.grid_graph(side, side))
    for n in range(10000, 50001, 10000):
        for seed in M.RANDOM_SEEDS:
            g = t.make_random_graph(n, 2 * n, seed=seed)
            save(folder, f"bench-random-{n}-s{seed}", g)
            save(folder, f"bench-random-{n}-s{seed}-tail", M.with_tail(g, 300))
        for seed in M.HUB_SEEDS:
            save(folder, f"bench-hub-{n}-s{seed}", M.hub_and_weak_cut((n - 11) // 2, seed))
    for a, m, k in M.CLUSTERED_SIZES:
        for seed in M.CLUSTERED_SEEDS:
            g = M.clustered_blocks(a, m, k, seed)
            save(folder, f"bench-clustered-{g.node_count}-s{seed}", g)
    for label, generator, args, exact in M.FIEDLER_FAMILIES:
        name = "family-" + "".join(c if c.isalnum() else "-" for c in label)
        save(folder, name, M.family_graph(generator, args), None if exact is None else exact(*args))
    for name, path in M.ROAD_EXTRACTS:
        road_component(folder, t, M, name, path)
    if past_index:
        for n, arcs in ((100000, 1000000), (320000, 640000)):
            save(folder, f"bench-past-index-{n}-{arcs}", t.make_random_graph(n, arcs, seed=1))


def run(build, path, timeout, threads):
    """One build's run on one graph in a child, with OMP_NUM_THREADS set to `threads` (unset for 0: the
    library's default, every core): the cap of the library's parallel regions and of the threads its
    Fiedler methods race on (max_team_threads, as in every build compared)."""
    env = child_env(build, threads)
    t0 = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, path, HERE], capture_output=True, text=True, env=env,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        return dict(outcome=f"past {timeout:.0f} s", seconds=time.perf_counter() - t0)
    if out.returncode < 0:
        return dict(outcome=signal.Signals(-out.returncode).name, seconds=time.perf_counter() - t0)
    if out.returncode != 0:
        return dict(outcome=out.stderr.strip().splitlines()[-1], seconds=time.perf_counter() - t0)
    return dict(json.loads(out.stdout.splitlines()[-1]), outcome="value")


# The reference value of a graph, in a child: its exact lambda_2 where the generator knows it, 0.0 for a
# graph in pieces, the dense eigenvalue up to 64 nodes, else the Rayleigh quotient of scipy's eigsh vector
# on the pseudo-inverse, by conjugate gradients where a sparse LU would fill in densely (random graphs,
# hubs, preferential attachment), else by splu.
REFERENCE = '''
import json, sys
import numpy as np, scipy.sparse as sp, scipy.sparse.csgraph as cg, scipy.sparse.linalg as sla
sys.path[:0] = [sys.argv[2]]
import metrics as M
d = np.load(sys.argv[1])
n = int(d["n"])
if "exact" in d:
    print(json.dumps(float(d["exact"]))); sys.exit()
src, dst = d["src"], d["dst"]
if n < 2 or cg.connected_components(sp.coo_matrix((np.ones(len(src)), (src, dst)), shape=(n, n)),
                                     directed=True, connection="weak")[0] > 1:
    print(json.dumps(0.0)); sys.exit()
keep = src != dst
a = sp.coo_matrix((np.ones(keep.sum()), (src[keep], dst[keep])), shape=(n, n)).tocsr()
a = ((a + a.T) > 0).astype(np.float64)
lap = (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsc()
if n <= 64:
    print(json.dumps(float(np.linalg.eigvalsh(lap.toarray())[1]))); sys.exit()
if sys.argv[3] == "cg":
    print(json.dumps(float(M.scipy_fiedler_cg(lap)))); sys.exit()
grounded = lap.tolil(copy=True); grounded[0, 0] += 1.0
lu = sla.splu(grounded.tocsc(), permc_spec="MMD_AT_PLUS_A", options=dict(SymmetricMode=True))
op = sla.LinearOperator((n, n), matvec=lambda x: (lambda y: y - y.mean())(lu.solve(np.ravel(x) - np.mean(x))))
_, vectors = sla.eigsh(op, k=1, which="LA", ncv=min(n, 20), tol=1e-10)
x = vectors[:, 0] - vectors[:, 0].mean()
upper = sp.triu(lap, k=1).tocoo()
print(json.dumps(float(-(upper.data * (x[upper.row] - x[upper.col]) ** 2).sum() / (x @ x))))
'''
# Graphs whose LU fills in densely: their reference goes by conjugate gradients.
# (Communities and geometric graphs in 3-D fill in too; in 2-D their LU would do, but one method serves.
# So do small worlds: at p = 0.02 their LU is quick, at p = 0.2 it takes a minute.)
BY_CG = ("bench-random", "bench-hub", "bench-clustered", "bench-past-index", "family-hub", "family-preferential",
         "family-random", "family-3-regular", "family-communities", "family-geometric", "family-small-world", "family-power-law",
         # the tests' large random graphs, and their hubs with random halves
         "ac_above_50000_nodes_by_a_la", "ac_under_an_address_space_li", "ac_of_a_hub_and_weak_cut_by_",
         "ac_prices_the_factor_at_ever")

_references = {}
_references_lock = threading.Lock()


def reference(path):
    """The graph's reference value, computed once however many graphs ask for it (a joined graph asks for
    its base's): an exact value first, then h + the base's for a graph joined to h hubs, then scipy's."""
    with _references_lock:
        entry = _references.setdefault(path, dict(lock=threading.Lock()))
    with entry["lock"]:
        if "value" not in entry:
            entry["value"] = _reference(path)
    return entry["value"]


def _reference(path):
    with np.load(path) as d:
        if "exact" not in d and "base" in d:
            base = reference(os.path.join(os.path.dirname(path), str(d["base"]) + ".npz"))
            hubs, n = int(d["hubs"]), int(d["n"]) - int(d["hubs"])
            # The join raises the base's nonzero eigenvalues by the hub count and adds n (and n + hubs).
            return None if base is None else min(hubs + base, n + (1 if hubs == 1 else 0))
    name = os.path.basename(path)
    method = "cg" if name.startswith(BY_CG) else "lu"
    out = subprocess.run([sys.executable, "-c", REFERENCE, path, HERE, method], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=HERE, OPENBLAS_NUM_THREADS="1"))
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.splitlines()[-1])


def error_of(r, exact):
    """The relative error of a run's value (absolute where the reference is 0); None without either."""
    if r["outcome"] != "value" or exact is None:
        return None
    value = float(r["value"])
    return abs(value - exact) / abs(exact) if exact else abs(value)


def right(r, exact):
    """A run whose time counts as an old time: a value within 1e-9 of the reference. Without a reference
    every value counts."""
    error = error_of(r, exact)
    return r["outcome"] == "value" and (error is None or error <= 1e-9)


def mib(kib):
    return kib / 1024


def describe(r, exact):
    """A run's cell: wall and processor seconds ('!' after a wrong value), the process's peak MiB and how
    much the call raised it; a failure's outcome."""
    if r["outcome"] != "value":
        return f"{r['outcome']:>28}"
    mark = " " if right(r, exact) else "!"
    peak, growth = mib(r["peak_kib"]), mib(r["peak_kib"] - r["peak_before_kib"])
    return f"{r['seconds']:7.2f}{mark} {r['cpu']:7.2f} {peak:5.0f}+{growth:<5.0f}"


def fastest_right(olds, exact):
    """The right old run of the least wall time, or None."""
    times = [o for o in olds if right(o, exact)]
    return min(times, key=lambda o: o["seconds"]) if times else None


def compare(olds, new, exact, base=None, hubs=0, memory=-1, group="", nodes=0):
    """The new build's value against the reference; its wall time against the fastest right old run's (or,
    for a joined graph, against the new build's time on its base: `base` is that run), its processor time
    against that old run's, its peak memory against the right run of old build `memory`; and the methods
    it took where they differ from the newest old build's. Old values off the reference are named."""
    notes = [f"old {i + 1} gave {o['value']} (off {error_of(o, exact):.1e})" for i, o in enumerate(olds)
             if o["outcome"] == "value" and not right(o, exact)]
    # A node joined to a graph of millions: lambda_2 within 1e-9, or RuntimeError, within 10 s + 3 times
    # the new build's time on the base.
    millions = group == "joined millions"
    if new["outcome"] != "value":
        if millions and "no method converged" in new["outcome"] and base is not None and base["outcome"] == "value":
            limit = 10.0 + 3.0 * base["seconds"]
            return "; ".join(["gave up (RuntimeError) " + ("in time" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")] + notes)
        return "; ".join(["new " + new["outcome"]] + notes)
    value = float(new["value"])
    if exact is None:
        notes.insert(0, "no reference")
    else:
        error = error_of(new, exact)
        notes.insert(0, ("value ok" if error <= 1e-9 else "VALUE OFF") + f" {error:.1e}")
        if hubs and exact != hubs and error <= 1e-9:
            notes.append(f"above the hubs off by {abs((value - hubs) / (exact - hubs) - 1):.1e}")
    fastest = fastest_right(olds, exact)
    if base is not None:
        if base["outcome"] == "value":
            limit = (10.0 if millions else 2.0) + 3.0 * base["seconds"]
            notes.append("time ok" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")
            notes[-1] += f" ({10 if millions else 2} s + 3 x {base['seconds']:.2f} s on the base)"
        else:
            notes.append("no base time")
    elif fastest is not None:
        limit = 1.3 * fastest["seconds"] + 0.5
        notes.append("time ok" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")
    else:
        notes.append("no old value")
    if fastest is not None:
        limit = 1.5 * fastest["cpu"] + 0.5
        notes.append("cpu ok" if new["cpu"] <= limit else f"CPU {new['cpu']:.2f} s (limit {limit:.2f} s)")
    if right(olds[memory], exact):
        limit = 1.3 * olds[memory]["peak_kib"]
        # A Lanczos run that led and then ran beside another method holds its basis, 20 vectors of
        # the node count, beside that method's memory: the rule allows it.
        beside = new.get("first") == "lanczos" and (new.get("lead_passed") or new.get("method") != "lanczos")
        if beside:
            limit += LANCZOS_BASIS_VECTORS * 8 * nodes / 1024
        notes.append(("memory ok" if new["peak_kib"] <= limit
                      else f"MEMORY {mib(new['peak_kib']):.0f} MiB (limit {mib(limit):.0f} MiB)")
                     + (" (with the Lanczos basis)" if beside else ""))
    else:
        notes.append("no memory reference")
    old = olds[-1]
    methods = [k for k in METHOD_KEYS if old.get(k) != new.get(k)]
    if methods:
        notes.append("methods " + ", ".join(f"{k} {old.get(k)} -> {new.get(k)}" for k in methods))
    return "; ".join(notes)


def over(verdict, rule):
    """Whether a verdict reports the run past a rule (SLOWER, CPU or MEMORY)."""
    return any(part.startswith(rule) for part in verdict.split("; "))


def group_of(name, fields):
    if "group" in fields:
        return str(fields["group"])
    for prefix in ("bench-", "family-", "roads-"):
        if name.startswith(prefix):
            return prefix + name[len(prefix):].split("-")[0] if prefix != "roads-" else "roads"
    return "tests"


def span(values, form):
    return "-" if not values else form.format(min(values)) + " .. " + form.format(max(values))


def thread_label(threads):
    return str(threads) if threads else "all"


def table(rows, builds, memory):
    """Per family group, thread count and build: the range of its wall times, wrong values, failures, and
    its largest peak (with the largest growth of a call); for the new build also its wall time over the
    fastest right old run's, its processor time over that run's, its peak over the memory reference's,
    its worst error and the graphs past each rule."""
    print()
    print(f"peak: the largest of the process's peak MiB (+ the most a call raised it); * the memory reference; "
          f"over: the graphs past the wall, processor time and memory rules")
    print(f"{'family group':<18} {'thr':>3} {'graphs':>6}  {'build':<6} {'times (s)':<16} {'wrong':>5} {'failed':>6} "
          f"{'peak MiB':>13}  {'new / fastest':<13} {'cpu new / old':<13} {'peak new / ref':<14} "
          f"{'worst error':>11} {'over':>8}")
    keys = sorted({(r["group"], r["threads"]) for r in rows}, key=lambda k: (k[0], k[1] == 0, k[1]))
    for group, threads in keys:
        mine = [r for r in rows if r["group"] == group and r["threads"] == threads]
        for b in range(builds):
            runs = [(r["results"][b], r["exact"]) for r in mine]
            values = [x for x, _ in runs if x["outcome"] == "value"]
            times = [x["seconds"] for x in values]
            wrong = sum(not right(x, e) for x, e in runs if x["outcome"] == "value")
            failed = len(runs) - len(values)
            peak = "-" if not values else (f"{mib(max(x['peak_kib'] for x in values)):.0f} "
                                           f"(+{mib(max(x['peak_kib'] - x['peak_before_kib'] for x in values)):.0f})")
            head = f"{group:<18} {thread_label(threads):>3} {len(mine):>6}" if b == 0 else " " * 29
            label = "new" if b == builds - 1 else f"old {b + 1}" + ("*" if b == memory else "")
            line = f"{head}  {label:<6} {span(times, '{:.2f}'):<16} {wrong:>5} {failed:>6} {peak:>13}"
            if b == builds - 1:
                ratios, cpus, peaks = [], [], []
                for r in mine:
                    new, olds = r["results"][-1], r["results"][:-1]
                    if new["outcome"] != "value":
                        continue
                    fastest = fastest_right(olds, r["exact"])
                    if fastest is not None:
                        ratios.append(new["seconds"] / fastest["seconds"])
                        cpus.append(new["cpu"] / max(fastest["cpu"], 1e-9))
                    if right(olds[memory], r["exact"]):
                        peaks.append(new["peak_kib"] / olds[memory]["peak_kib"])
                errors = [e for e in (error_of(r["results"][-1], r["exact"]) for r in mine) if e is not None]
                worst = f"{max(errors):.1e}" if errors else "-"
                counts = "/".join(str(sum(over(r["verdict"], rule) for r in mine))
                                  for rule in ("SLOWER", "CPU", "MEMORY"))
                line += (f"  {span(ratios, '{:.2f}'):<13} {span(cpus, '{:.2f}'):<13} {span(peaks, '{:.2f}'):<14} "
                         f"{worst:>11} {counts:>8}")
            print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="the old builds, then the new one")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--past-index", action="store_true")
    ap.add_argument("--only", default="", help="only graphs whose name holds this (and the bases of joined ones)")
    ap.add_argument("--groups", default="",
                    help="comma-separated family groups: only their graphs (and the bases of joined ones)")
    ap.add_argument("--threads", default="1,2,0",
                    help="comma-separated thread counts each graph runs at (0: the default, every core)")
    ap.add_argument("--memory-reference", help="the old build whose peak memory the new build's is held to "
                                               "(default: the last old build)")
    ap.add_argument("--small-calls", type=int, default=0, metavar="CALLS",
                    help="only the median of this many calls on small graphs, quiet and with every core busy")
    ap.add_argument("--rounds", type=int, default=3, help="with --small-calls: children per build, the least kept")
    ap.add_argument("--jobs", type=int, default=1, help="graphs compared at once (times then share the cores)")
    ap.add_argument("--graphs", help="a folder to keep the graphs in; graphs already there are not made again")
    ap.add_argument("--families-only", action="store_true",
                    help="only the graphs of FIEDLER_SHAPES, the joined road components and their bases")
    args = ap.parse_args()
    if len(args.builds) < 2:
        ap.error("give at least one old build and the new one")
    builds = [os.path.abspath(b) for b in args.builds]
    new = builds[-1]
    memory = len(builds) - 2
    if args.memory_reference:
        reference_build = os.path.abspath(args.memory_reference)
        if reference_build not in builds[:-1]:
            ap.error("--memory-reference must be one of the old builds")
        memory = builds.index(reference_build)
    thread_counts = [int(x) for x in args.threads.split(",") if x.strip()]
    if not thread_counts or min(thread_counts) < 0:
        ap.error("--threads takes counts of 1 or more, and 0 for the default")
    if args.small_calls:
        small_calls(builds, thread_counts, args.small_calls, args.rounds)
        return
    groups = {g.strip() for g in args.groups.split(",") if g.strip()}
    M = metrics_module(new)
    # The tests' and the bench graphs are collected unless only groups of FIEDLER_SHAPES are asked for.
    shape_groups = {s["group"] for s in M.FIEDLER_SHAPES} | {"joined", "roads"}
    only_shapes = args.families_only or (groups and groups <= shape_groups)

    def wanted(name, group):
        return args.only in name and (not groups or group in groups)

    folder = args.graphs or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    if not only_shapes and not any(f.endswith(".npz") for f in os.listdir(folder)):
        collect_test_graphs(folder, new)
        bench_graphs(folder, new, args.past_index)
    shapes = set(shape_graphs(folder, new, wanted))
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".npz") and args.only in f
                   and (not args.families_only or f[:-4] in shapes))
    fields = {}
    for name in names:
        with np.load(os.path.join(folder, name + ".npz")) as d:
            fields[name] = {k: d[k] for k in ("group", "base", "hubs") if k in d}
    if groups:
        names = [n for n in names if group_of(n, fields[n]) in groups]
        missing = groups - {group_of(n, fields[n]) for n in names}
        if missing:
            print("no graphs in " + ", ".join(sorted(missing)))
    # A joined graph's time rule needs the new build's time on its base: bases run first.
    bases = {str(fields[n]["base"]) for n in names if "base" in fields[n]}
    for base in sorted(bases - set(names)):
        with np.load(os.path.join(folder, base + ".npz")) as d:
            fields[base] = {k: d[k] for k in ("group", "base", "hubs") if k in d}
    joined = [n for n in names if "base" in fields[n]]
    names = sorted(set(names) - set(joined) | bases) + joined
    print(f"{len(names)} graphs at {', '.join(thread_label(c) for c in thread_counts)} threads", flush=True)
    print("each build: wall s ('!' after a wrong value), processor s, peak MiB of the process + the call's growth")
    heads = " ".join(f"{'old ' + str(i + 1) + ('*' if i == memory else ''):>28}" for i in range(len(builds) - 1))
    print(f"{'graph':<44} {'thr':>3} {heads} {'new':>28}  comparison")
    counts = {}
    rows = []
    done = {}

    def each(name):
        path = os.path.join(folder, name + ".npz")
        return {c: [run(b, path, args.timeout, c) for b in builds] for c in thread_counts}, reference(path)

    with ThreadPoolExecutor(args.jobs) as pool:
        for name, (by_threads, exact) in zip(names, pool.map(each, names)):
            done[name] = by_threads
            nodes = int(np.load(os.path.join(folder, name + ".npz"))["n"])
            for threads, results in by_threads.items():
                base = done[str(fields[name]["base"])][threads][-1] if "base" in fields[name] else None
                verdict = compare(results[:-1], results[-1], exact, base, int(fields[name].get("hubs", 0)), memory,
                                  group_of(name, fields[name]), nodes)
                # The child's own count of the threads it may use, where it is not the one asked for.
                verdict += "".join(f"; old {i + 1} on {r['threads']} threads" if i < len(builds) - 1 else
                                   f"; new on {r['threads']} threads" for i, r in enumerate(results)
                                   if threads and r["outcome"] == "value" and r["threads"] != threads)
                for part in verdict.split("; "):
                    words = part.split(" ")
                    two = part.startswith(("value", "VALUE", "time", "cpu", "memory", "no "))
                    key = " ".join(words[:2]) if two else words[0]
                    key = "methods differ" if part.startswith("methods") else key
                    key = "old wrong value" if part.startswith("old ") else key
                    if not part.startswith("above"):
                        counts[key] = counts.get(key, 0) + 1
                cells = " ".join(describe(r, exact) for r in results)
                print(f"{name:<44} {thread_label(threads):>3} {cells}  {verdict}  ({nodes} nodes)", flush=True)
                rows.append(dict(group=group_of(name, fields[name]), threads=threads, results=results, exact=exact,
                                 verdict=verdict))
    print("summary: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))
    table(rows, len(builds), memory)


if __name__ == "__main__":
    main()
