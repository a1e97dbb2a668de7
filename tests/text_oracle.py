"""Text-table network sources in pure Python: generated OpenFlights tables, GTFS feeds and CAIDA ITDK
files, and re-implementations of the loader rules over Python's csv module, giving the expected graph.

Independent of the native code; the benchmark reuses the generators and the readers as its baseline.
Generated inputs stay inside what Python's csv reads the same way as the loaders (no quote opening in
the middle of a field, no bare carriage return).
"""
import csv
import io
import math
import os
import re

from osm_oracle import haversine

NUMBER = re.compile(r"[ \t\n\v\f\r]*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def number_prefix(text):
    """The standard text-to-double reading of the generated fields: a decimal prefix, finite."""
    m = NUMBER.match(text)
    if not m:
        return None
    v = float(m.group(0))
    return v if math.isfinite(v) else None


def int_prefix(text):
    m = re.match(r"[ \t\n\v\f\r]*[+-]?\d+", text)
    if not m:
        return None
    v = int(m.group(0))
    return v if -(2 ** 63) <= v < 2 ** 63 else None


def stable_csr(arcs):
    arcs = sorted(arcs, key=lambda a: a[0])
    return [a[0] for a in arcs], [a[1] for a in arcs], [a[2] for a in arcs]


def write_rows(path, rows, crlf=False, bom=False):
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\r\n" if crlf else "\n").writerows(rows)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(("\ufeff" if bom else "") + buf.getvalue())
    return str(path)


# --- OpenFlights ---------------------------------------------------------------------------------

def random_openflights(rng, airports=60, routes=400):
    """(airport rows, route rows) with duplicate IDs, missing and shared codes, unusable lines,
    self-routes, parallels, codeshares and routes named only by code."""
    arows, codes = [], []
    for i in range(airports):
        code = "".join(rng.choice("ABCDEFGH") for _ in range(3))
        codes.append(code)
        r = rng.random()
        aid = str(i + 1)
        if r < 0.05:
            aid = str(rng.randint(1, max(1, i)))  # duplicate ID: ignored, takes no node id
        iata = code if r > 0.15 else rng.choice(["\\N", "", rng.choice(codes)])  # missing or shared code
        lat, lon = f"{rng.uniform(-80, 80):.6f}", f"{rng.uniform(-179, 179):.6f}"
        if 0.15 < r < 0.2:
            lat = rng.choice(["abc", "", "\\N"])  # not a number: line skipped
        if 0.2 < r < 0.22:
            aid = "\\N"
        name = rng.choice(["Plain", "With, comma", 'With "quotes"', "Ünïcode"])
        row = [aid, name, "City", "Country", iata, "ICAO", lat, lon, "100", "1", "U", "Tz", "airport", "X"]
        if 0.22 < r < 0.25:
            row = row[:7]  # too short
        arows.append(row)
    rrows = []
    for _ in range(routes):
        s, d = rng.randint(1, airports + 3), rng.randint(1, airports + 3)
        if rng.random() < 0.05:
            d = s
        sid, did = str(s), str(d)
        scode, dcode = codes[(s - 1) % airports], codes[(d - 1) % airports]
        if rng.random() < 0.15:
            sid = rng.choice(["\\N", ""])  # resolved by code
        if rng.random() < 0.1:
            dcode = "\\N"
        share = rng.choice(["", "", "Y", "y", " Y", "YY"])
        row = ["AL", "1", scode, sid, dcode, did, share, "0", "EQ"]
        r = rng.random()
        if r < 0.05:
            row = row[:6]
        elif r < 0.08:
            row = row[:5]
        rrows.append(row)
        if rng.random() < 0.1:
            rrows.append(list(row))  # the same route by another airline
    return arows, rrows


def openflights_expected(airports_path, routes_path, collapse=True, drop_codeshare=True):
    """(node count, coordinates, codes, sources, targets, weights) by the loader rules."""
    node_of, code_of, coords, codes = {}, {}, [], []
    with open(airports_path, encoding="utf-8", newline="") as f:
        for row in csv.reader(f):
            if len(row) < 8 or row[0] in ("", "\\N"):
                continue
            lat, lon = number_prefix(row[6]), number_prefix(row[7])
            if lat is None or lon is None or row[0] in node_of:
                continue
            node_of[row[0]] = len(coords)
            coords.append((lat, lon))
            code = row[4] if row[4] not in ("", "\\N") else ""
            codes.append(code)
            if code and code not in code_of:
                code_of[code] = node_of[row[0]]

    def resolve(aid, code):
        if aid not in ("", "\\N") and aid in node_of:
            return node_of[aid]
        if code not in ("", "\\N") and code in code_of:
            return code_of[code]
        return None

    arcs, seen = [], set()
    with open(routes_path, encoding="utf-8", newline="") as f:
        for row in csv.reader(f):
            if len(row) < 6 or (drop_codeshare and len(row) >= 7 and row[6] == "Y"):
                continue
            s, d = resolve(row[3], row[2]), resolve(row[5], row[4])
            if s is None or d is None or s == d or (collapse and (s, d) in seen):
                continue
            seen.add((s, d))
            arcs.append((s, d, haversine(coords[s], coords[d])))
    return (len(coords), coords, codes) + stable_csr(arcs)


# --- GTFS ----------------------------------------------------------------------------------------

def random_gtfs(rng, folder, stops=200, trips=120, frequencies=True, crlf=False, bom=False):
    """A feed directory: stations, duplicate and coordinate-less stops, route types across the /100
    reduction, trips missing from trips.txt, shuffled stop_times with assorted time spellings."""
    os.makedirs(folder, exist_ok=True)
    srows = [["stop_id", "stop_name", "stop_lat", "stop_lon", "location_type"]]
    ids = []
    for i in range(stops):
        sid = f"S{i}"
        lat, lon = f"{40 + i * 0.001:.6f}", f"{-3 - i * 0.0007:.6f}"
        kind = rng.choice(["", "", "", "0", "0", "1", "2"])
        r = rng.random()
        if r < 0.03:
            lat = ""
        elif r < 0.05 and ids:
            sid = rng.choice(ids)  # duplicate: the first row wins
        srows.append([sid, rng.choice(["Plaza", "Calle 5, Norte", 'El "Centro"', "Two\nlines"]), lat, lon, kind])
        ids.append(sid)
    srows.append(["", "no id", "1", "1", ""])
    types = ["0", "1", "2", "3", "4", "5", "6", "7", "11", "12", "9", "100", "204", "700", "1100", "1200", "1501",
             "-1", "x", ""]
    rrows = [["route_id", "route_type"]] + [[f"R{k}", rng.choice(types)] for k in range(25)]
    rrows.append(["R3", "2"])  # a later row replaces the earlier
    trows = [["trip_id", "route_id", "service_id"]]
    frows = [["trip_id", "start_time", "end_time", "headway_secs"]]
    strows = []
    for k in range(trips):
        tid = f"T{k}"
        if rng.random() > 0.05:
            trows.append([tid, f"R{rng.randint(0, 30)}", "WK"])
        if frequencies and rng.random() < 0.4:
            for _ in range(rng.randint(1, 3)):
                frows.append([tid, "06:00:00", "09:00:00", rng.choice(["300", "600", "900", "0", "-60", "x", "450"])])
        path = rng.sample(ids, rng.randint(2, 8))
        if rng.random() < 0.1:
            path.insert(1, path[0])  # consecutive records at one stop
        clock = rng.randint(5 * 3600, 26 * 3600)
        for seq, stop in enumerate(path):
            arr = clock
            clock += rng.randint(30, 400)

            def spell(sec):
                h, m, s = sec // 3600, sec // 60 % 60, sec % 60
                return rng.choice([f"{h:02d}:{m:02d}:{s:02d}", f"{h}:{m:02d}:{s:02d}"])
            a, d = spell(arr), spell(arr + rng.randint(0, 60))
            r = rng.random()
            if r < 0.05:
                a = rng.choice(["", " 08:00:00", "8:00", "ab:cd:ef"])
            elif r < 0.1:
                d = ""
            strows.append([tid, a, d, rng.choice([stop, stop, stop, "UNKNOWN"]), str(seq * 10 + 1)])
    for _ in range(trips // 10):
        trows.append([f"T{rng.randrange(trips)}", f"R{rng.randint(0, 30)}", "WK"])  # a later row replaces
    rng.shuffle(strows)
    strows.insert(0, ["trip_id", "arrival_time", "departure_time", "stop_id", "stop_sequence"])
    write_rows(os.path.join(folder, "stops.txt"), srows, crlf, bom)
    write_rows(os.path.join(folder, "routes.txt"), rrows, crlf)
    write_rows(os.path.join(folder, "trips.txt"), trows, crlf)
    write_rows(os.path.join(folder, "stop_times.txt"), strows, crlf, bom)
    if frequencies:
        write_rows(os.path.join(folder, "frequencies.txt"), frows, crlf)
    return folder


def read_table(path, required=True):
    if not os.path.isfile(path):
        if required:
            raise FileNotFoundError(path)
        return {}, []
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    if not rows:
        return {}, []
    names = rows[0]
    if names and names[0].startswith("\ufeff"):
        names[0] = names[0][1:]
    cols = {}
    for i, name in enumerate(names):
        cols.setdefault(name, i)
    return cols, [r for r in rows[1:] if r and r != [""]]


def field(row, cols, name):
    i = cols.get(name, -1)
    return row[i] if 0 <= i < len(row) else ""


def gtfs_time(text):
    m = re.fullmatch(r"(\d*):(\d*):(\d*)", text)
    if not m or not any(m.groups()):
        return -1
    h, mi, s = (int(g) if g else 0 for g in m.groups())
    return h * 3600 + mi * 60 + s


MODE = {0: "tram", 5: "tram", 12: "tram", 1: "subway", 2: "rail", 3: "bus", 11: "bus", 4: "ferry", 6: "lift",
        7: "lift"}
DEFAULT_MODEL = {"bus": 60.0, "tram": 180.0, "subway": 1000.0, "rail": 800.0, "ferry": 400.0, "lift": 40.0,
                 "other": 60.0}


def gtfs_expected(folder, model=DEFAULT_MODEL, window_hours=18.0):
    """(coordinates, {(from, to): (weight, capacity, timed samples)}) by the loader rules."""
    cols, rows = read_table(os.path.join(folder, "stops.txt"))
    node_of, coords = {}, []
    for r in rows:
        sid, kind = field(r, cols, "stop_id"), field(r, cols, "location_type")
        if not sid or kind not in ("", "0") or sid in node_of:
            continue
        node_of[sid] = len(coords)
        coords.append(tuple(number_prefix(field(r, cols, k)) or 0.0 for k in ("stop_lat", "stop_lon")))
    cols, rows = read_table(os.path.join(folder, "routes.txt"))
    route_type = {}
    for r in rows:
        if field(r, cols, "route_id"):
            v = int_prefix(field(r, cols, "route_type"))
            route_type[field(r, cols, "route_id")] = 3 if v is None else v
    cols, rows = read_table(os.path.join(folder, "trips.txt"))
    trip_route = {field(r, cols, "trip_id"): field(r, cols, "route_id") for r in rows if field(r, cols, "trip_id")}
    cols, rows = read_table(os.path.join(folder, "frequencies.txt"), required=False)
    heads = {}
    for r in rows:
        h = int_prefix(field(r, cols, "headway_secs"))
        if field(r, cols, "trip_id") and h is not None and h > 0:
            heads.setdefault(field(r, cols, "trip_id"), []).append(h)
    cols, rows = read_table(os.path.join(folder, "stop_times.txt"))
    trips = {}
    for r in rows:
        tid, sid = field(r, cols, "trip_id"), field(r, cols, "stop_id")
        if tid and sid in node_of:
            seq = int_prefix(field(r, cols, "stop_sequence"))
            trips.setdefault(tid, []).append((0 if seq is None else seq, node_of[sid],
                                              gtfs_time(field(r, cols, "arrival_time")),
                                              gtfs_time(field(r, cols, "departure_time"))))
    spread = 1.0 / (window_hours if window_hours > 0 else 18.0)
    sums = {}
    for tid, recs in trips.items():
        recs.sort(key=lambda x: x[0])
        t = route_type.get(trip_route.get(tid), 3) if trip_route.get(tid) in route_type else 3
        p = model[MODE.get(t if t < 100 else t // 100, "other")]
        w = 3600.0 / (sum(heads[tid]) / len(heads[tid])) if tid in heads else spread
        for prev, cur in zip(recs, recs[1:]):
            if prev[1] == cur[1]:
                continue
            e = sums.setdefault((prev[1], cur[1]), [0.0, 0.0, 0])
            e[0] += p * w
            if prev[3] >= 0 and cur[2] >= prev[3]:
                e[1] += cur[2] - prev[3]
                e[2] += 1
    edges = {k: (s / n if n else 120.0, c, n) for k, (c, s, n) in sums.items()}
    return coords, edges


# --- CAIDA ITDK ----------------------------------------------------------------------------------

def random_itdk(rng, folder, routers=50, links=80):
    """Node, link and geolocation files with placeholders, unknown and non-N endpoints, repeated
    endpoints, comments and lines of the wrong shape."""
    os.makedirs(folder, exist_ok=True)
    addrs = ["192.0.2.{}", "10.1.{}.1", "224.0.0.{}", "0.0.0.{}", "ff02::{}", "FF05::{}", "2001:db8::{}",
             "fe80::{}", "239.1.1.{}", "223.9.9.{}"]
    nodes = ["# comment", ""]
    for i in range(1, routers + 1):
        k = rng.randint(0, 3)
        a = " ".join(rng.choice(addrs).format(rng.randint(1, 200)) for _ in range(k))
        nodes.append(f"node N{i}:  {a}")
        if rng.random() < 0.05:
            nodes.append(f"node N{i}:  {rng.choice(addrs).format(1)}")  # a second line for the same router
    nodes += ["node", "node :1.2.3.4", "nod N999: 1.1.1.1", "node X7:  1.2.3.4"]
    lines = ["# links", ""]
    for j in range(links):
        ends = []
        for _ in range(rng.randint(1, 5)):
            r = rng.randint(1, routers + 10)  # beyond routers: new routers from the link file
            ends.append(rng.choice([f"N{r}", f"N{r}:192.0.2.{r % 250}", f"X{r}", f"N{r}"]))
        lines.append(f"link L{j}:  " + " ".join(ends))
    lines += ["link", "lnk L0: N1 N2"]
    geo = ["# geo", "no colon here"]
    for i in range(1, routers + 15, 2):
        lat, lon = f"{rng.uniform(-60, 60):.4f}", f"{rng.uniform(-170, 170):.4f}"
        r = rng.random()
        if r < 0.1:
            lat = ""
        elif r < 0.15:
            lon = "x"
        geo.append(f"node.geo N{i}:\tNA\tUS\tCA\tCity\t{lat}\t{lon}\t\t\tmaxmind")
    for name, rows in (("t.nodes", nodes), ("t.links", lines), ("t.nodes.geo", geo)):
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(rows) + "\n")
    return [os.path.join(folder, n) for n in ("t.nodes", "t.links", "t.nodes.geo")]


def placeholder(addresses):
    if not addresses:
        return False
    for a in addresses:
        if len(a) >= 2 and a[0] in "fF" and a[1] in "fF":
            continue
        head = a.split(".", 1)[0]
        if not head or not head.isdigit() or not head.isascii():
            return False
        if 1 <= int(head) % 2 ** 32 <= 223:
            return False
    return True


def itdk_expected(nodes_path, links_path, geo_path="", star=False, drop=False):
    """(node count, coordinates or None, sorted arc list) by the loader rules."""
    ids, ph = {}, set()

    def intern(name):
        return ids.setdefault(name, len(ids))

    def lines(path):
        with open(path, encoding="latin-1") as f:
            for line in f.read().split("\n"):
                if line and not line.startswith("#"):
                    yield line

    for line in lines(nodes_path):
        tok = line.split()
        if len(tok) < 2 or tok[0] != "node" or not tok[1].split(":")[0]:
            continue
        i = intern(tok[1].split(":")[0])
        if drop and placeholder(tok[2:]):
            ph.add(i)
    pairs = []
    for line in lines(links_path):
        tok = line.split()
        if len(tok) < 2 or tok[0] != "link":
            continue
        lst = []
        for e in tok[2:]:
            name = e.split(":")[0]
            if not name.startswith("N"):
                continue
            i = intern(name)
            if i not in ph and i not in lst:
                lst.append(i)
        if star:
            pairs += [(lst[0], x) for x in lst[1:]]
        else:
            pairs += [(lst[a], lst[b]) for a in range(len(lst)) for b in range(a + 1, len(lst))]
    coords = [(0.0, 0.0)] * len(ids)
    located = False
    if geo_path and os.path.isfile(geo_path):
        for line in lines(geo_path):
            if ":" not in line:
                continue
            head, rest = line.split(":", 1)
            tok = head.split()
            if len(tok) < 2 or not tok[1].startswith("N") or tok[1] not in ids:
                continue
            rest = rest[1:] if rest.startswith("\t") else rest
            f = rest.split("\t")
            if len(f) < 6 or not f[4] or not f[5]:
                continue
            lat, lon = number_prefix(f[4]), number_prefix(f[5])
            if lat is None or lon is None:
                continue
            coords[ids[tok[1]]] = (lat, lon)
            located = True
    arcs = []
    for a, b in pairs:
        arcs += [(a, b, 1.0), (b, a, 1.0)]
    return len(ids), (coords if located else None), stable_csr(arcs)
