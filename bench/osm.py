"""OpenStreetMap road loading: segments per second and peak memory per million segments, against the
raw decode floor (a bare libosmium pass with the node-location index that only counts the segments of
road ways, from the test module _tarvik_testing).

Default: the Porto 2015 extract from the shared data folder (527,806 edges, 294,223 segments), or a
generated street grid when it is absent. --full: a generated PBF of about one million segments.

    .venv/bin/python bench/osm.py [--full] [--file PATH] [--repeat R]

Timings run in this process (best of R); peak memory is measured in a fresh child process per
variant (peak resident size after the load minus the peak after import).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import _tarvik as t
from common import best_of, data_path, high_water_kib

try:
    import _tarvik_testing as hook
except ImportError:  # built by ./run-tests.sh only
    hook = None

PORTO = data_path("osm", "porto-2015.osm.pbf")


def grid_pbf(folder, side):
    """A side x side street grid written as OPL, converted to PBF: about 2 side^2 segments."""
    opl = os.path.join(folder, "grid.opl")
    classes = ["residential", "residential", "tertiary", "secondary", "service", "primary"]
    with open(opl, "w") as f:
        for i in range(side):
            for j in range(side):
                f.write(f"n{1 + i * side + j} v1 x{8.6 + j * 0.0009:.7f} y{41.1 + i * 0.0007:.7f}\n")
        wid = 1
        for i in range(side):  # rows and columns, cut into streets of 10 segments
            for j0 in range(0, side - 1, 10):
                js = range(j0, min(j0 + 11, side))
                row = ",".join(f"n{1 + i * side + j}" for j in js)
                col = ",".join(f"n{1 + j * side + i}" for j in js)
                cls = classes[(i + j0) % len(classes)]
                tags = f"highway={cls},name=Rua%20%{i},lanes=2" if wid % 3 else f"highway={cls},oneway=yes"
                f.write(f"w{wid} v1 N{row} T{tags}\n")
                f.write(f"w{wid + 1} v1 N{col} T{tags}\n")
                wid += 2
    pbf = os.path.join(folder, "grid.osm.pbf")
    hook.osm_convert(opl, pbf)
    return pbf



def child(mode, path):
    """Runs one load in this (fresh) process and prints its peak-memory growth."""
    base = high_water_kib()
    if mode == "floor":
        hook.osm_decode_floor(path, set(t.SpeedProfile.car()))
    elif mode == "graph":
        t.load_osm_graph(path, t.SpeedProfile.car())
    else:
        g, md = t.load_osm_graph_with_metadata(path)
    peak = high_water_kib()
    print(json.dumps({"kib": peak - base}))


def peak_mib(mode, path):
    out = subprocess.run([sys.executable, __file__, "--child", mode, path], check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["kib"] / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="generated PBF of about one million segments")
    ap.add_argument("--file", help="an OSM file to load instead")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    if hook is None:
        sys.exit("bench/osm.py needs the test module _tarvik_testing: run ./run-tests.sh once first")

    with tempfile.TemporaryDirectory() as tmp:
        if args.file:
            path = args.file
        elif args.full:
            path = grid_pbf(tmp, 710)
        elif os.path.exists(PORTO):
            path = PORTO
        else:
            path = grid_pbf(tmp, 380)
        speeds = t.SpeedProfile.car()
        classes = set(speeds)
        print(f"file: {path} ({os.path.getsize(path) / 1e6:.1f} MB)")

        t_floor, (ways, segments) = best_of(lambda: hook.osm_decode_floor(path, classes), args.repeat)
        t_graph, g = best_of(lambda: t.load_osm_graph(path, speeds), args.repeat)
        t_meta, (gm, md) = best_of(lambda: t.load_osm_graph_with_metadata(path, speeds), args.repeat)
        one, _ = t.load_osm_graph_with_metadata(path, speeds, False)
        # the floor counts every road segment; the loader keeps one edge per segment without reverses
        assert one.edge_count == segments, (one.edge_count, segments)
        assert g.edge_count == gm.edge_count and len(md.get("highway")) == g.edge_count
        print(f"road ways {ways:,}, segments {segments:,}; graph {g.node_count:,} nodes, {g.edge_count:,} edges")

        mem = {mode: peak_mib(mode, path) for mode in ("floor", "graph", "metadata")}
        per_m = 1e6 / segments
        rows = [("raw decode floor (libosmium + location index)", t_floor, mem["floor"]),
                ("load_osm_graph", t_graph, mem["graph"]),
                ("load_osm_graph_with_metadata", t_meta, mem["metadata"])]
        for name, secs, mib in rows:
            print(f"{name:<48} {secs * 1e3:9.1f} ms  {segments / secs / 1e6:6.2f} M segments/s  "
                  f"peak +{mib:7.1f} MiB  ({mib * per_m:7.1f} MiB per M segments)")
        print(f"load_osm_graph                 ratio = {t_floor / t_graph:5.2f}  (floor / ours, 1.0 = at the floor)")
        print(f"load_osm_graph_with_metadata   ratio = {t_floor / t_meta:5.2f}")


if __name__ == "__main__":
    main()
