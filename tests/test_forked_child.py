"""Parallel kernels in a process made by fork() after the parent ran a team of threads. The child
inherits the thread runtime's record of the parent's team but not its threads; a team started on
that record waits for them for ever. A child keeps every core only where its parent had a single
thread at the fork, and so no such record of any library's team."""
import math
import multiprocessing
import os
import pickle
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as h
from area_fixtures import graph, polygon
from osm_oracle import city
from test_metrics import grid_arcs

# A child that needs longer than this is taken to hang (each call below takes milliseconds).
DEADLINE = 120.0

pytestmark = pytest.mark.skipif(t.max_threads() < 2, reason="one thread: the parent starts no team to inherit")


def plain(x):
    """A result record as nested lists and dicts of its fields, comparable with ==."""
    if x is None or isinstance(x, (bool, int, str)):
        return x
    if isinstance(x, float):
        return "nan" if math.isnan(x) else x
    if isinstance(x, np.ndarray):
        return plain(x.tolist())
    if isinstance(x, (list, tuple)):
        return [plain(v) for v in x]
    if isinstance(x, dict):
        return {k: plain(v) for k, v in x.items()}
    if hasattr(type(x), "__members__"):  # an enumeration
        return x.name
    fields = [n for n in dir(x) if not n.startswith("_") and not callable(getattr(x, n))]
    return {n: plain(getattr(x, n)) for n in fields}


def in_forked_child(call):
    """plain(call()) worked out in a child made by os.fork; the child is killed if it is not done by
    the deadline."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                outcome = ("result", plain(call()))
            except BaseException as e:  # the parent reports it
                outcome = ("error", repr(e))
            with os.fdopen(write_end, "wb") as out:
                out.write(pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + DEADLINE
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"the forked child did not return within {DEADLINE} s")
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    kind, value = pickle.loads(data)
    assert kind == "result", value
    return value


STEP = 0.001  # degrees between grid neighbours, about 100 m


def coordinate_grid(side):
    """side x side two-way unit grid from (38.0, -78.0), with its hierarchy and shortcut index."""
    coords = [(38.0 + STEP * i, -78.0 + STEP * j) for i in range(side) for j in range(side)]
    g = graph(side * side, grid_arcs(side, side), coords)
    ch = t.build_ch(g)
    return g, ch, t.ShortcutIndex(ch)


def around(side):
    return polygon([(37.99, -78.01), (37.99, -77.99 + STEP * side), (38.01 + STEP * side, -77.99 + STEP * side),
                    (38.01 + STEP * side, -78.01)])


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    """A large grid (10,000 nodes: enough work for a team in each kernel that sizes its team by the
    work) and a small one, each with its hierarchy and shortcut index, the large one's hierarchy
    also saved; then a team of threads in this process, as the children's parent."""
    large, small = coordinate_grid(100), coordinate_grid(10)
    path = tmp_path_factory.mktemp("fork") / "large.ch"
    large[1].save(str(path))
    t.CHQuery(large[1]).distance_matrix([0], [1])  # a region that always starts a full team
    return {"large": large, "small": small, "saved": (large[0], str(path), None)}


def config(record, **fields):
    c = record()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def county(side):
    return config(t.CountyFragilityConfig, boundary=around(side), od_sample_count=10, betweenness_samples=8)


def betweenness(samples):
    return config(t.BetweennessConfig, sample_sources=samples)


def location(side, runs):
    return config(t.LocationFragilityConfig, center=t.Coord(38.0 + STEP * side / 2, -78.0 + STEP * side / 2),
                  radius_meters=1500.0, monte_carlo_runs=runs, sample_count=10)


def tiles(side):
    c = config(t.TileConfig, min_lat=38.0, max_lat=38.0 + STEP * side, min_lon=-78.0, max_lon=-78.0 + STEP * side,
               tile_size_meters=STEP * side * 111_000 / 3)  # 3 x 3 tiles
    c.location_config.monte_carlo_runs = 2
    c.location_config.sample_count = 10
    return c


def progressive(side, strategy):
    return config(t.ProgressiveFragilityConfig, base_config=county(side), monte_carlo_runs=3, k_max=1,
                  selection_strategy=strategy)


def parallel_build(g):
    # The parallel build runs threads of its own, not a team of the thread runtime's.
    query = t.CHQuery(t.build_ch_with_config(g, config(t.CHBuildConfig, parallel=True)))
    return [query.distance(s, d) for s in range(0, g.node_count, 7) for d in range(g.node_count)]


def loaded_hierarchy(g, path, _):
    """A hierarchy read from a file is checked against the graph on its first use with it."""
    ch = t.CH.load(path)
    return t.route_fragility(ch, t.ShortcutIndex(ch), g, 0, g.node_count - 1)


