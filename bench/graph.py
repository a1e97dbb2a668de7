"""Graph construction from COO arrays and conversion back, against scipy's COO -> CSR."""
import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(__file__))
from common import best_of, report  # noqa: E402

import _tarvik as t  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=10_000_000)
    ap.add_argument("--nodes", type=int, default=2_000_000)
    args = ap.parse_args()
    rng = np.random.default_rng(5)
    n, m = args.nodes, args.edges
    src = rng.integers(0, n, m).astype(np.uint32)
    dst = rng.integers(0, n, m).astype(np.uint32)
    w = rng.random(m)

    ours_time, g = best_of(lambda: t.Graph.from_coo(n, src, dst, w))
    coo_time, coo = best_of(lambda: g.to_coo())
    # scipy's tocsr sums duplicate arcs, so the answers are compared on canonical matrices.
    peer_time, ref = best_of(lambda: sp.coo_matrix((w, (src, dst)), shape=(n, n)).tocsr())
    ours = sp.coo_matrix((coo[2], (coo[0], coo[1])), shape=(n, n)).tocsr()
    assert abs(ours - ref).max() < 1e-9, "graph differs from scipy's CSR"
    print(f"{m:,} edges over {n:,} nodes")
    report("Graph.from_coo", ours_time, "scipy coo->csr", peer_time)
    report("Graph.from_coo + to_coo", ours_time + coo_time, "scipy coo->csr", peer_time)


if __name__ == "__main__":
    main()
