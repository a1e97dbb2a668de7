"""OpenStreetMap road graphs: way rules against an independent reader, formats, failures, real data."""
import bz2
import gzip
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from collections import Counter

import numpy as np
import pytest

import _tarvik as t
import _tarvik_testing as h
from lock_probe import assert_holds, assert_releases
from osm_oracle import (CAR, as_counter, city, expected_edges, haversine, lacking_first_way, loaded_edges, o5m_from_xml,
                        osm_xml)
from shared_data import data_path, need

LOCATION_ERROR = "location for one or more nodes not found in node location index"
DATA = data_path("osm")


def write(tmp_path, text, name="map.osm"):
    p = tmp_path / name
    if isinstance(text, bytes):
        p.write_bytes(text)
    else:
        p.write_text(text, encoding="utf-8")
    return str(p)


def load(path, **kw):
    return t.load_osm_graph_with_metadata(path, **kw)


#   1 ---- 2 ---- 3        a straight street of three nodes, about 78 m per segment
LINE = [(1, "45.0000000", "7.0000000"), (2, "45.0000000", "7.0010000"), (3, "45.0000000", "7.0020000")]


def street(tags, refs=(1, 2, 3), nodes=LINE):
    return osm_xml(nodes, [(10, list(refs), list(tags))])


def edge_pairs(g):
    """Edges as (from coordinate, to coordinate) pairs, independent of node numbering."""
    s, d, _ = g.to_coo()
    xy = [tuple(c) for c in g.node_coordinates()]
    return Counter((xy[a], xy[b]) for a, b in zip(s, d))


# --- the way rules against the independent reader ------------------------------------------------

@pytest.mark.parametrize("bidirectional", [True, False])
@pytest.mark.parametrize("speeds", [CAR, {"residential": 25.0, "footway": 5.0, "track": 12.5}])
def test_generated_city_matches_independent_reader(tmp_path, bidirectional, speeds):
    text = city()
    g, md = load(write(tmp_path, text), speed_profile=speeds, bidirectional=bidirectional)
    want = expected_edges(text, speeds, bidirectional)
    assert g.edge_count == len(want)
    assert as_counter(loaded_edges(g, md)) == as_counter(want)
    # every node ends an edge and sits at its file location
    ends = {c for e in want for c in (e[0], e[1])}
    assert g.node_count == len(ends)
    assert {tuple(c) for c in g.node_coordinates()} == ends


def test_weights_are_length_over_speed_in_seconds(tmp_path):
    g, md = load(write(tmp_path, street([("highway", "tertiary")])), bidirectional=False)
    a, b = (45.0, 7.0), (45.0, 7.001)
    assert g.to_coo()[2][0] == pytest.approx(haversine(a, b) / (50.0 / 3.6), rel=1e-14)
    # 500 m at 50 km/h is 36 s: place the second node 500 m north along a meridian
    dlat = 500.0 / (12742000.0 / 2) / 0.017453292519943295
    lat = round(45.0 + dlat, 7)
    nodes = [(1, "45.0000000", "7.0000000"), (2, f"{lat:.7f}", "7.0000000")]
    g, _ = load(write(tmp_path, street([("highway", "tertiary")], refs=(1, 2), nodes=nodes)))
    assert g.to_coo()[2][0] == pytest.approx(36.0, abs=0.01)


def test_both_entry_points_give_the_same_graph(tmp_path):
    path = write(tmp_path, city(seed=3, n_ways=600))
    g1 = t.load_osm_graph(path, t.SpeedProfile.car())
    g2, _ = t.load_osm_graph_with_metadata(path, t.SpeedProfile.car(), True)
    g3 = t.load_osm_graph(pbf_path=path, speed_profile=t.SpeedProfile.car())
    for a, b in zip(g1.to_coo() + (g1.node_coordinates(),), g2.to_coo() + (g2.node_coordinates(),)):
        assert np.array_equal(a, b)
    for a, b in zip(g1.to_coo(), g3.to_coo()):
        assert np.array_equal(a, b)


