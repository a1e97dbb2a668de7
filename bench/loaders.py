"""Network file loaders against plain-Python readers of the same files (the standard json and csv
modules, and the loader rules written out over parsed rows), on generated inputs and on the stored
real files: GridSFM and OPFData models (100k buses), OpenFlights tables (7k airports, 70k routes),
a GTFS feed of 5 million stop_times rows, and a CAIDA ITDK release.

    .venv/bin/python bench/loaders.py [--only power|flights|gtfs|caida] [--repeat R] [--small]

Each case loads the same file with ours and with the Python reader, checks that both give the same
graph, prints the times, `ratio = peer_time / our_time` and the peak memory growth of each, measured
in a fresh child process per reader.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import _tarvik as t

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from common import best_of, data_path, high_water_kib, report  # noqa: E402
from power_oracle import gridsfm_expected, opfdata_expected, random_gridsfm, random_opfdata, seeded  # noqa: E402
from text_oracle import gtfs_expected, itdk_expected, openflights_expected, random_itdk  # noqa: E402

DATA = data_path()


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


def ours_openflights(path):
    g, cap = t.load_openflights_network(os.path.join(path, "airports.dat"), os.path.join(path, "routes.dat"))
    return (g.node_count,) + coo(g) + (cap,)


def peer_openflights(path):
    n, _, _, src, dst, w = openflights_expected(os.path.join(path, "airports.dat"), os.path.join(path, "routes.dat"))
    return n, src, dst, w, []


def ours_gtfs(path):
    cfg = t.GtfsConfig()
    cfg.dir = path
    g, cap = t.load_gtfs_network(cfg)
    src, dst, w = coo(g)
    return g.node_count, sorted(zip(src, dst, w, cap))


def peer_gtfs(path):
    coords, edges = gtfs_expected(path)
    return len(coords), sorted((s, d, w, c) for (s, d), (w, c, _) in edges.items())


def itdk_files(folder):
    return [os.path.join(folder, n) for n in ("t.nodes", "t.links", "t.nodes.geo")]


def ours_caida(path):
    c = t.ItdkConfig()
    c.nodes_path, c.links_path, c.nodes_geo_path = itdk_files(path)
    g, cap = t.load_caida_itdk(c)
    return (g.node_count,) + coo(g) + (cap,)


def peer_caida(path):
    n, _, (src, dst, w) = itdk_expected(*itdk_files(path))
    return n, src, dst, w, []


READERS = {
    "gridsfm": (ours_gridsfm, peer_gridsfm),
    "opfdata": (ours_opfdata, peer_opfdata),
    "openflights": (ours_openflights, peer_openflights),
    "gtfs": (ours_gtfs, peer_gtfs),
    "caida": (ours_caida, peer_caida),
}


def close(x, y):
    return abs(x - y) <= 1e-9 * max(1.0, abs(y))


def agree(kind, a, b):
    if kind == "gtfs":  # edge order within a node is not fixed: compared sorted by stop pair
        assert a[0] == b[0] and len(a[1]) == len(b[1]), kind
        assert all(p[:2] == q[:2] and close(p[2], q[2]) and close(p[3], q[3]) for p, q in zip(a[1], b[1])), kind
        return
    n, src, dst, w, cap = a
    m, src2, dst2, w2, cap2 = b
    assert (n, src, dst, cap) == (m, src2, dst2, cap2), kind
    assert all(close(x, y) for x, y in zip(w, w2)), kind


def edge_count(kind, result):
    return len(result[1])


# --- peak memory in a fresh process --------------------------------------------------------------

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
    size = os.path.getsize(path) / 1e6 if os.path.isfile(path) else 0.0
    if os.path.isdir(path):
        size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)) / 1e6
    report(f"{label} ({size:.1f} MB, {edge_count(kind, a):,} edges)", t_ours, "python", t_peer)
    if kind == "gtfs":
        rows = sum(1 for _ in open(os.path.join(path, "stop_times.txt"), "rb")) - 1
        print(f"{'':<40} stop_times rows/s: ours {rows / t_ours / 1e6:.2f} M, python {rows / t_peer / 1e6:.2f} M")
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


def flights_cases(tmp, small):
    """Full-size synthetic tables (OpenFlights holds about 7k airports and 67k routes)."""
    rng = seeded(3)
    airports, routes = (700, 7_000) if small else (7_000, 70_000)
    folder = os.path.join(tmp, "openflights")
    os.makedirs(folder)
    with open(os.path.join(folder, "airports.dat"), "w") as f:
        for i in range(1, airports + 1):
            code = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(3))
            f.write(f'{i},"Airport {i}","City","Country","{code}","ICAO",{rng.uniform(-60, 70):.6f},'
                    f'{rng.uniform(-180, 180):.6f},100,1,"U","Tz","airport","OurAirports"\n')
    with open(os.path.join(folder, "routes.dat"), "w") as f:
        for _ in range(routes):
            s, d = rng.randint(1, airports), rng.randint(1, airports)
            f.write(f"AL,1,XXX,{s},YYY,{d},{rng.choice(['', 'Y'])},0,320\r\n")
    yield f"OpenFlights generated {airports:,} airports", "openflights", folder
    real = os.path.join(DATA, "openflights")
    if os.path.exists(os.path.join(real, "routes.dat")):
        yield "OpenFlights real tables", "openflights", real


def gtfs_cases(tmp, small):
    """A feed of 200k trips over 25 stops each (5 million stop_times rows), a tenth with --small."""
    rng = seeded(4)
    trips, per_trip, stops = (20_000, 25, 5_000) if small else (200_000, 25, 20_000)
    folder = os.path.join(tmp, "gtfs")
    os.makedirs(folder)
    with open(os.path.join(folder, "stops.txt"), "w") as f:
        f.write("stop_id,stop_name,stop_lat,stop_lon,location_type\n")
        for i in range(stops):
            f.write(f'S{i},"Stop {i}, Main St",{40 + i * 1e-4:.6f},{-3 - i * 1e-4:.6f},\n')
    with open(os.path.join(folder, "routes.txt"), "w") as f:
        f.write("route_id,route_short_name,route_type\n")
        f.writelines(f"R{k},{k},{rng.choice([0, 1, 2, 3, 3, 3, 700])}\n" for k in range(500))
    with open(os.path.join(folder, "trips.txt"), "w") as f:
        f.write("route_id,service_id,trip_id\n")
        f.writelines(f"R{k % 500},WK,T{k}\n" for k in range(trips))
    with open(os.path.join(folder, "frequencies.txt"), "w") as f:
        f.write("trip_id,start_time,end_time,headway_secs\n")
        f.writelines(f"T{k},06:00:00,09:00:00,{rng.choice([300, 600, 900])}\n" for k in range(0, trips, 7))
    lines = [f"S{k}" for k in range(stops)]
    with open(os.path.join(folder, "stop_times.txt"), "w") as f:
        f.write("trip_id,arrival_time,departure_time,stop_id,stop_sequence\n")
        for k in range(trips):
            start = rng.randrange(len(lines) - per_trip)
            clock = rng.randint(5 * 3600, 23 * 3600)
            rows = []
            for j in range(per_trip):
                hms = f"{clock // 3600:02d}:{clock // 60 % 60:02d}:{clock % 60:02d}"
                rows.append(f"T{k},{hms},{hms},{lines[start + j]},{j + 1}\n")
                clock += 90 + (k + j) % 120
            f.writelines(rows)
    yield f"GTFS generated {trips * per_trip / 1e6:.1f}M stop_times", "gtfs", folder
    for name in ("cairns-2014", "cdmx-2018"):
        real = os.path.join(DATA, "gtfs", name)
        if os.path.isdir(real):
            yield f"GTFS {name}", "gtfs", real


def caida_cases(tmp, small):
    folder = os.path.join(tmp, "caida")
    random_itdk(seeded(5), folder, routers=20_000 if small else 200_000, links=30_000 if small else 300_000)
    yield "CAIDA ITDK generated", "caida", folder


CASES = {"power": power_cases, "flights": flights_cases, "gtfs": gtfs_cases, "caida": caida_cases}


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
