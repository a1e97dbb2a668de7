"""algebraic_connectivity under memory caps: each graph in a fresh child at each cap, the address-space cap
(RLIMIT_AS, `ulimit -v`) set that many MiB above the child's size once the graph is loaded, or the data cap
(RLIMIT_DATA, `ulimit -d`) that many MiB above its private writable memory. For each graph, limit and cap it
prints the outcome (the value, MemoryError with its message, another error, or the signal that ended the
child), the call's wall time, and the child's resident memory before and after the call, for each build.

The graphs: a 300 x 300 grid, the largest component of Porto's roads (shared data; skipped where absent) and a
path of 1,000,000 nodes. Each build's uncapped call is timed first, in several children of its own
(--uncapped, 5 by default), for their median, and again in a child just before each capped call: the same
call on the grid took from 0.6 to 1.1 s from one process to the next on an 8-core virtual machine, in
spells of slower memory that slow the whole call. The rules, checked for the last build (the new one):
- a value is within 1e-9 of the reference (the exact value of the grid and the path; for Porto the
  Rayleigh quotient of scipy's eigsh vector, by a sparse LU);
- the value or MemoryError comes within 10 times the uncapped call's time + 2 s, the uncapped call timed
  just before it ("SLOW"; a child past 20 times the median + 30 s is stopped: "past"); calls past 10 times
  the median + 2 s are counted apart;
- a cap above one that gave the value gives the value too ("NOT MONOTONE");
- resident memory after a MemoryError is at most 64 MiB above what it was before the call ("RSS");
- the child never dies ("DIED").

    .venv/bin/python bench/fiedler_caps.py [OLD_BUILD ...] NEW_BUILD [--caps 16,32,...] [--limits as,data]
                                           [--only grid,porto,path] [--threads N] [--jobs N] [--uncapped N]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from common import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
CAPS = (16, 32, 48, 64, 96, 128, 192, 256, 384, 448, 512, 576, 640)
MIB = 1 << 20

# In a child with one build on the path: the graph loaded, the cap set above what the process holds, the
# call made; its outcome, time and resident memory before and after, as JSON on the last line.
CHILD = '''
import json, resource, sys, time
import numpy as np
import _tarvik as t

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
    return 0

d = np.load(sys.argv[1])
g = t.Graph.from_coo(int(d["n"]), d["src"].astype(np.uint32), d["dst"].astype(np.uint32), np.ones(len(d["src"])))
limit, cap = sys.argv[2], int(sys.argv[3])
if cap >= 0:
    which, held = (resource.RLIMIT_AS, status("VmSize")) if limit == "as" else (resource.RLIMIT_DATA, status("VmData"))
    resource.setrlimit(which, (held + (cap << 20), resource.RLIM_INFINITY))
before = status("VmRSS")
t0 = time.perf_counter()
try:
    out = dict(outcome="value", value=repr(t.algebraic_connectivity(g)))
except MemoryError as e:
    out = dict(outcome="MemoryError", message=str(e))
except Exception as e:
    out = dict(outcome=type(e).__name__, message=str(e))
out.update(seconds=time.perf_counter() - t0, rss_before=before, rss_after=status("VmRSS"))
print(json.dumps(out))
'''


def make_graphs(folder, only):
    """(name, path of its saved arrays, exact value or None), for the graphs `only` names."""
    sys.path[:0] = [HERE]
    graphs = []
    if "grid" in only:
        side = 300
        idx = np.arange(side * side).reshape(side, side)
        src = np.concatenate([idx[:-1].ravel(), idx[:, :-1].ravel()])
        dst = np.concatenate([idx[1:].ravel(), idx[:, 1:].ravel()])
        path = os.path.join(folder, "grid.npz")
        np.savez(path, n=side * side, src=src, dst=dst)
        graphs.append(("grid 300x300", path, 4 * np.sin(np.pi / (2 * side)) ** 2))
    if "porto" in only:
        from common import data_path
        pbf = data_path("osm", "porto-2015.osm.pbf")
        if not os.path.exists(pbf):
            print(f"skipped porto: missing {pbf}")
        else:
            import _tarvik as t
            import metrics as M
            g = M.largest_component(t.load_osm_graph(pbf, t.SpeedProfile.car()))
            src, dst, _ = g.to_coo()
            path = os.path.join(folder, "porto.npz")
            np.savez(path, n=g.node_count, src=src, dst=dst)
            graphs.append(("porto largest component", path, None))
    if "path" in only:
        m = 1000000
        path = os.path.join(folder, "path.npz")
        np.savez(path, n=m, src=np.arange(m - 1), dst=np.arange(1, m))
        graphs.append(("path 1000000", path, 4 * np.sin(np.pi / (2 * m)) ** 2))
    return graphs


def scipy_reference(path):
    """lambda_2 of a saved graph as the side-by-side takes it: the Rayleigh quotient of scipy's eigsh vector
    on the pseudo-inverse, by a sparse LU of the grounded Laplacian."""
    from fiedler_side_by_side import REFERENCE
    out = subprocess.run([sys.executable, "-c", REFERENCE, path, HERE, "lu"], capture_output=True, text=True,
                         env=child_env(HERE, 1), check=True)
    return json.loads(out.stdout.splitlines()[-1])


def run(build, path, limit, cap, threads, timeout):
    env = child_env(build, threads)
    t0 = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, path, limit, str(cap)], capture_output=True, text=True,
                             env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return dict(outcome="past", seconds=time.perf_counter() - t0)
    if out.returncode < 0:
        return dict(outcome=signal.Signals(-out.returncode).name, seconds=time.perf_counter() - t0)
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or not lines:
        return dict(outcome="DIED", seconds=time.perf_counter() - t0, message=(out.stderr.strip().splitlines() or [""])[-1])
    return json.loads(lines[-1])


def cell(r):
    if r["outcome"] == "value":
        head = f"{float(r['value']):.12g}"
    else:
        head = r["outcome"]
    rss = (f" rss {r['rss_before'] / MIB:.0f}->{r['rss_after'] / MIB:.0f}" if "rss_after" in r else "")
    return f"{head} {r['seconds']:.2f} s (uncapped {r['beside']:.2f}){rss}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="builds to compare; the last is held to the rules")
    ap.add_argument("--caps", default=",".join(map(str, CAPS)), help="MiB above what the process holds")
    ap.add_argument("--limits", default="as,data")
    ap.add_argument("--only", default="grid,porto,path")
    ap.add_argument("--threads", type=int, default=0, help="OMP_NUM_THREADS of the children (0: unset)")
    ap.add_argument("--jobs", type=int, default=1, help="children at once (times then share the cores)")
    ap.add_argument("--uncapped", type=int, default=5, help="uncapped children per build, whose median time counts")
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    caps = [int(c) for c in args.caps.split(",") if c.strip()]
    limits = [x for x in args.limits.split(",") if x.strip()]
    sys.path[:0] = [builds[-1]]
    folder = tempfile.mkdtemp()
    graphs = make_graphs(folder, args.only.split(","))
    over = {}
    rows = []
    past_median = 0
    for name, path, exact in graphs:
        # Interleaved, so that a slow spell of the machine does not fall on one build alone.
        timed = [[] for _ in builds]
        for _ in range(max(args.uncapped, 1)):
            for k, b in enumerate(builds):
                u = run(b, path, "as", -1, args.threads, None)
                if u["outcome"] != "value":
                    sys.exit(f"{name}: the uncapped call of {b} gave {u['outcome']} {u.get('message', '')}")
                timed[k].append(u)
        uncapped = [dict(runs[0], seconds=statistics.median(u["seconds"] for u in runs),
                         spread=(min(u["seconds"] for u in runs), max(u["seconds"] for u in runs))) for runs in timed]
        reference = exact if exact is not None else scipy_reference(path)
        new_uncapped = uncapped[-1]
        if abs(float(new_uncapped["value"]) - reference) > 1e-9 * reference:
            print(f"{name}: the new build's uncapped value {new_uncapped['value']} is off the reference {reference}")
        print(f"\n{name}: reference {reference:.15g}; uncapped " +
              "; ".join(f"build {i + 1} {u['seconds']:.2f} s ({u['spread'][0]:.2f}-{u['spread'][1]:.2f})"
                        for i, u in enumerate(uncapped)), flush=True)
        for limit in limits:
            jobs = [(b, cap) for cap in caps for b in range(len(builds))]

            def one(job):
                b, cap = job
                beside = run(builds[b], path, limit, -1, args.threads, None)
                allowed = 20.0 * uncapped[b]["seconds"] + 30.0
                r = run(builds[b], path, limit, cap, args.threads, allowed)
                if beside["outcome"] != "value":
                    print(f"{name}: the uncapped call before {limit} +{cap} of {builds[b]} gave {beside['outcome']}; "
                          "its capped call is held to the median", flush=True)
                r["beside"] = beside["seconds"] if beside["outcome"] == "value" else uncapped[b]["seconds"]
                return r

            with ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(one, jobs))
            by = {(b, cap): r for (b, cap), r in zip(jobs, results)}
            gave_value = False
            for cap in caps:
                notes = []
                new = by[(len(builds) - 1, cap)]
                bound = 10.0 * new["beside"] + 2.0
                if new["outcome"] == "value":
                    if abs(float(new["value"]) - reference) > 1e-9 * reference:
                        notes.append("VALUE OFF")
                    gave_value = True
                elif gave_value:
                    notes.append("NOT MONOTONE")
                if new["outcome"] not in ("value", "MemoryError", "past"):
                    notes.append("ERROR" if new["outcome"] == "RuntimeError" else "DIED")
                if new["seconds"] > bound:
                    notes.append(f"SLOW (bound {bound:.1f} s)")
                if new["seconds"] > 10.0 * new_uncapped["seconds"] + 2.0:
                    past_median += 1
                if new["outcome"] == "MemoryError" and new["rss_after"] - new["rss_before"] > 64 * MIB:
                    notes.append("RSS")
                for note in notes:
                    key = note.split(" (")[0]
                    over[key] = over.get(key, 0) + 1
                cells = " | ".join(cell(by[(b, cap)]) for b in range(len(builds)))
                line = f"{name:<24} {limit:<4} +{cap:<4} {cells}  {', '.join(notes) or 'ok'}"
                print(line, flush=True)
                if new["outcome"] == "MemoryError":
                    print(f"{'':<35} {new.get('message', '')}")
                rows.append(line)
    print("\nover the rules (new build): " + (", ".join(f"{v} {k}" for k, v in sorted(over.items())) or "none"))
    print(f"capped calls of the new build past 10 times its median uncapped time + 2 s: {past_median}")


if __name__ == "__main__":
    main()
