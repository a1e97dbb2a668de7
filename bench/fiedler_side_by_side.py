"""Two builds compute algebraic_connectivity on the same graphs, each graph in a child of its own, and
their values, methods and times are compared.

The graphs: every graph the tests hand to algebraic_connectivity or to the hook's Fiedler entry points
(collected by running those tests once with the calls wrapped), and the graphs of bench/metrics.py: the
road grid of its default run, make_random_graph(n, 2n) for n = 10,000 .. 50,000 and seeds 1-5 and 42
with and without a 300-node tail, the hub-and-weak-cut and clustered families, the largest component of
the Andorra road graph (where the shared data is present), and the two random graphs whose factors are
past what a 32-bit index holds (with --past-index).

For each graph it prints both times, whether the values are bit-identical (else their relative
difference), and where the methods tried differ. A child that dies by a signal or runs past --timeout
is reported as such.

    .venv/bin/python bench/fiedler_side_by_side.py OLD_BUILD NEW_BUILD [--timeout S] [--past-index]
                                                   [--only PATTERN] [--jobs N]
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
                   cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)


def save(folder, name, g):
    src, dst, w = g.to_coo()
    np.savez(os.path.join(folder, name + ".npz"), n=g.node_count, src=src, dst=dst, w=w)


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
    if os.path.exists(M.ANDORRA):
        save(folder, "bench-andorra", M.largest_component(t.load_osm_graph(M.ANDORRA, t.SpeedProfile.car())))
    else:
        print(f"skipped Andorra: missing {M.ANDORRA}")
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


def describe(r):
    return f"{r['seconds']:8.2f} s" if r["outcome"] == "value" else f"{r['outcome']:>10}"


def compare(old, new):
    if old["outcome"] != "value" or new["outcome"] != "value":
        return "old " + old["outcome"] + ", new " + new["outcome"]
    a, b = float(old["value"]), float(new["value"])
    notes = ["identical" if old["value"] == new["value"] else f"differ, by {abs(a - b) / max(abs(a), 1e-300):.1e}"]
    methods = [k for k in METHOD_KEYS if old.get(k) != new.get(k)]
    if methods:
        notes.append("methods " + ", ".join(f"{k} {old.get(k)} -> {new.get(k)}" for k in methods))
    return "; ".join(notes)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--timeout", type=float, default=300.0)
    ap.add_argument("--past-index", action="store_true")
    ap.add_argument("--only", default="", help="only graphs whose name holds this")
    ap.add_argument("--jobs", type=int, default=1, help="graphs compared at once (times then share the cores)")
    args = ap.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)

    folder = tempfile.mkdtemp()
    collect_test_graphs(folder, new)
    bench_graphs(folder, new, args.past_index)
    names = sorted(f for f in os.listdir(folder) if f.endswith(".npz") and args.only in f)
    print(f"{len(names)} graphs", flush=True)
    print(f"{'graph':<40} {'old':>10} {'new':>10}  comparison")
    counts = {}

    def both(name):
        path = os.path.join(folder, name)
        return run(old, path, args.timeout), run(new, path, args.timeout)

    with ThreadPoolExecutor(args.jobs) as pool:
        for name, (r_old, r_new) in zip(names, pool.map(both, names)):
            verdict = compare(r_old, r_new)
            key = verdict.split(";")[0].split(",")[0] + ("; methods differ" if "methods" in verdict else "")
            counts[key] = counts.get(key, 0) + 1
            nodes = int(np.load(os.path.join(folder, name))["n"])
            print(f"{name[:-4]:<40} {describe(r_old)} {describe(r_new)}  {verdict}  ({nodes} nodes)", flush=True)
    print("summary: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
