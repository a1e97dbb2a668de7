"""Power-grid model files in pure Python: random GridSFM and OPFData documents, and re-implementations
of the two loaders' rules over Python's json module, giving the expected graph as COO arrays.

Independent of the native code; the benchmark reuses it as its Python baseline.
"""
import json
import math
import random

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def truncated(v):
    """A JSON number truncated toward zero, or None outside the signed 64-bit range."""
    if isinstance(v, float):
        if not math.isfinite(v):
            return None
        v = math.trunc(v)
    return v if INT64_MIN <= v <= INT64_MAX else None


def number(v):
    if not is_number(v):
        raise TypeError(f"not a number: {v!r}")
    return float(v)


def stable_csr(arcs):
    """Arcs (from, to, weight, capacity) grouped by from node, keeping their order within a node."""
    arcs = sorted(arcs, key=lambda a: a[0])
    return ([a[0] for a in arcs], [a[1] for a in arcs], [a[2] for a in arcs], [a[3] for a in arcs])


def gridsfm_expected(doc):
    """(node count, coordinates, sources, targets, weights, capacities) of a GridSFM document."""
    base = number(doc["baseMVA"]) if "baseMVA" in doc else 100.0
    node_of, coords = {}, []
    buses = doc["bus"]
    for key in sorted(buses, key=lambda k: k.encode("utf-8")):
        b = buses[key]
        if not isinstance(b, dict) or "lat" not in b or "lon" not in b:
            continue
        if b["lat"] is None or b["lon"] is None or not is_number(b.get("bus_i")):
            continue
        bus_id = truncated(b["bus_i"])
        if bus_id is None or bus_id in node_of:
            continue
        node_of[bus_id] = len(coords)
        coords.append((number(b["lat"]), number(b["lon"])))
    arcs = []
    branches = doc["branch"]
    for key in sorted(branches, key=lambda k: k.encode("utf-8")):
        br = branches[key]
        st = br.get("br_status", 1)
        if isinstance(st, bool):
            st = int(st)
        if truncated(st) != 1:
            continue
        if "f_bus" not in br or "t_bus" not in br:
            continue
        f, t = truncated(br["f_bus"]), truncated(br["t_bus"])
        if f not in node_of or t not in node_of:
            continue
        cap = number(br.get("rate_a", 0.0)) * base
        arcs.append((node_of[f], node_of[t], number(br.get("length_km", 0.0)), cap))
    return (len(coords), coords) + stable_csr(arcs)


OPF_GROUPS = (("ac_line", 6, 4, 5), ("transformer", 4, 2, 3))


def opfdata_expected(doc):
    """(node count, sources, targets, weights, capacities) of an OPFData document."""
    grid = doc["grid"]
    n = len(grid["nodes"]["bus"])
    base = 1.0
    ctx = grid.get("context")
    if isinstance(ctx, list) and ctx:
        c = ctx[0]
        base = (number(c[0]) if c else 1.0) if isinstance(c, list) else number(c)
    arcs = []
    edges = grid.get("edges", {})
    for name, rating_col, wa, wb in OPF_GROUPS:
        g = edges.get(name)
        if not isinstance(g, dict) or not all(isinstance(g.get(k), list) for k in ("senders", "receivers")):
            continue
        feats = g.get("features") if isinstance(g.get("features"), list) else []
        for i, (s, t) in enumerate(zip(g["senders"], g["receivers"])):
            s, t = truncated(s), truncated(t)
            assert 0 <= s < n and 0 <= t < n
            cap, w = math.inf, 0.0
            row = feats[i] if i < len(feats) else None
            if isinstance(row, list):
                if rating_col < len(row) and number(row[rating_col]) != 0.0:
                    cap = number(row[rating_col]) * base
                if wb < len(row):
                    w = math.hypot(number(row[wa]), number(row[wb]))
            arcs += [(s, t, w, cap), (t, s, w, cap)]
    return (n,) + stable_csr(arcs)


