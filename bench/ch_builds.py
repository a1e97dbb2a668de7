"""Many small hierarchy builds, and what the rest of the process's heap does to them.

10,000 builds of a 100-node road-like grid (road_grid_coo(10, 10), travel times in whole
milliseconds), each loop in a fresh interpreter of its own:
- in a fresh heap;
- after 150 MB were freed in small pieces (30,000 pieces of 5,000 bytes freed, every other one of
  60,000 so that none merge; each holds a whole page, which is what malloc_trim hands back).

Three loops per heap: build_ch as it is; the old build, which ended every build with malloc_trim(0),
re-created by calling it through ctypes right after each build_ch (1,000 builds: in the heap with
holes each takes several milliseconds); and the peer, RoutingKit's customizable contraction
hierarchy (PyPI routingkit-cch: inertial order + CCH + customisation, its whole build). Each loop
is timed in ten pieces and its fastest piece counted. Printed: microseconds per build, the ratio
holes / fresh of each loop (goal for build_ch: at most 2), old / ours in each heap (goal: at least
1), and ratio = peer / ours in each heap. Distances of the built hierarchies are checked against
the peer's on every pair of nodes.

    .venv/bin/python bench/ch_builds.py
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import road_grid_coo  # noqa: E402

import _tarvik as t  # noqa: E402

BUILDS = {"ours": 10_000, "old": 1_000, "peer": 10_000}
CHUNKS = 10
PIECE, PIECES = 5_000, 30_000  # 150 MB freed
LOOPS = ("ours", "old", "peer")
HEAPS = ("fresh", "holes")


def grid():
    n, src, dst, w, coords = road_grid_coo(10, 10)
    w = np.maximum(1.0, np.round(w * 1000.0))  # whole milliseconds on both sides
    return n, src, dst, w, coords


def make_holes(libc):
    """Frees PIECES pieces of PIECE bytes between pieces that stay: the process keeps them as holes."""
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    pieces = [libc.malloc(PIECE) for _ in range(2 * PIECES)]
    for p in pieces[::2]:
        libc.free(p)
    return pieces[1::2]


def child(loop, heap):
    libc = ctypes.CDLL("libc.so.6")
    kept = make_holes(libc) if heap == "holes" else []
    n, src, dst, w, coords = grid()
    if loop == "peer":
        import routingkit_cch as rk
        tail, head, weights = src.tolist(), dst.tolist(), w.astype(np.int64).tolist()
        lat, lon = coords[:, 0].tolist(), coords[:, 1].tolist()

        def build():
            cch = rk.CCH(rk.compute_order_inertial(n, tail, head, lat, lon), tail, head, False)
            return cch, rk.CCHMetric(cch, weights)
    else:
        g = t.Graph.from_coo(n, src, dst, w, coords)
        trim = libc.malloc_trim if loop == "old" else None

        def build():
            ch = t.build_ch(g)
            if trim is not None:
                trim(0)
            return ch
    built = build()
    # The loop in CHUNKS pieces, the fastest piece counted (a shared machine's pauses left out).
    size = BUILDS[loop] // CHUNKS
    per_build = float("inf")
    for _ in range(CHUNKS):
        t0 = time.perf_counter()
        for _ in range(size):
            build()
        per_build = min(per_build, (time.perf_counter() - t0) / size)
    if loop == "peer":
        q = rk.CCHQuery(built[1])
        dist = []
        for a in range(n):
            for b in range(n):
                r = q.run(a, b)
                dist.append(np.inf if r.distance is None else float(r.distance))
                del r  # the peer refuses a new query while a result is alive
    else:
        q = t.CHQuery(built)
        dist = [q.distance(a, b) for a in range(n) for b in range(n)]
    del kept
    print(json.dumps({"per_build": per_build, "distances": dist}))


def run(loop, heap):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", loop, heap],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2, metavar=("LOOP", "HEAP"))
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    n = grid()[0]
    got = {(loop, heap): run(loop, heap) for heap in HEAPS for loop in LOOPS}
    reference = got[("peer", "fresh")]["distances"]
    for key, value in got.items():
        assert value["distances"] == reference, f"{key}: distances disagree with routingkit-cch"
    us = {key: value["per_build"] * 1e6 for key, value in got.items()}
    print(f"{BUILDS['ours']:,} builds of a {n}-node grid ({BUILDS['old']:,} of the old build), each loop in a "
          f"fresh interpreter; "
          f"holes: {PIECES * PIECE / 1e6:.0f} MB freed in pieces of {PIECE:,} bytes")
    print(f"{'us per build':<14}{'build_ch':>12}{'build_ch + malloc_trim (old)':>31}{'routingkit-cch':>17}")
    for heap in HEAPS:
        print(f"{heap:<14}{us[('ours', heap)]:12.1f}{us[('old', heap)]:31.1f}{us[('peer', heap)]:17.1f}")
    ours_ratio = us[("ours", "holes")] / us[("ours", "fresh")]
    old_ratio = us[("old", "holes")] / us[("old", "fresh")]
    peer_ratio = us[("peer", "holes")] / us[("peer", "fresh")]
    print(f"holes / fresh: build_ch {ours_ratio:.2f} (goal: at most 2); the old build with its trim "
          f"{old_ratio:.2f}; routingkit-cch {peer_ratio:.2f}")
    for heap in HEAPS:
        print(f"build_ch against the old build, {heap} heap: old / ours = "
              f"{us[('old', heap)] / us[('ours', heap)]:.2f} (goal: at least 1)")
    for heap in HEAPS:
        print(f"build, {heap} heap: ours {us[('ours', heap)]:.1f} us   routingkit-cch (order + customise) "
              f"{us[('peer', heap)]:.1f} us   ratio = {us[('peer', heap)] / us[('ours', heap)]:.2f}")


if __name__ == "__main__":
    main()