def test_csr_order_keeps_file_order_forward_before_reverse(tmp_path):
    #   1 -- 2 -- 3 with a second way 2 -> 1: node 2's edges are, in order,
    #   2->1 (reverse of the first segment), 2->3 (forward), then 2->1 of way 11 (one-way)
    text = osm_xml(LINE, [(10, [1, 2, 3], [("highway", "residential"), ("name", "first")]),
                          (11, [2, 1], [("highway", "residential"), ("oneway", "yes"), ("name", "second")])])
    g, md = load(write(tmp_path, text))
    s, d, _ = g.to_coo()
    xy = [tuple(c) for c in g.node_coordinates()]
    node2 = xy.index((45.0, 7.001))
    mine = [i for i in range(g.edge_count) if s[i] == node2]
    assert [(xy[d[i]], md.get("name")[i]) for i in mine] == [
        ((45.0, 7.0), "first"), ((45.0, 7.002), "first"), ((45.0, 7.0), "second")]


@pytest.mark.parametrize("cls,oneway,one_way", [
    ("residential", "yes", True), ("residential", "1", True), ("residential", "true", True),
    ("residential", "-1", False), ("residential", "Yes", False), ("residential", "no", False),
    ("residential", "TRUE", False), ("residential", None, False),
    ("motorway", "no", True), ("motorway", None, True), ("motorway_link", "-1", True),
    ("trunk", None, False),
])
def test_oneway_rules(tmp_path, cls, oneway, one_way):
    tags = [("highway", cls)] + ([("oneway", oneway)] if oneway is not None else [])
    g, _ = load(write(tmp_path, street(tags)))
    forward = Counter({((45.0, 7.0), (45.0, 7.001)): 1, ((45.0, 7.001), (45.0, 7.002)): 1})
    backward = Counter({(b, a): c for (a, b), c in forward.items()})
    assert edge_pairs(g) == (forward if one_way else forward + backward)
    g, _ = load(write(tmp_path, street(tags)), bidirectional=False)
    assert edge_pairs(g) == forward


def test_self_loop_and_shared_segments_are_kept(tmp_path):
    text = osm_xml(LINE, [(10, [1, 2, 2, 3], [("highway", "residential")]),
                          (11, [1, 2], [("highway", "primary"), ("name", "P")])])
    g, md = load(write(tmp_path, text))
    s, d, w = g.to_coo()
    loops = [i for i in range(g.edge_count) if s[i] == d[i]]
    assert len(loops) == 2 and all(w[i] == 0.0 for i in loops)
    xy = [tuple(c) for c in g.node_coordinates()]
    par = [(md.get("highway")[i], w[i]) for i in range(g.edge_count)
           if (xy[s[i]], xy[d[i]]) == ((45.0, 7.0), (45.0, 7.001))]
    assert sorted(c for c, _ in par) == ["primary", "residential"]
    assert par[0][1] != par[1][1]  # each with its own speed


def test_out_of_range_coordinates_skip_only_the_segment(tmp_path):
    nodes = LINE + [(4, "90.0000000", "180.0000000"), (5, "90.0000001", "7.0"), (6, "45.0", "-180.0000001")]
    text = osm_xml(nodes, [(10, [1, 2, 5, 3, 4], [("highway", "residential")]),
                           (11, [6, 1], [("highway", "residential")])])
    g, _ = load(write(tmp_path, text), bidirectional=False)
    assert edge_pairs(g) == Counter({((45.0, 7.0), (45.0, 7.001)): 1, ((45.0, 7.002), (90.0, 180.0)): 1})
    assert g.node_count == 4


@pytest.mark.parametrize("speeds", [{}, {"motorway": 100.0}])
def test_no_road_class_in_file_gives_empty_graph(tmp_path, speeds):
    g, md = load(write(tmp_path, street([("highway", "residential")])), speed_profile=speeds)
    assert repr(g) == "Graph(nodes=0, edges=0)"
    assert not g.has_coordinates
    assert md.keys == [] and repr(md) == "EdgeMetadata(keys=[])"
    assert [a.tolist() for a in g.to_coo()] == [[], [], []]
    assert t.load_osm_graph(write(tmp_path, street([("highway", "residential")])), speeds).node_count == 0