# --- generated documents -----------------------------------------------------------------------

def random_gridsfm(rng, buses=40, branches=80, quirks=True):
    """A GridSFM document with, when `quirks`, every kind of bus and branch the loader must skip."""
    ids = list(range(1, buses + 1))
    doc = {"bus": {}, "branch": {}}
    if rng.random() < 0.5:
        doc["baseMVA"] = rng.choice([100, 100.0, 50.5, 1])
    keys = rng.sample(range(1, 10 * buses), buses)
    for key, bus_id in zip(keys, ids):
        bus = {"bus_i": bus_id, "lat": round(rng.uniform(-60, 60), 6), "lon": round(rng.uniform(-170, 170), 6)}
        if quirks:
            r = rng.random()
            if r < 0.05:
                del bus["lat"]
            elif r < 0.10:
                bus["lon"] = None
            elif r < 0.14:
                bus["bus_i"] = rng.randint(1, buses)  # duplicate id: the first in key order wins
            elif r < 0.17:
                bus["bus_i"] = float(bus_id) + 0.75  # truncated toward zero
            elif r < 0.20:
                bus["bus_i"] = str(bus_id)  # not a number: skipped
            elif r < 0.22:
                bus = [bus_id]  # not an object: skipped
        doc["bus"][str(key)] = bus
    statuses = [1, 1, 1, True, 1.0, 1.5, 0, False, 2, -1, 0.5]
    for k in range(branches):
        f, t = rng.randint(0, buses + 1), rng.randint(1, buses)  # 0 and buses + 1 name no bus
        if rng.random() < 0.05:
            t = f  # self-loop
        br = {"f_bus": f, "t_bus": t}
        if rng.random() < 0.8:
            br["rate_a"] = round(rng.uniform(0.1, 20.0), 4)
        if rng.random() < 0.8:
            br["length_km"] = round(rng.uniform(0.5, 300.0), 3)
        if quirks:
            if rng.random() < 0.5:
                br["br_status"] = rng.choice(statuses)
            if rng.random() < 0.05:
                del br[rng.choice(["f_bus", "t_bus"])]
            elif rng.random() < 0.05:
                br["f_bus"] = float(f) + 0.5
        doc["branch"][f"br{rng.randrange(10 ** 6)}_{k}"] = br
    return doc


def random_opfdata(rng, buses=30, lines=60, transformers=15, quirks=True):
    """An OPFData document with short rows, zero ratings, self-loops and parallels when `quirks`."""
    def group(count, width):
        senders = [rng.randrange(buses) for _ in range(count)]
        receivers = [rng.randrange(buses) for _ in range(count)]
        feats = []
        for i in range(count):
            if quirks and rng.random() < 0.05:
                receivers[i] = senders[i]
            row = [round(rng.uniform(-1, 1), 5) for _ in range(width)]
            if quirks:
                r = rng.random()
                if r < 0.1:
                    row = row[: rng.randrange(width)]
                elif r < 0.15:
                    row[6 if width == 9 else 4] = 0.0  # rating 0: no limit
                elif r < 0.18:
                    row = "not a row"
            feats.append(row)
        if quirks and rng.random() < 0.3:
            feats = feats[: count // 2]
        return {"senders": senders, "receivers": receivers, "features": feats}

    edges = {"ac_line": group(lines, 9), "transformer": group(transformers, 11),
             "generator_link": {"senders": [0], "receivers": [10 ** 9]}}
    grid = {"nodes": {"bus": [[1.0, 0.0]] * buses, "generator": []}, "edges": edges}
    if rng.random() < 0.7:
        grid["context"] = rng.choice([[[100.0]], [100.0], [[50]], []])
    return {"grid": grid, "metadata": {"objective": 1.0}}


def write_json(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return str(path)


def seeded(seed):
    return random.Random(seed)
