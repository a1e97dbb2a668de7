"""Result export: JSON Lines of a batch of Porto routes (or a generated road grid) against a Python
json writer producing the same records; both files are read back line by line and must agree."""
import json
import math
import os
import sys
import tempfile
import time

import numpy as np

import _tarvik as t
from common import data_path, report, road_grid_coo

PORTO = data_path("osm", "porto-2015.osm.pbf")


def python_record(r, pair):
    rec = {"source": pair[0], "target": pair[1], "path_length": len(r.primary_path),
           "primary_distance": r.primary_distance if math.isfinite(r.primary_distance) else None}
    if math.isfinite(r.primary_distance) and r.edge_fragilities:
        best = r.edge_fragilities[0]
        for e in r.edge_fragilities:
            if e.fragility_ratio > best.fragility_ratio:
                best = e
        rec.update(bottleneck_source=best.source, bottleneck_target=best.target,
                   bottleneck_ratio=best.fragility_ratio if math.isfinite(best.fragility_ratio) else None,
                   replacement_distance=best.replacement_distance if math.isfinite(best.replacement_distance)
                   else None)
    return json.dumps(rec, sort_keys=True, separators=(",", ":"))


def main(routes=1000):
    if os.path.exists(PORTO) and "--generated" not in sys.argv:
        g, name = t.load_osm_graph(PORTO, t.SpeedProfile.car()), "Porto"
    else:
        n, s, d, w, coords = road_grid_coo(200, 200)
        g, name = t.Graph.from_coo(n, s, d, w, coords), "generated grid"
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    rng = np.random.default_rng(11)
    pairs = [tuple(int(x) for x in p) for p in rng.integers(0, g.node_count, (routes, 2))]
    t0 = time.perf_counter()
    results = t.batch_fragility(ch, idx, g, pairs)
    print(f"{name}: {g}; batch fragility of {routes} routes in {time.perf_counter() - t0:.2f} s")
    with tempfile.TemporaryDirectory() as tmp:
        ours_path, peer_path = os.path.join(tmp, "ours.jsonl"), os.path.join(tmp, "peer.jsonl")
        t0 = time.perf_counter()
        t.write_fragility_jsonl(results, pairs, ours_path)
        ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        with open(peer_path, "w") as f:
            for r, p in zip(results, pairs):
                f.write(python_record(r, p) + "\n")
        peer = time.perf_counter() - t0
        with open(ours_path) as a, open(peer_path) as b:
            mine, theirs = a.read().splitlines(), b.read().splitlines()
        assert len(mine) == len(theirs) == routes
        assert all(json.loads(x) == json.loads(y) for x, y in zip(mine, theirs)), "records differ"
        print(f"{os.path.getsize(ours_path) / 1e3:.0f} kB of JSON Lines, read back line by line")
    report("write_fragility_jsonl", ours, "python json", peer)


if __name__ == "__main__":
    main()
