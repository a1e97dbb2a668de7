"""Two builds compute algebraic_connectivity on the same graphs, each graph in a child of its own, and
their values, methods and times are compared.

The graphs: every graph the tests hand to algebraic_connectivity or to the hook's Fiedler entry points
(collected by running those tests once with the calls wrapped), and the graphs of bench/metrics.py: the
road grid of its default run, make_random_graph(n, 2n) for n = 10,000 .. 50,000 and seeds 1-5 and 42
with and without a 300-node tail, the hub-and-weak-cut and clustered families, the families of
FIEDLER_FAMILIES (barbells, lollipops, rings of cliques, a hub with two blocks, preferential attachment,
random recursive graphs), the largest component of each road extract of the shared data (where it is
present), the two random graphs whose factors are past what a 32-bit index holds (with
--past-index), and the graphs of FIEDLER_SHAPES: random communities joined by a few arcs, 3-D grids and
tori, random geometric graphs in the unit square and cube (their largest components), hypercubes,
complete and complete bipartite graphs, and joined graphs: fans, wheels and a two-hub fan (with the
paths and cycles they are built on), and each road component joined to one new node (first for
andorra, helsinki and porto, last for the others). --families-only makes and compares only these, with
the road components they are built on. Graphs already in --graphs are not made again; those of
FIEDLER_SHAPES missing there are added.

For each graph it prints every build's time, and where the methods the new build tried differ from
the last old build's. A child that dies by a signal or runs past --timeout
is reported as such.

Each value is checked against a reference (the exact value where the generator knows it; for a road
component joined to a node, 1 + the component's reference; else the dense eigenvalue or the Rayleigh
quotient of scipy's eigsh vector) to a relative 1e-9 (an absolute 1e-9 where the reference is 0). An old
build's value off by more is shown as wrong ("!" after its time), and like a child that died or ran past
--timeout it gives no old time: each new time is checked against 1.3 times the fastest right old time
plus 0.5 s. A joined graph's new time is checked instead against 2 s plus 3 times the new build's time on
its graph without the joined nodes (its `base`, run too whenever the joined graph is). Near 1 the
relative 1e-9 cannot tell a fan of 100,000 nodes (lambda_2 = 1 + 9.9e-10) from 1, so for joined graphs
with a value within it the error of the value above the hubs is shown as well (it decides nothing).

The last lines are a table by family group: per build, the range of its times and the counts of wrong
values and of failures (death, timeout); for the new build also the range of its time over the fastest
right old time, its worst error, and how many graphs are past their time rule.

    .venv/bin/python bench/fiedler_side_by_side.py OLD_BUILD [OLD_BUILD ...] NEW_BUILD [--timeout S]
                                                   [--past-index] [--only PATTERN] [--jobs N] [--graphs DIR]
                                                   [--families-only]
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


def shape_graphs(folder, build):
    """Saves the graphs of FIEDLER_SHAPES and the joined road components that are not in `folder` yet;
    returns the names of all of them and of the road components they are built on."""
    sys.path[:0] = [build, HERE]
    import _tarvik as t
    import metrics as M
    names = []
    for shape in M.FIEDLER_SHAPES:
        name = file_name(shape["label"])
        names.append(name)
        if os.path.exists(os.path.join(folder, name + ".npz")):
            continue
        fields = dict(group=shape["group"])
        if shape["base"] is not None:
            fields.update(base=file_name(shape["base"]), hubs=shape["hubs"])
        save(folder, name, M.shape_graph(shape), shape["exact"], **fields)
    for road, path, name, first in road_joins(M):
        if os.path.exists(os.path.join(folder, name + ".npz")):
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
        road_component(folder, t, M, name, path)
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
# (Communities and geometric graphs in 3-D fill in too; in 2-D their LU would do, but one method serves.)
BY_CG = ("bench-random", "bench-hub", "bench-clustered", "bench-past-index", "family-hub", "family-preferential",
         "family-random", "family-communities", "family-geometric",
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


def describe(r, exact):
    if r["outcome"] != "value":
        return f"{r['outcome']:>10}"
    return f"{r['seconds']:8.2f} s" if right(r, exact) else f"{r['seconds']:7.2f} s!"


def compare(olds, new, exact, base=None, hubs=0):
    """The new build's value against the reference, its time against the fastest right old time (or, for a
    joined graph, against the new build's time on its base: `base` is that run), and the methods it took
    where they differ from the newest old build's. Old values off the reference are named."""
    notes = [f"old {i + 1} gave {o['value']} (off {error_of(o, exact):.1e})" for i, o in enumerate(olds)
             if o["outcome"] == "value" and not right(o, exact)]
    if new["outcome"] != "value":
        return "; ".join(["new " + new["outcome"]] + notes)
    value = float(new["value"])
    if exact is None:
        notes.insert(0, "no reference")
    else:
        error = error_of(new, exact)
        notes.insert(0, ("value ok" if error <= 1e-9 else "VALUE OFF") + f" {error:.1e}")
        if hubs and exact != hubs and error <= 1e-9:
            notes.append(f"above the hubs off by {abs((value - hubs) / (exact - hubs) - 1):.1e}")
    times = [o["seconds"] for o in olds if right(o, exact)]
    if base is not None:
        if base["outcome"] == "value":
            limit = 2.0 + 3.0 * base["seconds"]
            notes.append("time ok" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")
            notes[-1] += f" (2 s + 3 x {base['seconds']:.2f} s on the base)"
        else:
            notes.append("no base time")
    elif times:
        limit = 1.3 * min(times) + 0.5
        notes.append("time ok" if new["seconds"] <= limit else f"SLOWER (limit {limit:.2f} s)")
    else:
        notes.append("no old value")
    old = olds[-1]
    methods = [k for k in METHOD_KEYS if old.get(k) != new.get(k)]
    if methods:
        notes.append("methods " + ", ".join(f"{k} {old.get(k)} -> {new.get(k)}" for k in methods))
    return "; ".join(notes)


def group_of(name, fields):
    if "group" in fields:
        return str(fields["group"])
    for prefix in ("bench-", "family-", "roads-"):
        if name.startswith(prefix):
            return prefix + name[len(prefix):].split("-")[0] if prefix != "roads-" else "roads"
    return "tests"


def span(values, form):
    return "-" if not values else form.format(min(values)) + " .. " + form.format(max(values))


def table(rows, builds):
    """Per family group and build: the range of its times, wrong values and failures; for the new build
    also its time over the fastest right old time, its worst error and the graphs past their time rule."""
    print()
    print(f"{'family group':<18} {'graphs':>6}  {'build':<6} {'times (s)':<18} {'wrong':>5} {'failed':>6}  "
          f"{'new / fastest old':<18} {'worst error':>11} {'over rule':>9}")
    for group in sorted({r["group"] for r in rows}):
        mine = [r for r in rows if r["group"] == group]
        for b in range(builds):
            runs = [(r["results"][b], r["exact"]) for r in mine]
            times = [x["seconds"] for x, _ in runs if x["outcome"] == "value"]
            wrong = sum(x["outcome"] == "value" and not right(x, e) for x, e in runs)
            failed = sum(x["outcome"] != "value" for x, _ in runs)
            head = f"{group:<18} {len(mine):>6}" if b == 0 else " " * 25
            label = "new" if b == builds - 1 else f"old {b + 1}"
            line = f"{head}  {label:<6} {span(times, '{:.2f}'):<18} {wrong:>5} {failed:>6}"
            if b == builds - 1:
                ratios = []
                for r in mine:
                    new, olds = r["results"][-1], r["results"][:-1]
                    old = [o["seconds"] for o in olds if right(o, r["exact"])]
                    if new["outcome"] == "value" and old:
                        ratios.append(new["seconds"] / min(old))
                errors = [e for e in (error_of(r["results"][-1], r["exact"]) for r in mine) if e is not None]
                worst = f"{max(errors):.1e}" if errors else "-"
                over = sum("SLOWER" in r["verdict"] for r in mine)
                line += f"  {span(ratios, '{:.2f}'):<18} {worst:>11} {over:>9}"
            print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="the old builds, then the new one")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--past-index", action="store_true")
    ap.add_argument("--only", default="", help="only graphs whose name holds this (and the bases of joined ones)")
    ap.add_argument("--jobs", type=int, default=1, help="graphs compared at once (times then share the cores)")
    ap.add_argument("--graphs", help="a folder to keep the graphs in; graphs already there are not made again")
    ap.add_argument("--families-only", action="store_true",
                    help="only the graphs of FIEDLER_SHAPES, the joined road components and their bases")
    args = ap.parse_args()
    if len(args.builds) < 2:
        ap.error("give at least one old build and the new one")
    builds = [os.path.abspath(b) for b in args.builds]
    new = builds[-1]

    folder = args.graphs or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    if not args.families_only and not any(f.endswith(".npz") for f in os.listdir(folder)):
        collect_test_graphs(folder, new)
        bench_graphs(folder, new, args.past_index)
    shapes = set(shape_graphs(folder, new))
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".npz") and args.only in f
                   and (not args.families_only or f[:-4] in shapes))
    fields = {}
    for name in names:
        with np.load(os.path.join(folder, name + ".npz")) as d:
            fields[name] = {k: d[k] for k in ("group", "base", "hubs") if k in d}
    # A joined graph's time rule needs the new build's time on its base: bases run first.
    bases = {str(f["base"]) for f in fields.values() if "base" in f}
    for base in sorted(bases - set(names)):
        with np.load(os.path.join(folder, base + ".npz")) as d:
            fields[base] = {k: d[k] for k in ("group", "base", "hubs") if k in d}
    joined = [n for n in names if "base" in fields[n]]
    names = sorted(set(names) - set(joined) | bases) + joined
    print(f"{len(names)} graphs", flush=True)
    heads = " ".join(f"{'old ' + str(i + 1):>10}" for i in range(len(builds) - 1))
    print(f"{'graph':<44} {heads} {'new':>10}  comparison")
    counts = {}
    rows = []
    done = {}

    def each(name):
        path = os.path.join(folder, name + ".npz")
        return [run(b, path, args.timeout) for b in builds], reference(path)

    with ThreadPoolExecutor(args.jobs) as pool:
        for name, (results, exact) in zip(names, pool.map(each, names)):
            done[name] = results
            base = done[str(fields[name]["base"])][-1] if "base" in fields[name] else None
            verdict = compare(results[:-1], results[-1], exact, base, int(fields[name].get("hubs", 0)))
            for part in verdict.split("; "):
                key = part.split(" ")[0] + (" " + part.split(" ")[1] if part.startswith(("value", "VALUE", "time", "no ")) else "")
                key = "methods differ" if part.startswith("methods") else key
                key = "old wrong value" if part.startswith("old ") else key
                if not part.startswith("above"):
                    counts[key] = counts.get(key, 0) + 1
            nodes = int(np.load(os.path.join(folder, name + ".npz"))["n"])
            times = " ".join(describe(r, exact) for r in results)
            print(f"{name:<44} {times}  {verdict}  ({nodes} nodes)", flush=True)
            rows.append(dict(group=group_of(name, fields[name]), results=results, exact=exact, verdict=verdict))
    print("summary: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))
    table(rows, len(builds))


if __name__ == "__main__":
    main()
