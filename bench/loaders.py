"""Network file loaders against plain-Python readers of the same files (the standard json module, and
the loader rules written out over parsed dicts), on generated models and on the stored real files.

    .venv/bin/python bench/loaders.py [--only power] [--repeat R] [--small]

Each case loads the same file with ours and with the Python reader, checks that both give the same
graph, prints the times, `ratio = peer_time / our_time` and the peak memory growth of each, measured
in a fresh child process per reader.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

import _tarvik as t

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from common import best_of, report  # noqa: E402
from power_oracle import gridsfm_expected, opfdata_expected, random_gridsfm, random_opfdata, seeded  # noqa: E402

DATA = os.path.join(HERE, "..", "..", "shared", "data")
if not os.path.isdir(DATA):
    DATA = "/work/shared/data"


def coo(g):
    s, d, w = g.to_coo()
    return s.tolist(), d.tolist(), w.tolist()


# --- readers, by name: ours and the Python peer -------------------------------------------------

def ours_gridsfm(path):
    g, cap = t.load_gridsfm_network(path)
    return (g.node_count,) + coo(g) + (cap,)


def peer_gridsfm(path):
    with open(path) as f:
        n, _, src, dst, w, cap = gridsfm_expected(json.load(f))
    return n, src, dst, w, cap


def ours_opfdata(path):
    g, cap = t.load_opfdata_graph(path)
    return (g.node_count,) + coo(g) + (cap,)


def peer_opfdata(path):
    with open(path) as f:
        return opfdata_expected(json.load(f))


READERS = {
    "gridsfm": (ours_gridsfm, peer_gridsfm),
    "opfdata": (ours_opfdata, peer_opfdata),
}


def agree(kind, a, b):
    n, src, dst, w, cap = a
    m, src2, dst2, w2, cap2 = b
    assert (n, src, dst, cap) == (m, src2, dst2, cap2), kind
    assert all(abs(x - y) <= 1e-12 * max(1.0, abs(y)) for x, y in zip(w, w2)), kind


# --- peak memory in a fresh process --------------------------------------------------------------

def high_water_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(kind, which, path):
    base = high_water_kib()
    READERS[kind][which == "peer"](path)
    print(json.dumps({"kib": high_water_kib() - base}))


def peak_mib(kind, which, path):
    out = subprocess.run([sys.executable, __file__, "--child", kind, which, path], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["kib"] / 1024.0


def run_case(label, kind, path, repeat):
    ours, peer = READERS[kind]
    t_ours, a = best_of(lambda: ours(path), repeat)
    t_peer, b = best_of(lambda: peer(path), repeat)
    agree(kind, a, b)
    mem_ours, mem_peer = peak_mib(kind, "ours", path), peak_mib(kind, "peer", path)
    size = os.path.getsize(path) / 1e6
    report(f"{label} ({size:.1f} MB, {len(a[1]):,} edges)", t_ours, "python", t_peer)
    print(f"{'':<40} peak +{mem_ours:7.1f} MiB ours   +{mem_peer:7.1f} MiB python")


def power_cases(tmp, small):
    buses, branches = (10_000, 20_000) if small else (100_000, 200_000)
    grid = os.path.join(tmp, "gridsfm.json")
    with open(grid, "w") as f:
        json.dump(random_gridsfm(seeded(1), buses=buses, branches=branches, quirks=False), f)
    opf = os.path.join(tmp, "opfdata.json")
    with open(opf, "w") as f:
        json.dump(random_opfdata(seeded(2), buses=buses, lines=branches, transformers=branches // 10,
                                 quirks=False), f)
    yield f"GridSFM generated {buses // 1000}k buses", "gridsfm", grid
    yield "OPFData generated", "opfdata", opf
    real = [("GridSFM SciGRID-DE", "gridsfm", ("power", "gridsfm", "scigrid-de_gridsfm.json")),
            ("OPFData pglib case2000_goc", "opfdata", ("power", "opfdata", "opfdata_pglib_case2000_goc.json"))]
    for label, kind, parts in real:
        p = os.path.join(DATA, *parts)
        if os.path.exists(p):
            yield label, kind, p


CASES = {"power": power_cases}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=sorted(CASES), action="append")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small", action="store_true", help="generated inputs a tenth of the size")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for area in args.only or sorted(CASES):
            for label, kind, path in CASES[area](tmp, args.small):
                run_case(label, kind, path, args.repeat)


if __name__ == "__main__":
    main()