N = 100 * 100
# (name, scene, the call on (graph, hierarchy, shortcut index)): every kind of parallel region.
KERNELS = [
    ("distance_matrix", "small", lambda g, ch, ix: t.CHQuery(ch).distance_matrix([0, 5], list(range(100)))),
    ("edge_betweenness", "large", lambda g, ch, ix: t.edge_betweenness(g, betweenness(16))),
    ("route_fragility", "large", lambda g, ch, ix: t.route_fragility(ch, ix, g, 0, N - 1)),
    ("batch_fragility", "large",
     lambda g, ch, ix: t.batch_fragility(ch, ix, g, [(0, N - 1), (99, N - 100), (5, N - 7)])),
    ("edge_fragility", "small", lambda g, ch, ix: t.edge_fragility(ch, ix, g)),
    ("county_fragility_index", "large", lambda g, ch, ix: t.county_fragility_index(g, ch, ix, county(100))),
    ("location_fragility", "large", lambda g, ch, ix: t.location_fragility(g, ch, location(100, 3))),
    ("tiled_fragility_analysis", "small", lambda g, ch, ix: t.tiled_fragility_analysis(g, ch, tiles(10))),
    ("stochastic_fragility", "small", lambda g, ch, ix: t.stochastic_fragility(
        g, ch, ix, [0.1] * g.edge_count, config(t.StochasticFragilityConfig, monte_carlo_runs=4))),
    ("progressive monte carlo", "large",
     lambda g, ch, ix: t.progressive_fragility(g, ch, ix, progressive(100, t.SelectionStrategy.MONTE_CARLO))),
    ("progressive greedy", "small",
     lambda g, ch, ix: t.progressive_fragility(g, ch, ix, progressive(10, t.SelectionStrategy.GREEDY_FRAGILITY))),
    ("precompute_landmarks", "large", lambda g, ch, ix: t.precompute_landmarks(g, 4)),
    ("shortcut index", "large", lambda g, ch, ix: [t.ShortcutIndex(ch).size()]),
    ("loaded hierarchy", "saved", loaded_hierarchy),
    ("parallel build_ch", "small", lambda g, ch, ix: parallel_build(g)),
]


@pytest.mark.parametrize("name, scene, call", KERNELS, ids=[k[0] for k in KERNELS])
def test_kernel_in_forked_child_returns_the_parents_result(scenes, name, scene, call):
    run = lambda: call(*scenes[scene])  # noqa: E731
    expected = plain(run())
    assert in_forked_child(run) == expected


def test_algebraic_connectivity_in_forked_child(scenes):
    # Its methods race on threads of their own, not a team's; the child takes turns on one. The first
    # to converge answers, so the last digits may differ from the parent's.
    g = scenes["large"][0]
    assert in_forked_child(lambda: t.algebraic_connectivity(g)) == pytest.approx(t.algebraic_connectivity(g), rel=1e-9)


def test_forked_child_keeps_one_thread_whatever_cap_it_sets(scenes):
    g, ch, ix = scenes["large"]

    def kernels():
        return t.edge_betweenness(g, betweenness(16)), t.CHQuery(ch).distance_matrix([0], [N - 1])

    expected = plain(kernels())

    def capped():
        t.set_max_threads(8)
        return t.max_threads(), kernels()

    assert in_forked_child(capped) == [1, expected]
    assert t.max_threads() >= 2  # the parent keeps its team


def grid_betweenness(side):
    """Edge betweenness of a side x side grid (a team's worth of work from side 15 on)."""
    return t.edge_betweenness(t.Graph.from_edges(side * side, grid_arcs(side, side))).edge_scores


def osm_counts(path):
    g = t.load_osm_graph(path, t.SpeedProfile.car())
    return g.node_count, g.edge_count


@pytest.fixture(scope="module")
def pbf(tmp_path_factory):
    folder = tmp_path_factory.mktemp("osm")
    (folder / "city.osm").write_text(city(seed=3, n_ways=3000), encoding="utf-8")
    h.osm_convert(str(folder / "city.osm"), str(folder / "city.osm.pbf"))
    return str(folder / "city.osm.pbf")


# (name, the call, its inputs given the PBF file): the parent makes every call first. The OSM
# reader decodes PBF blocks on a thread pool, which a child must not share with its parent.
POOL_MAPS = [
    ("edge_betweenness", grid_betweenness, lambda pbf: [16, 17, 18, 19]),
    ("load_osm_graph", osm_counts, lambda pbf: [pbf] * 4),
]


@pytest.mark.parametrize("name, call, inputs", POOL_MAPS, ids=[m[0] for m in POOL_MAPS])
def test_fork_pool_maps_a_call_after_the_parent_made_it(scenes, pbf, name, call, inputs):
    args = inputs(pbf)
    expected = [call(a) for a in args]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map_async(call, args).get(timeout=DEADLINE) == expected