def test_ways_with_fewer_than_two_nodes_or_no_class_yield_nothing(tmp_path):
    text = osm_xml(LINE, [(10, [1], [("highway", "residential")]), (11, [1, 2], [("building", "yes")]),
                          (12, [2, 3], [("highway", "path")]), (13, [], [("highway", "primary")])])
    g, _ = load(write(tmp_path, text))
    assert (g.node_count, g.edge_count) == (0, 0)


# --- location failures -----------------------------------------------------------------------------

@pytest.mark.parametrize("ways,nodes", [
    ([(10, [1, 2, 3], [("highway", "residential")]), (11, [1, 7], [("building", "yes")])], LINE),
    ([(10, [1, 2, 7], [("waterway", "river")])], LINE),
    ([(10, [-1, -2], [("highway", "residential")])], [(-1, "45.0", "7.0"), (-2, "45.0", "7.001")]),
    ([(10, [1, -2], [("highway", "residential")])], LINE + [(-2, "45.0", "7.001")]),
    ([(10, [1, 2], [("highway", "residential")])], [(1, "45.0", "7.0")]),
], ids=["building-outside", "river-outside", "negative-ids", "one-negative", "missing-road-node"])
def test_unresolved_node_location_fails(tmp_path, ways, nodes):
    path = write(tmp_path, osm_xml(nodes, ways))
    for call in (lambda: load(path), lambda: t.load_osm_graph(path, {})):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == LOCATION_ERROR


def test_node_after_its_way_fails(tmp_path):
    text = ('<osm version="0.6"><node id="1" lat="45" lon="7"/>'
            '<way id="10"><nd ref="1"/><nd ref="2"/><tag k="highway" v="residential"/></way>'
            '<node id="2" lat="45" lon="7.001"/></osm>')
    with pytest.raises(RuntimeError, match="^" + LOCATION_ERROR + "$"):
        load(write(tmp_path, text))


def test_unsorted_and_interleaved_ids_resolve(tmp_path):
    # nodes out of id order, some arriving between ways (only ways after them may use them)
    text = ('<osm version="0.6"><node id="30" lat="45" lon="7.002"/><node id="10" lat="45" lon="7"/>'
            '<node id="20" lat="45" lon="7.001"/>'
            '<way id="1"><nd ref="10"/><nd ref="20"/><tag k="highway" v="service"/></way>'
            '<node id="5" lat="45.001" lon="7"/><node id="40" lat="45.002" lon="7"/>'
            '<way id="2"><nd ref="20"/><nd ref="30"/><nd ref="5"/><nd ref="40"/><tag k="highway" v="service"/></way>'
            '</osm>')
    g, _ = load(write(tmp_path, text), bidirectional=False)
    assert edge_pairs(g) == Counter({((45.0, 7.0), (45.0, 7.001)): 1, ((45.0, 7.001), (45.0, 7.002)): 1,
                                     ((45.0, 7.002), (45.001, 7.0)): 1, ((45.001, 7.0), (45.002, 7.0)): 1})


# --- formats -------------------------------------------------------------------------------------

def test_every_format_loads_the_same_graph(tmp_path):
    # OPL writes a location outside the valid range as "no location": keep all in range here
    text = city(seed=11, n_ways=800, out_of_range=False)
    src = write(tmp_path, text, "city.osm")
    paths = [src]
    for name in ["city.osm.pbf", "city.opl", "city.osm.gz", "city.osm.bz2", "city.opl.gz"]:
        h.osm_convert(src, str(tmp_path / name))
        paths.append(str(tmp_path / name))
    paths.append(write(tmp_path, o5m_from_xml(text), "city.o5m"))
    # compressed by Python's own codecs as well
    paths.append(write(tmp_path, gzip.compress(text.encode()), "py.osm.gz"))
    paths.append(write(tmp_path, bz2.compress(text.encode()), "py.osm.bz2"))
    ref_g, ref_md = load(src)
    assert ref_g.edge_count > 1000
    for p in paths[1:]:
        g, md = load(p)
        for a, b in zip(ref_g.to_coo() + (ref_g.node_coordinates(),), g.to_coo() + (g.node_coordinates(),)):
            assert np.array_equal(a, b), p
        assert md.keys == ref_md.keys and all(md.get(k) == ref_md.get(k) for k in md.keys), p


