"""Shared helpers for the benchmarks: timing, peak memory, generated road-like graphs, reporting,
and the real-data folder (the tests' lookup: $TARVIK_DATA, else ../shared/data beside the checkout)."""
import os
import resource
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from shared_data import data_path  # noqa: E402,F401  (re-exported for the benchmarks)


def best_of(fn, repeat=3):
    """Smallest wall time of `repeat` runs, and the last result."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def timed(fn):
    """Wall time of one run, and its result."""
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def child_env(build, threads):
    """The environment of a child that imports `build`'s module, its parallel regions capped at `threads`
    (OMP_NUM_THREADS; unset for 0: every core), with numpy's own threads kept to one."""
    env = dict(os.environ, PYTHONPATH=build, OPENBLAS_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    return env


def high_water_kib():
    """Peak resident memory of this process in KiB. VmHWM belongs to this process image; ru_maxrss
    would carry the parent's peak over fork + exec."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def report(name, ours, peer_name, peer):
    print(f"{name:<40} ours {ours * 1e3:10.2f} ms   {peer_name} {peer * 1e3:10.2f} ms   ratio = {peer / ours:6.2f}")


def road_grid_coo(rows, cols, seed=1):
    """Two-way grid with a few missing streets and uneven travel times, as COO arrays with coordinates."""
    rng = np.random.default_rng(seed)
    idx = np.arange(rows * cols, dtype=np.int64).reshape(rows, cols)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
    ])
    keep = rng.random(len(pairs)) > 0.03
    pairs = pairs[keep]
    w = rng.uniform(5.0, 120.0, len(pairs))
    src = np.concatenate([pairs[:, 0], pairs[:, 1]]).astype(np.uint32)
    dst = np.concatenate([pairs[:, 1], pairs[:, 0]]).astype(np.uint32)
    lat = 41.1 + (idx // cols).ravel() * 0.0009
    lon = -8.7 + (idx % cols).ravel() * 0.0012
    return rows * cols, src, dst, np.concatenate([w, w]), np.stack([lat, lon], axis=1)


def scipy_leave_one_out(matrix, source, target, arcs):
    """The peer of every replacement-distance kernel: one full scipy Dijkstra from source per
    failed arc (u, v), with that arc's entry of the CSR matrix (one entry per node pair, e.g. the
    lightest parallel arc) set to +inf for the search and restored after it. Distances to target."""
    from scipy.sparse.csgraph import dijkstra

    out = []
    for u, v in arcs:
        lo, hi = matrix.indptr[u], matrix.indptr[u + 1]
        slots = lo + np.flatnonzero(matrix.indices[lo:hi] == v)
        kept = matrix.data[slots].copy()
        matrix.data[slots] = np.inf
        try:
            out.append(float(dijkstra(matrix, indices=source, min_only=True)[target]))
        finally:
            matrix.data[slots] = kept
    return out
