"""Two builds compute algebraic_connectivity on the same graphs, each graph in a child of its own, and
their values, methods and times are compared.

The graphs: every graph the tests hand to algebraic_connectivity or to the hook's Fiedler entry points
(collected by running those tests once with the calls wrapped), and the graphs of bench/metrics.py: the
road grid of its default run, make_random_graph(n, 2n) for n = 10,000 .. 50,000 and seeds 1-5 and 42
with and without a 300-node tail, the hub-and-weak-cut and clustered families, the families of
FIEDLER_FAMILIES (barbells, lollipops, rings of cliques, a hub with two blocks, preferential attachment,
random recursive graphs), the largest component of each road extract of the shared data (where it is
present), and the two random graphs whose factors are past what a 32-bit index holds (with
--past-index).

For each graph it prints every build's time, and where the methods the new build tried differ from
the last old build's. A child that dies by a signal or runs past --timeout
is reported as such.

Each new value is checked against a reference (the exact value where the generator knows it, else
the dense eigenvalue or the Rayleigh quotient of scipy's eigsh vector) to 1e-9, and each new time against
1.3 times the faster old build's plus 0.5 s.

    .venv/bin/python bench/fiedler_side_by_side.py OLD_BUILD [OLD_BUILD ...] NEW_BUILD [--timeout S]
                                                   [--past-index] [--only PATTERN] [--jobs N] [--graphs DIR]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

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

# Run in a child with one build on the path: the value and the methods tried on one graph.
CHILD = '''
import json, sys, time
import numpy as np
import _tarvik as t, _tarvik_testing as hook
d = np.load(sys.argv[1])
g = t.Graph.from_coo(int(d["n"]), d["src"], d["dst"], d["w"])
t0 = time.perf_counter()
trace = hook.fiedler_trace(g)
seconds = time.perf_counter() - t0
print(json.dumps(dict(trace, seconds=seconds, value=repr(trace["value"]))))
'''

METHOD_KEYS = ("factorisations", "runs", "lanczos_runs", "preconditioners")


def collect_test_graphs(folder, build):
    plugin_dir = tempfile.mkdtemp()
    with open(os.path.join(plugin_dir, "fiedler_collector.py"), "w") as f:
        f.write(COLLECTOR)
    env = dict(os.environ, FIEDLER_GRAPHS=folder,
               PYTHONPATH=os.pathsep.join([plugin_dir, build, os.path.join(ROOT, "tests")]))
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "fiedler_collector",
                    *TEST_FILES],
                   cwd=ROOT, env=env, check=False, stdout=subprocess.DEVNULL)


def save(folder, name, g, exact=None):
    src, dst, w = g.to_coo()
    extra = {} if exact is None else dict(exact=exact)
    np.savez(os.path.join(folder, name + ".npz"), n=g.node_count, src=src, dst=dst, w=w, **extra)


def bench_graphs(folder, build, past_index):
    sys.path[:0] = [build, HERE]
    import _tarvik as t
    import metrics as M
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
        if not os.path.exists(path):
            print(f"skipped {name}: missing {path}")
            continue
        try:
            g = t.load_osm_graph(path, t.SpeedProfile.car())
        except RuntimeError as e:  # an extract cut without its ways' nodes
            print(f"skipped {name}: {e}")
            continue
        save(folder, "roads-" + name, M.largest_component(g))
    if past_index:
        for n, arcs in ((100000, 1000000), (320000, 640000)):
            save(folder, f"bench-past-index-{n}-{arcs}", t.make_random_graph(n, arcs, seed=1))


def run(build, path, timeout):
    env = dict(os.environ, PYTHONPATH=build, OPENBLAS_NUM_THREADS="1")
    t0 = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, env=env,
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
BY_CG = ("bench-random", "bench-hub", "bench-clustered", "bench-past-index", "family-hub", "family-preferential",
         "family-random")


def reference(path):
    name = os.path.basename(path)
    method = "cg" if name.startswith(BY_CG) else "lu"
    out = subprocess.run([sys.executable, "-c", REFERENCE, path, HERE, method], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=HERE, OPENBLAS_NUM_THREADS="1"))
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.splitlines()[-1])


def describe(r):
    return f"{r['seconds']:8.2f} s" if r["outcome"] == "value" else f"{r['outcome']:>10}"


def compare(olds, new, exact):
    """The new build's value against the reference, its time against the faster old build, and the methods
    it took where they differ from the newest old build's."""
    if new["outcome"] != "value":
        return "new " + new["outcome"]
    value = float(new["value"])
    notes = []
    if exact is None:
        notes.append("no reference")
    else:
        error = abs(value - exact) / abs(exact) if exact else abs(value)
        notes.append(("value ok" if error <= 1e-9 else "VALUE OFF") + f" {error:.1e}")
    times = [o["seconds"] for o in olds if o["outcome"] == "value"]
    if times:
        limit = 1.3 * min(times) + 0.5
        notes.append("time ok" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")
    else:
        notes.append("no old value")
    old = olds[-1]
    methods = [k for k in METHOD_KEYS if old.get(k) != new.get(k)]
    if methods:
        notes.append("methods " + ", ".join(f"{k} {old.get(k)} -> {new.get(k)}" for k in methods))
    return "; ".join(notes)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="the old builds, then the new one")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--past-index", action="store_true")
    ap.add_argument("--only", default="", help="only graphs whose name holds this")
    ap.add_argument("--jobs", type=int, default=1, help="graphs compared at once (times then share the cores)")
    ap.add_argument("--graphs", help="a folder to keep the graphs in; graphs already there are not made again")
    args = ap.parse_args()
    if len(args.builds) < 2:
        ap.error("give at least one old build and the new one")
    builds = [os.path.abspath(b) for b in args.builds]
    new = builds[-1]

    folder = args.graphs or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    if not any(f.endswith(".npz") for f in os.listdir(folder)):
        collect_test_graphs(folder, new)
        bench_graphs(folder, new, args.past_index)
    names = sorted(f for f in os.listdir(folder) if f.endswith(".npz") and args.only in f)
    print(f"{len(names)} graphs", flush=True)
    heads = " ".join(f"{'old ' + str(i + 1):>10}" for i in range(len(builds) - 1))
    print(f"{'graph':<44} {heads} {'new':>10}  comparison")
    counts = {}

    def each(name):
        path = os.path.join(folder, name)
        return [run(b, path, args.timeout) for b in builds], reference(path)

    with ThreadPoolExecutor(args.jobs) as pool:
        for name, (results, exact) in zip(names, pool.map(each, names)):
            verdict = compare(results[:-1], results[-1], exact)
            for part in verdict.split("; "):
                key = part.split(" ")[0] + (" " + part.split(" ")[1] if part.startswith(("value", "VALUE", "time", "no ")) else "")
                key = "methods differ" if part.startswith("methods") else key
                counts[key] = counts.get(key, 0) + 1
            nodes = int(np.load(os.path.join(folder, name))["n"])
            times = " ".join(describe(r) for r in results)
            print(f"{name[:-4]:<44} {times}  {verdict}  ({nodes} nodes)", flush=True)
    print("summary: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