# --- paths and speed tables that are refused ----------------------------------------------------

@pytest.mark.parametrize("path", ["", "-", "http://example.invalid/a.osm.pbf", "https://example.invalid/a.osm",
                                  "ftp://example.invalid/a.osm", "file:///tmp/a.osm", "HTTPS://example.invalid/a"])
def test_non_local_paths_are_refused(path):
    for call in (lambda: t.load_osm_graph(path, t.SpeedProfile.car()), lambda: load(path)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"Cannot open file for reading: '{path}' is not a local file path"


def test_local_name_containing_a_colon_is_read(tmp_path):
    p = write(tmp_path, street([("highway", "residential")]), "x:http:y.osm")
    assert load(p)[0].edge_count == 4


@pytest.mark.parametrize("bad", [0.0, -30.0, math.nan, math.inf, -math.inf])
def test_non_positive_or_non_finite_speeds_are_refused(tmp_path, bad):
    path = write(tmp_path, street([("highway", "residential")]))
    speeds = {"residential": 30.0, "service": bad, "track": bad}
    with pytest.raises(ValueError) as e:
        t.load_osm_graph(path, speeds)
    assert str(e.value) == "load_osm_graph: speed for 'service' must be positive and finite"
    with pytest.raises(ValueError) as e:
        load(path, speed_profile=speeds)
    assert str(e.value) == "load_osm_graph_with_metadata: speed for 'service' must be positive and finite"


def test_missing_file_and_unknown_suffix_fail(tmp_path):
    with pytest.raises(RuntimeError, match="No such file"):
        load(str(tmp_path / "absent.osm.pbf"))
    with pytest.raises(RuntimeError):
        load(write(tmp_path, street([("highway", "residential")]), "map.txt"))


# --- damaged and hostile files: always the reader's runtime error, never a crash ---------------------

def _hostile_files(tmp_path):
    text = city(seed=5, n_ways=300)
    src = write(tmp_path, text, "base.osm")
    pbf = str(tmp_path / "base.osm.pbf")
    h.osm_convert(src, pbf)
    pbf_bytes = open(pbf, "rb").read()
    raw = str(tmp_path / "raw.osm.pbf")
    h.osm_convert(src, raw, "pbf,pbf_compression=none")
    raw_bytes = open(raw, "rb").read()
    gz, bz, o5m = gzip.compress(text.encode()), bz2.compress(text.encode()), o5m_from_xml(text)
    cases = {
        "pbf-garbage.osm.pbf": os.urandom(0) + bytes(range(256)) * 4,
        "pbf-huge-header.osm.pbf": b"\x7f\xff\xff\xff" + b"\x00" * 64,
        "pbf-huge-blob.osm.pbf": pbf_bytes[:4] + pbf_bytes[4:14] + b"\xff\xff\xff\x7f" + pbf_bytes[18:40],
        "xml-unclosed.osm": text[: len(text) // 2],
        "xml-bad-lat.osm": "<osm version='0.6'><node id='1' lat='x' lon='7'/></osm>",
        "xml-huge-lat.osm": "<osm version='0.6'><node id='1' lat='99999999999' lon='7'/></osm>",
        "xml-not-xml.osm": "\x00\x01 not xml at all <<<",
        "xml-bad-id.osm": "<osm version='0.6'><node id='abc' lat='45' lon='7'/></osm>",
        "xml-no-version.osm": "<osm><node id='1' lat='45' lon='7'/></osm>",
        "gz-truncated.osm.gz": gz[: len(gz) // 2],
        "gz-garbage.osm.gz": b"\x1f\x8b\x08\x00" + bytes(range(200)),
        "bz2-truncated.osm.bz2": bz[: len(bz) // 2],
        "bz2-garbage.osm.bz2": b"BZh9" + bytes(range(200)),
        "opl-garbage.opl": "n1 v1 x7.0 y45.0\nw10 Nn1,n2 Thighway=residential\n%%%% !!!\n",
        "o5m-truncated.o5m": o5m[: len(o5m) // 2],
        "o5m-garbage.o5m": b"\xff\xe0\x04o5m2\x10\xff\xff\xff\xff\x0f" + bytes(range(50)),
    }
    for cut in (1, 5, 13, 100, len(pbf_bytes) // 3, len(pbf_bytes) - 7):
        cases[f"pbf-cut-{cut}.osm.pbf"] = pbf_bytes[:cut]
    rng = np.random.default_rng(1)
    for k in range(12):
        b = bytearray(pbf_bytes)
        for pos in rng.integers(0, len(b), size=4):
            b[pos] = int(rng.integers(0, 256))
        cases[f"pbf-flip-{k}.osm.pbf"] = bytes(b)
        b = bytearray(raw_bytes)
        for pos in rng.integers(0, len(b), size=4):
            b[pos] = int(rng.integers(0, 256))
        cases[f"raw-flip-{k}.osm.pbf"] = bytes(b)
        o = bytearray(o5m)
        for pos in rng.integers(8, len(o), size=4):
            o[pos] = int(rng.integers(0, 256))
        cases[f"o5m-flip-{k}.o5m"] = bytes(o)
    return {name: write(tmp_path, data, name) for name, data in cases.items()}


def test_damaged_files_raise_runtime_error(tmp_path):
    must_fail = {"pbf-garbage", "pbf-huge-header", "pbf-huge-blob", "xml-unclosed", "xml-bad-lat", "xml-huge-lat",
                 "xml-not-xml", "xml-bad-id", "xml-no-version",
                 "gz-truncated", "gz-garbage", "bz2-truncated", "bz2-garbage", "opl-garbage", "o5m-garbage"}
    for name, path in _hostile_files(tmp_path).items():
        try:
            g, md = load(path)
        except RuntimeError:
            continue
        # some damage still decodes (a flipped tag byte, a cut at a block boundary): then the
        # result must at least be a consistent graph
        assert name.split(".")[0] not in must_fail, name
        s, d, w = g.to_coo()
        assert len(s) == g.edge_count and (g.edge_count == 0 or max(s.max(), d.max()) < g.node_count)
        assert all(len(md.get(k)) == g.edge_count for k in md.keys)


def open_descriptors():
    return len(os.listdir("/dev/fd"))


def test_failing_pbf_loads_leave_no_descriptor(tmp_path):
    # One file fails in the library's parser (cut short); the other in the loader, at its first
    # way (a node it lacks), while the parser still has blocks of 29,999 more ways to go.
    cut = str(tmp_path / "cut.osm.pbf")
    h.osm_convert(write(tmp_path, city(seed=4, n_ways=2000), "whole.osm"), cut)
    data = open(cut, "rb").read()
    open(cut, "wb").write(data[: len(data) // 2])
    lacking = str(tmp_path / "lacking.osm.pbf")
    ways = [(10, [1, 2, 4], [("highway", "residential")])]
    ways += [(w, [1, 2, 3], [("highway", "residential")]) for w in range(11, 30010)]
    h.osm_convert(write(tmp_path, osm_xml(LINE, ways), "lacking.osm"), lacking)
    before = open_descriptors()
    for k in range(100):
        with pytest.raises(RuntimeError):
            t.load_osm_graph((cut, lacking)[k % 2], t.SpeedProfile.car())
    assert open_descriptors() == before


def run_script(script, args, env, deadline):
    """Runs `script` with `args` in a fresh interpreter, with `env` added to this one's environment;
    the child and all it started are killed at the deadline (seconds). Its status, output, errors."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    child = subprocess.Popen([sys.executable, "-c", script, *args], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"the child did not end within {deadline} s")
    return child.returncode, out, err


# Run as a script: loads argv[1] argv[2] times; prints every distinct outcome, then the threads and
# descriptors the process holds beyond those it held before the loads (a thread that was joined
# may stay listed an instant longer: it is given a few seconds to go).
REPEATED_LOADS = """
import json, os, sys, time
import _tarvik as t
count = lambda: (len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")))
before = count()
outcomes = set()
for _ in range(int(sys.argv[2])):
    try:
        t.load_osm_graph(sys.argv[1], t.SpeedProfile.car())
        outcomes.add("loaded")
    except Exception as e:
        outcomes.add(f"{type(e).__name__}: {e}")
deadline = time.monotonic() + 5
while count() != before and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps([sorted(outcomes), count()[0] - before[0], count()[1] - before[1]]))
"""


def lacking_in_format(folder, name, n_ways):
    """lacking_first_way(n_ways) written as `name` (its suffix names the format)."""
    text = lacking_first_way(n_ways)
    path = str(folder / name)
    if name.endswith(".o5m"):
        open(path, "wb").write(o5m_from_xml(text))
    elif name.endswith(".osm.gz"):
        open(path, "wb").write(gzip.compress(text.encode()))
    elif name.endswith(".osm.bz2"):
        open(path, "wb").write(bz2.compress(text.encode()))
    elif name.endswith(".osm"):
        open(path, "w").write(text)
    else:
        h.osm_convert(lacking_in_format(folder, "source.osm", n_ways), path)
    return path


def helsinki_as_osm_gz(folder, name, n_ways):
    path = str(folder / name)
    h.osm_convert(_real("helsinki-incomplete.osm.pbf"), path)
    return path


# (file, how it is made, ways, loads in one child). The loader gives up at the first buffer, while
# the parser is still in the middle of a chunk, most likely inside a way's tags; in the 45 MB file
# the read thread also still waits for room in a full input queue.
FAILING_LOADS = [
    ("lacking.osm", lacking_in_format, 3600, 25),
    ("lacking.osm.gz", lacking_in_format, 3600, 25),
    ("lacking.osm.bz2", lacking_in_format, 3600, 25),
    ("lacking.osm.pbf", lacking_in_format, 3600, 25),
    ("lacking.opl", lacking_in_format, 3600, 25),
    ("lacking.o5m", lacking_in_format, 3600, 25),
    ("lacking-45MB.osm", lacking_in_format, 36000, 3),
    ("helsinki-incomplete.osm.gz", helsinki_as_osm_gz, None, 25),
]


@pytest.mark.parametrize("name, make, n_ways, loads", FAILING_LOADS, ids=[row[0] for row in FAILING_LOADS])
def test_failing_loads_raise_and_leave_nothing_running(tmp_path, name, make, n_ways, loads):
    path = make(tmp_path, name, n_ways)
    status, out, err = run_script(REPEATED_LOADS, [path, str(loads)], {}, 300)
    assert status == 0, f"status {status}: {err[-2000:]}"
    outcomes, threads_left, descriptors_left = json.loads(out)
    assert outcomes == ["RuntimeError: " + LOCATION_ERROR]
    assert (threads_left, descriptors_left) == (0, 0)


# Run as a script: loads argv[1] with this user's processes limited to argv[2] more than it has
# (when root, as nobody: root's own processes are never limited). Prints how the load ended.
LIMITED_THREADS = """
import os, resource, sys
import _tarvik as t
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
uid = os.getuid()
def threads(p):
    try:
        return len(os.listdir(f"/proc/{p}/task")) if os.stat(f"/proc/{p}").st_uid == uid else 0
    except FileNotFoundError:  # the process ended meanwhile
        return 0
own = sum(threads(p) for p in os.listdir("/proc") if p.isdigit())
more = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NPROC, (own + more, own + more))
try:
    t.load_osm_graph(sys.argv[1], t.SpeedProfile.car())
    print("loaded")
except RuntimeError:
    print("RuntimeError")
"""


def zeros(path):
    with open(path, "wb") as f:
        f.truncate(16 << 20)


def lacking_45_mb(path):
    with open(path, "w") as f:
        f.write(lacking_first_way(36000))


# (file, how it is made, threads that can start, environment). A PBF file of 16 MiB asks for 16
# decoding threads (with 32 allowed); the fifth cannot start. A load of XML starts one decoding
# thread and a read thread; its parser's thread cannot start, while the read thread reads on into
# an input queue of two chunks that nothing reads.
THREAD_LIMITS = [("big.osm.pbf", zeros, 4, {}),
                 ("lacking.osm", lacking_45_mb, 2, {"OSMIUM_MAX_INPUT_QUEUE_SIZE": "2"})]


@pytest.mark.parametrize("name, make, more, extra", THREAD_LIMITS, ids=[row[0] for row in THREAD_LIMITS])
def test_load_whose_decoding_threads_cannot_all_start_raises(name, make, more, extra):
    # The threads already started must be stopped and the load must raise, not wait for ever.
    if not os.path.isdir("/proc/self/task"):
        pytest.skip("no /proc: this user's processes cannot be counted")
    folder = tempfile.mkdtemp()  # readable by nobody, unlike tmp_path
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, name)
        make(path)
        os.chmod(path, 0o644)
        status, out, err = run_script(LIMITED_THREADS, [path, str(more)],
                                      dict(OMP_NUM_THREADS="32", OPENBLAS_NUM_THREADS="1", **extra), 120)
    finally:
        shutil.rmtree(folder)
    assert status == 0, err[-2000:]
    assert out == "RuntimeError\n"


def test_release_of_the_interpreter_lock(tmp_path):
    path = write(tmp_path, city(seed=2, n_ways=2500))
    g, md = load(path)
    assert_releases(lambda: t.load_osm_graph(path, t.SpeedProfile.car()))
    assert_releases(lambda: load(path))
    # One estimate here takes under a millisecond, too short to tell: forty in a row keep the lock
    # all along too, and a release in any of them would show.
    assert_holds(lambda: [t.estimate_capacity(md) for _ in range(40)])


# --- real extracts (skipped when the data folder is absent) -----------------------------------------

REAL = [
    ("monaco-2012.osm.gz", 3050, 5192, 3205, 9360.9),
    ("monaco-2012.osm.pbf", 3050, 5192, 3205, 9360.9),
    ("monaco-2012.osm.bz2", 3050, 5192, 3205, 9360.9),
    ("monaco-2012.opl", 3050, 5192, 3205, 9360.9),
    ("monaco-2012.o5m", 3050, 5192, 3205, 9360.9),
    ("columbus-oh.osm.pbf", 41950, 89008, 48145, 492143.7),
    ("andorra-2025-01-19.osm.pbf", 35493, 65374, 36443, 95657.2),
    ("porto-2015.osm.pbf", 273499, 527806, 294223, 1737361.1),
]
ALL_KEYS = ["bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel"]


def _real(name):
    return need(os.path.join(DATA, name))


@pytest.mark.parametrize("name,n,m,m_one,wsum", REAL, ids=[r[0] for r in REAL])
def test_real_extracts(name, n, m, m_one, wsum):
    p = _real(name)
    g, md = load(p)
    assert (g.node_count, g.edge_count) == (n, m)
    assert round(float(g.to_coo()[2].sum()), 1) == wsum
    assert md.keys == ALL_KEYS and len(md.get("highway")) == m
    g1, _ = load(p, bidirectional=False)
    assert g1.edge_count == m_one
    assert t.load_osm_graph(p, t.SpeedProfile.car()).edge_count == m


def test_real_incomplete_extract_fails_with_location_error():
    with pytest.raises(RuntimeError, match="^" + LOCATION_ERROR + "$"):
        t.load_osm_graph(_real("helsinki-incomplete.osm.pbf"), t.SpeedProfile.car())


def test_real_monaco_formats_agree():
    ref = load(_real("monaco-2012.osm.pbf"))
    for name in ["monaco-2012.osm.gz", "monaco-2012.osm.bz2", "monaco-2012.opl", "monaco-2012.o5m"]:
        g, md = load(_real(name))
        assert all(np.array_equal(a, b) for a, b in zip(ref[0].to_coo(), g.to_coo()))
        assert np.array_equal(ref[0].node_coordinates(), g.node_coordinates())
        assert all(md.get(k) == ref[1].get(k) for k in ALL_KEYS)
