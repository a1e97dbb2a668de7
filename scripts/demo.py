"""Short demonstration of the main road.

    python scripts/demo.py                  # a generated road grid
    python scripts/demo.py region.osm.pbf   # the same story on an OpenStreetMap extract you bring
"""
import math
import sys
import time

import numpy as np

import _tarvik as t


def grid_road_network(rows, cols, seed=7):
    """A road-like grid: two-way streets with travel times in seconds."""
    rng = np.random.default_rng(seed)
    idx = np.arange(rows * cols).reshape(rows, cols)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
    ])
    w = rng.uniform(20.0, 60.0, len(pairs))
    src = np.concatenate([pairs[:, 0], pairs[:, 1]]).astype(np.uint32)
    dst = np.concatenate([pairs[:, 1], pairs[:, 0]]).astype(np.uint32)
    lat = 41.15 + (idx // cols).ravel() * 0.001
    lon = -8.61 + (idx % cols).ravel() * 0.0013
    coords = np.stack([lat, lon], axis=1)
    return t.Graph.from_coo(rows * cols, src, dst, np.concatenate([w, w]), coords)


def generated_story():
    g = grid_road_network(60, 60)
    print("graph:", g, "with coordinates:", g.has_coordinates)
    src, dst, w = g.to_coo()
    print(f"first edges: {list(zip(src[:3].tolist(), dst[:3].tolist(), np.round(w[:3], 1).tolist()))}")
    ch = t.build_ch(g)
    print("hierarchy:", ch)
    q = t.CHQuery(ch)
    r = q.route(0, g.node_count - 1)
    print("corner to corner:", r, "via", r.path[:5], "...")

    # The central question: how much longer does the trip get when one street of it fails?
    idx = t.ShortcutIndex(ch)
    f = t.route_fragility(ch, idx, g, 0, g.node_count - 1)
    print("route fragility:", f)
    worst = f.bottleneck()
    print("most fragile street:", worst, f"(detour {worst.replacement_distance - f.primary_distance:.1f} s longer)")
    pairs = [(0, g.node_count - 1), (59, g.node_count - 60), (1830, 1770)]
    for (s, d), res in zip(pairs, t.batch_fragility(ch, idx, g, pairs)):
        print(f"  {s} -> {d}: {res}, bottleneck {res.bottleneck()}")


def long_routes(g, ch, count, seed=1):
    """Random origin-destination pairs whose trip is longer than most: the routes people complain about."""
    rng = np.random.default_rng(seed)
    q = t.CHQuery(ch)
    candidates = []
    for s, d in rng.integers(0, g.node_count, size=(40 * count, 2)):
        dist = q.distance(int(s), int(d))
        if np.isfinite(dist) and s != d:
            candidates.append((dist, int(s), int(d)))
    candidates.sort(reverse=True)
    # Long but not the extreme corners of the extract: start at the upper third.
    start = len(candidates) // 3
    return [(s, d) for _, s, d in candidates[start:start + count]]


def osm_story(path, routes=3):
    t0 = time.perf_counter()
    g, meta = t.load_osm_graph_with_metadata(path)  # car travel times in seconds
    print(f"loaded {path}: {g} in {time.perf_counter() - t0:.2f} s")
    t0 = time.perf_counter()
    ch = t.build_ch(g)
    idx = t.ShortcutIndex(ch)
    print(f"hierarchy: {ch} in {time.perf_counter() - t0:.2f} s")

    info = t.bridge_edge_info(g)
    print(f"bridges: {info.is_bridge.mean():.1%} of the street segments disconnect the network when they fail")

    def label(key):
        values = meta.get(key)
        return values if values else [""] * g.edge_count

    names, refs, kinds = label("name"), label("ref"), label("highway")
    src, dst, _ = g.to_coo()
    edge_of = {}
    for e, (u, v) in enumerate(zip(src.tolist(), dst.tolist())):
        edge_of.setdefault((u, v), e)

    def street(e):
        i = edge_of[(e.source, e.target)]
        return names[i] or refs[i] or f"({kinds[i] or 'unnamed'})"

    pairs = long_routes(g, ch, routes)
    t0 = time.perf_counter()
    results = [t.route_fragility(ch, idx, g, s, d) for s, d in pairs]
    print(f"route fragility of {len(pairs)} long routes "
          f"({sum(len(r.edge_fragilities) for r in results)} street segments) in {time.perf_counter() - t0:.2f} s")
    for (s, d), res in zip(pairs, results):
        print(f"\n{s} -> {d}: {res.primary_distance / 60:.1f} min over {len(res.edge_fragilities)} segments")
        cut = [e for e in res.edge_fragilities if math.isinf(e.replacement_distance)]
        if cut:
            print(f"  {len(cut)} segments have no way around (a failure there cuts the trip off)")
        # Consecutive segments of one street with the same detour are one fragile stretch.
        stretches = []
        for e in res.edge_fragilities:
            if math.isinf(e.replacement_distance):
                continue
            key = (street(e), e.replacement_distance)
            if stretches and stretches[-1][0] == key:
                stretches[-1][1] += 1
            else:
                stretches.append([key, 1])
        stretches.sort(key=lambda st: st[0][1], reverse=True)
        for (name, replacement), n in stretches[:5]:
            print(f"  {name:<40} {n:>3} segments  detour +{(replacement - res.primary_distance) / 60:.1f} min "
                  f"(x{replacement / res.primary_distance:.2f})")


def main(argv):
    if len(argv) > 1:
        osm_story(argv[1])
    else:
        generated_story()


if __name__ == "__main__":
    main(sys.argv)