# Run as a script in a fresh interpreter, with the start method and what the parent does before it
# makes the pool: each of four workers gives its max_threads(), a distance matrix, which starts a
# full team there too, and the edge betweenness of a grid. Prints the parent's max_threads(), the
# workers', and whether every worker's results are the parent's. "fork in child" makes the pool in
# a child of the parent (after what it did), so the workers are the parent's grandchildren.
POOL_THREADS = """
import ctypes, multiprocessing, os, sys, threading
import _tarvik as t

SIDE = 20


def grid():
    arcs = []
    for u in range(SIDE * SIDE):
        if u % SIDE + 1 < SIDE:
            arcs += [(u, u + 1, 1), (u + 1, u, 1)]
        if u + SIDE < SIDE * SIDE:
            arcs += [(u, u + SIDE, 1), (u + SIDE, u, 1)]
    return t.Graph.from_edges(SIDE * SIDE, arcs)


def work(origin):
    query = t.CHQuery(t.build_ch(t.make_random_graph(300, 1200, seed=3)))
    return (t.max_threads(), query.distance_matrix([origin], list(range(300))).tolist(),
            t.edge_betweenness(grid()).edge_scores)


def hide_proc():
    # An empty file system over /proc, in a mount namespace of this process's own.
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000
    if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0
            or libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0):
        print("cannot hide /proc:", os.strerror(ctypes.get_errno()))
        sys.exit(0)


def foreign_team(library):
    members = ctypes.CDLL(library).team_members()
    assert members > 1, members


if __name__ == "__main__":
    method, before = sys.argv[1], sys.argv[2]
    parent = t.max_threads()
    if before == "kernel":
        work(0)
    elif before == "foreign team":
        foreign_team(sys.argv[3])
    elif before == "thread":
        threading.Thread(target=threading.Event().wait, daemon=True).start()
    elif before == "hidden proc":
        hide_proc()
    elif before == "odd name":
        with open("/proc/self/comm", "w") as comm:
            comm.write("a) R 9 9 9 9 (")
    if method == "fork in child":
        pid = os.fork()
        if pid:
            sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        method = "fork"
    context = multiprocessing.get_context(method)
    if method == "forkserver":
        context.set_forkserver_preload(["_tarvik"])
    with context.Pool(2) as pool:
        got = pool.map(work, range(4))
    print(parent, [g[0] for g in got], all(g[1:] == work(i)[1:] for i, g in enumerate(got)))
"""

# A team of four threads in a library of its own, built against the system's thread runtime: the
# runtime keeps the team's record in the calling thread, as it does for the module's teams.
FOREIGN_TEAM = """
int team_members(void) {
    int members = 0;
#pragma omp parallel num_threads(4) reduction(+ : members)
    members += 1;
    return members;
}
"""

# (start method, what the parent did before making the pool, the workers' threads: the parent's,
# or one). A worker keeps every core only where its parent had one thread when it forked and had
# not been held itself: any other thread may hold the record of a team, and so may a parent that
# was held (its own parent's record), and so may a parent whose threads cannot be counted.
WORKER_THREADS = [
    ("forkserver", "kernel", "parent's"),  # the server imported the module and ran nothing
    ("fork", "no kernel", "parent's"),
    ("fork", "kernel", "one"),
    ("fork", "foreign team", "one"),  # the team of another library, on the same runtime
    ("fork in child", "foreign team", "one"),  # the child has one thread but the parent's record
    ("fork", "thread", "one"),  # a Python thread alive at the fork
    ("fork", "hidden proc", "one"),  # the threads cannot be counted
    ("fork", "odd name", "parent's"),  # a command name with ")" and spaces in /proc/self/stat
]


@pytest.mark.parametrize("method, before, threads", WORKER_THREADS, ids=[" ".join(w[:2]) for w in WORKER_THREADS])
def test_pool_workers_keep_every_core_only_after_a_parent_with_one_thread(tmp_path, method, before, threads):
    script = tmp_path / "pool_threads.py"
    script.write_text(textwrap.dedent(POOL_THREADS))
    args = [sys.executable, str(script), method, before]
    if before == "foreign team":
        args.append(foreign_library(tmp_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the pool's workers and server too
        child.communicate()
        pytest.fail(f"the pool did not answer within {DEADLINE} s")
    assert child.returncode == 0, err[-2000:]
    if out.startswith("cannot hide /proc"):
        pytest.skip(out.strip())
    parent, workers, same = re.fullmatch(r"(\d+) \[(.*)\] (True|False)\n", out).groups()
    want = parent if threads == "parent's" else "1"
    assert int(parent) >= 2 and workers.split(", ") == [want] * 4 and same == "True", out


def foreign_library(folder):
    """FOREIGN_TEAM built with the system's C compiler and OpenMP into `folder`; skips without one."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    (folder / "team.c").write_text(FOREIGN_TEAM)
    library = folder / "libteam.so"
    r = subprocess.run([compiler, "-fopenmp", "-shared", "-fPIC", "-o", str(library), str(folder / "team.c")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("the C compiler builds no OpenMP library: " + r.stderr.strip()[-500:])
    return str(library)


def test_every_entry_point_that_starts_a_team_is_wrapped():
    # The wrappers in src/core/team_size.cpp note a team before the runtime starts it; a region
    # compiled to another entry point would start a team without the note, and a child forked
    # afterwards would wait for its threads for ever.
    r = subprocess.run(["nm", "-D", "--undefined-only", t.__file__], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("nm cannot list the module's imports: " + r.stderr.strip())
    starters = {m.group(1) for m in re.finditer(r"\b(GOMP_(?:parallel|teams)\w*)", r.stdout)}
    assert starters <= {"GOMP_parallel", "GOMP_parallel_sections"}, starters
