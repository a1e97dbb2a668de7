"""The hierarchy at scale: parallel build, distance matrix, hierarchy file, landmarks.

Parallel build against the sequential one (same distances, shortcut counts compared); the distance
matrix against scipy one-to-all searches from the same origins (answers must agree); CH.load against
building; landmark precomputation time.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

sys.path.insert(0, os.path.dirname(__file__))
from common import report, road_grid_coo, timed  # noqa: E402

import _tarvik as t  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--side", type=int, default=300, help="grid side (1000 for the 1M-node figure)")
    ap.add_argument("--matrix", type=int, default=200, help="origins = destinations in the matrix")
    args = ap.parse_args()
    n, src, dst, w, coords = road_grid_coo(args.side, args.side)
    g = t.Graph.from_coo(n, src, dst, w, coords)
    print(g)

    seq_time, ch = timed(lambda: t.build_ch(g))
    cfg = t.CHBuildConfig()
    cfg.parallel = True
    par_time, pch = timed(lambda: t.build_ch_with_config(g, cfg))
    print(f"sequential {ch}\nparallel   {pch}")
    report("build_ch_with_config(parallel)", par_time, "sequential build_ch", seq_time)

    rng = np.random.default_rng(4)
    origins = rng.choice(n, args.matrix, replace=False).astype(np.uint32)
    dests = rng.choice(n, args.matrix, replace=False).astype(np.uint32)
    q = t.CHQuery(ch)
    ours, mat = timed(lambda: q.distance_matrix(origins, dests))
    m = sp.csr_matrix((w, (src, dst)), shape=(n, n))
    peer, ref = timed(lambda: dijkstra(m, indices=origins)[:, dests])
    assert np.allclose(mat, ref), "distance matrix disagrees with scipy"
    cells = args.matrix * args.matrix
    print(f"matrix {args.matrix} x {args.matrix}: {cells / ours:,.0f} cells/s on {t.max_threads()} threads")
    report("CHQuery.distance_matrix", ours, "scipy one-to-all", peer)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "h.tach")
        ch.save(path)
        load_time, loaded = timed(lambda: t.CH.load(path))
    assert np.allclose(t.CHQuery(loaded).distance_matrix(origins[:20], dests[:20]), ref[:20, :20])
    report("CH.load", load_time, "build_ch", seq_time)

    lm_time, lm = timed(lambda: t.precompute_landmarks(g, 16))
    print(f"precompute_landmarks(16): {lm_time:.2f} s; {lm}")


if __name__ == "__main__":
    main()
