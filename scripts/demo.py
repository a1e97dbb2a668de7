"""Short demonstration of the main road on generated data."""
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


def main():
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


if __name__ == "__main__":
    main()
