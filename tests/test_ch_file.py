"""Hierarchy file TACH: round trips, older versions written by an independent struct writer,
and hostile files for both readers."""
import os
import random
import struct

import numpy as np
import pytest
import scipy.sparse.csgraph as csg

import _tarvik as t
import _tarvik_testing as th

from test_blocked import expansion
from test_ch import INVALID, check_invariants, lightest, make_graph, nx_all_pairs, random_multigraph

FIELDS = ["up_offsets", "up_targets", "up_weights", "up_middle", "down_offsets", "down_targets",
          "down_weights", "down_middle", "level", "order"]


def vec(fmt, values):
    return struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}{fmt}", *values)


def compact(targets, weights):
    body = b"".join(struct.pack("<IId", tg, 0xDEADBEEF, w) for tg, w in zip(targets, weights))
    return struct.pack("<Q", len(targets)) + body


def write_tach(a, version=4, middles=None):
    """Bytes of a hierarchy file in `version`, from a record given as arrays."""
    out = [b"TACH", struct.pack("<II", version, a["num_nodes"])]
    for side in ("up", "down"):
        out.append(vec("I", a[side + "_offsets"]))
        if version >= 3:
            out += [vec("I", a[side + "_targets"]), vec("d", a[side + "_weights"])]
        else:
            out.append(compact(a[side + "_targets"], a[side + "_weights"]))
        out.append(vec("I", a[side + "_middle"]))
    out.append(vec("I" if version == 4 else "H", a["level"]))
    out.append(vec("I", a["order"]))
    if version >= 2:
        items = list((middles if middles is not None else a["arc_middle"]).items())
        out.append(struct.pack("<I", len(items)))
        out += [struct.pack("<QI", k, m) for k, m in items]
    return b"".join(out)


def read_tach(data):
    """Independent reader of version 4: the record as arrays, checking the file ends exactly."""
    assert data[:4] == b"TACH"
    version, n = struct.unpack_from("<II", data, 4)
    assert version == 4
    pos, a = 12, {"num_nodes": n}
    for name in FIELDS:
        (count,) = struct.unpack_from("<Q", data, pos)
        fmt = "d" if name.endswith("weights") else "I"
        a[name] = list(struct.unpack_from(f"<{count}{fmt}", data, pos + 8))
        pos += 8 + count * struct.calcsize(fmt)
    (m,) = struct.unpack_from("<I", data, pos)
    pos += 4
    a["arc_middle"] = {}
    for _ in range(m):
        k, mid = struct.unpack_from("<QI", data, pos)
        a["arc_middle"][k] = mid
        pos += 12
    assert pos == len(data)
    return a


@pytest.fixture
def sample(tmp_path):
    arcs = random_multigraph(31, 40, 120, zero=False)
    ch = t.build_ch(make_graph(40, arcs))
    return arcs, ch, th.ch_arrays(ch)


def load_both(path):
    return [th.ch_arrays(t.CH.load(str(path))), th.ch_load_mmap(str(path))]


def test_round_trip_and_layout(sample, tmp_path):
    arcs, ch, a = sample
    path = tmp_path / "h.tach"
    ch.save(str(path))
    assert read_tach(path.read_bytes()) == a
    for loaded in load_both(path):
        assert loaded == a
    back = t.CH.load(str(path))
    assert repr(back) == repr(ch)
    # The loaded hierarchy answers like the built one, also when saved again.
    back.save(str(tmp_path / "again.tach"))
    assert (tmp_path / "again.tach").read_bytes() == path.read_bytes() or \
        read_tach((tmp_path / "again.tach").read_bytes()) == a
    check_invariants(back, 40, arcs)
    q, expected = t.CHQuery(back), nx_all_pairs(40, arcs)
    assert np.array_equal(q.distance_matrix(list(range(40)), list(range(40))), expected)


def test_empty_hierarchy_is_104_bytes(tmp_path):
    path = tmp_path / "empty.tach"
    t.build_ch(make_graph(0, [])).save(str(path))
    data = path.read_bytes()
    assert len(data) == 104
    assert data == write_tach({"num_nodes": 0, "up_offsets": [0], "down_offsets": [0], "arc_middle": {},
                               **{f: [] for f in FIELDS if not f.endswith("offsets")}})
    assert repr(t.CH.load(str(path))) == "CH(nodes=0, up_edges=0, down_edges=0)"


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_older_versions(sample, tmp_path, version):
    arcs, ch, a = sample
    path = tmp_path / f"v{version}.tach"
    # Repeated keys: the last occurrence wins.
    middles = dict(a["arc_middle"])
    key = next(iter(middles))
    data = write_tach(a, version, middles)
    if version >= 2:
        m_at = len(data) - 12 * len(middles) - 4
        assert struct.unpack_from("<I", data, m_at)[0] == len(middles)
        data = data[:m_at] + struct.pack("<I", len(middles) + 2) + data[m_at + 4:] + \
            struct.pack("<QI", key, 12345) + struct.pack("<QI", key, middles[key])
    path.write_bytes(data + b"trailing bytes are ignored")
    # A version-1 file has no table: the reader makes it from the arcs' middles as the builder
    # does, save the loops, which the arc arrays do not hold.
    table = a["arc_middle"] if version > 1 else {k: m for k, m in a["arc_middle"].items() if k >> 32 != k & INVALID}
    for loaded in load_both(path):
        assert loaded == dict(a, arc_middle=table)
    q = t.CHQuery(t.CH.load(str(path)))
    dist = nx_all_pairs(40, arcs)
    light = lightest(arcs)
    for s in range(0, 40, 3):
        for v in range(40):
            r = q.route(s, v)
            assert r.distance == dist[s, v]
            if r.path:
                assert all((x, y) in light for x, y in zip(r.path, r.path[1:]))


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled"])
def test_middle_entries_in_any_order(sample, tmp_path, order):
    arcs, ch, a = sample
    entries = sorted(a["arc_middle"].items())
    (k1, _), (k2, m2) = entries[-1], entries[len(entries) // 2]
    if order == "descending":
        entries.reverse()
    elif order == "shuffled":
        random.Random(5).shuffle(entries)
    # Repeated keys keep their last value: the largest key first appears with a wrong middle, one
    # from the middle of the range three more times, first out of range (the file would fail
    # validation if that value stayed), last with its own value after every other entry.
    entries = [(k1, 7), (k2, 0xFFFFFFFE), (k2, 3)] + entries + [(k2, m2)]
    path = tmp_path / f"{order}.tach"
    path.write_bytes(write_tach(a, 4, {})[:-4] + struct.pack("<I", len(entries)) +
                     b"".join(struct.pack("<QI", k, m) for k, m in entries))
    for loaded in load_both(path):
        assert loaded == a
    # Saved again, the entries come out once each.
    t.CH.load(str(path)).save(str(tmp_path / "again.tach"))
    assert read_tach((tmp_path / "again.tach").read_bytes()) == a


def test_middle_entries_in_any_order_with_ids_past_16_bits(tmp_path):
    # Node ids above 65535 on both ends of the keys: every 16-bit part of a key differs somewhere.
    n = 70000
    rng = random.Random(3)
    arcs = [(i, i + 1, float(rng.randint(1, 9))) for i in range(n - 1)]
    arcs += [(b, a, w) for a, b, w in arcs]
    arcs += [(rng.randrange(n), rng.randrange(n), 50.0) for _ in range(300)]
    a = th.ch_arrays(t.build_ch(make_graph(n, arcs)))
    shortcuts = sorted(k for k, m in a["arc_middle"].items() if m != INVALID)
    probes = shortcuts[:: len(shortcuts) // 6]
    entries = list(a["arc_middle"].items())
    rng.shuffle(entries)
    entries = [(probes[0], 0xFFFFFFFE)] + entries  # a repeat: the later entry stays
    path = tmp_path / "large.tach"
    path.write_bytes(write_tach(a, 4, {})[:-4] + struct.pack("<I", len(entries)) +
                     b"".join(struct.pack("<QI", key, mid) for key, mid in entries))
    for loaded in load_both(path):
        assert loaded == a
    # The same entries as a record without arc arrays: every split is a lookup in the map.
    middles = [(key >> 32, key & INVALID, mid) for key, mid in entries]
    for key in probes:
        u, v = key >> 32, key & INVALID
        walk = expansion(a["arc_middle"], u, v)
        assert th.unpack_edge_with_middles(n, a["level"], middles, u, v) == [u] + [y for _, y in walk]


@pytest.fixture(scope="module")
def chain_15000():
    """Arrays of the hierarchy of a two-way chain of 15,000 nodes with 300 chords: 64,339 arc_middle
    entries, just under 2^16."""
    n = 15000
    rng = random.Random(3)
    arcs = [(i, i + 1, float(rng.randint(1, 9))) for i in range(n - 1)]
    arcs += [(b, a, w) for a, b, w in arcs]
    arcs += [(rng.randrange(n), rng.randrange(n), 50.0) for _ in range(300)]
    return th.ch_arrays(t.build_ch(make_graph(n, arcs)))


@pytest.mark.parametrize("total", [2**16 - 1, 2**16])
def test_middle_entries_on_either_side_of_2_16(chain_15000, tmp_path, total):
    # Files of fewer than 2^16 entries and of 2^16 or more are put in key order by different sorts:
    # on both sides, repeated keys keep their last entry (the first ones hold a middle the file
    # would fail validation with).
    a = chain_15000
    entries = list(a["arc_middle"].items())
    assert len(entries) == 64339
    random.Random(total).shuffle(entries)
    entries = [(k, 0xFFFFFFFE) for k, _ in entries[: total - len(entries)]] + entries
    assert len(entries) == total
    path = tmp_path / "edge.tach"
    path.write_bytes(write_tach(a, 4, {})[:-4] + struct.pack("<I", len(entries)) +
                     b"".join(struct.pack("<QI", k, m) for k, m in entries))
    for loaded in load_both(path):
        assert loaded == a


def test_version_1_routes_expand_to_graph_arcs(tmp_path):
    # A chain 0 - 1 - 2 - 3 - 4 contracted from the inside needs shortcuts.
    arcs = [(i, i + 1, 1.0) for i in range(4)] + [(i + 1, i, 1.0) for i in range(4)]
    ch = t.build_ch(make_graph(5, arcs))
    path = tmp_path / "v1.tach"
    path.write_bytes(write_tach(th.ch_arrays(ch), 1))
    full = t.CHQuery(ch).route(0, 4)
    short = t.CHQuery(t.CH.load(str(path))).route(0, 4)
    assert short.distance == full.distance == 4.0
    assert short.path == full.path == [0, 1, 2, 3, 4]


def field_offsets(a):
    """Byte offset where each field of a version-4 file starts."""
    pos, offs = 12, {}
    for name in FIELDS:
        offs[name] = pos
        pos += 8 + len(a[name]) * (8 if name.endswith("weights") else 4)
    offs["arc_middle"] = pos
    return offs


def hostile_cases(a):
    good = write_tach(a)
    offs = field_offsets(a)
    cases = [
        ("short-magic", good[:3], "Invalid magic: expected TACH", "mmap CH: unexpected EOF", RuntimeError),
        ("bad-magic", b"TRVK" + good[4:], "Invalid magic: expected TACH", "mmap CH: invalid magic", RuntimeError),
        ("no-version", good[:6], "Failed to read uint32", "mmap CH: unexpected EOF", RuntimeError),
        ("version-0", good[:4] + struct.pack("<I", 0) + good[8:], "Unsupported CH version: 0", None, RuntimeError),
        ("version-5", good[:4] + struct.pack("<I", 5) + good[8:], "Unsupported CH version: 5", None, RuntimeError),
        ("version-huge", good[:4] + struct.pack("<I", 0xFFFFFFFF) + good[8:], "Unsupported CH version: 4294967295",
         None, RuntimeError),
        ("no-num-nodes", good[:10], "Failed to read uint32", "mmap CH: unexpected EOF", RuntimeError),
        ("cut-in-count", good[:offs["up_targets"] + 3], "Failed to read vector size", "mmap CH: unexpected EOF",
         RuntimeError),
        ("cut-in-data", good[:offs["up_weights"] + 13], "Failed to read vector data", "mmap CH: unexpected EOF",
         RuntimeError),
        ("cut-in-level", good[:offs["level"] + 10], "Failed to read vector data", "mmap CH: unexpected EOF",
         RuntimeError),
        ("no-middle-count", good[:offs["arc_middle"] + 2], "Failed to read uint32", "mmap CH: unexpected EOF",
         RuntimeError),
        ("cut-in-middles", good[:-5], "Failed to read arc middle entries", "mmap CH: unexpected EOF", RuntimeError),
        ("count-2^60", good[:offs["up_targets"]] + struct.pack("<Q", 1 << 60) + good[offs["up_targets"] + 8:],
         "Failed to read vector data", "mmap CH: unexpected EOF", RuntimeError),
        ("count-2^62", good[:offs["up_weights"]] + struct.pack("<Q", 1 << 62) + good[offs["up_weights"] + 8:],
         None, None, ValueError),
        ("middle-count-huge", good[:offs["arc_middle"]] + struct.pack("<I", 0xFFFFFFFF) + good[offs["arc_middle"] + 4:],
         "Failed to read arc middle entries", "mmap CH: unexpected EOF", RuntimeError),
    ]
    return cases


def rewrite(a, **changes):
    b = {k: (dict(v) if isinstance(v, dict) else list(v) if isinstance(v, list) else v) for k, v in a.items()}
    for k, f in changes.items():
        f(b)
    return write_tach(b)


def invalid_records(a):
    n = a["num_nodes"]
    shortcut = next(k for k, m in a["arc_middle"].items() if m != INVALID)
    u, v = shortcut >> 32, shortcut & INVALID
    top = a["order"][-1]
    return [
        ("num-nodes", lambda b: b.__setitem__("num_nodes", n + 1)),
        ("offsets-short", lambda b: b["up_offsets"].pop()),
        ("offsets-start", lambda b: b["down_offsets"].__setitem__(0, 1)),
        ("offsets-decrease", lambda b: b["up_offsets"].__setitem__(1, b["up_offsets"][2] + 1)),
        ("target-range", lambda b: b["up_targets"].__setitem__(0, n)),
        ("target-level", lambda b: b["down_targets"].__setitem__(0, b["order"][0])),
        ("middle-range", lambda b: b["up_middle"].__setitem__(0, n + 7)),
        ("weights-short", lambda b: b["down_weights"].pop()),
        ("level-permutation", lambda b: b["level"].__setitem__(0, b["level"][1])),
        ("order-inverse", lambda b: b["order"].reverse()),
        ("key-range", lambda b: b["arc_middle"].__setitem__((n << 32) | 1, INVALID)),
        ("middle-above-ends", lambda b: b["arc_middle"].__setitem__(shortcut, top)),
        ("middle-is-end", lambda b: b["arc_middle"].__setitem__(shortcut, v)),
        ("middle-cycle", lambda b: b["arc_middle"].update({(u << 32) | v: v, (v << 32) | u: u})),
    ]


def test_hostile_files(sample, tmp_path):
    _, _, a = sample
    for name, data, stream_msg, mmap_msg, exc in hostile_cases(a):
        path = tmp_path / f"{name}.tach"
        path.write_bytes(data)
        with pytest.raises(exc) as e1:
            t.CH.load(str(path))
        with pytest.raises(exc) as e2:
            th.ch_load_mmap(str(path))
        if stream_msg is not None:
            assert str(e1.value).startswith(stream_msg), name
        expected_mmap = mmap_msg if mmap_msg is not None else stream_msg
        if expected_mmap is not None:
            assert str(e2.value).startswith(expected_mmap), name


def test_invalid_contents_are_rejected(sample, tmp_path):
    _, _, a = sample
    for name, change in invalid_records(a):
        path = tmp_path / f"{name}.tach"
        path.write_bytes(rewrite(a, change=change))
        for load in (t.CH.load, th.ch_load_mmap):
            with pytest.raises(RuntimeError, match=f"^Invalid CH file {path}: "):
                load(str(path))


def test_open_and_write_failures(sample, tmp_path):
    _, ch, _ = sample
    missing = str(tmp_path / "missing.tach")
    with pytest.raises(RuntimeError, match=f"^Cannot open file for reading: {missing}$"):
        t.CH.load(missing)
    bad_dir = str(tmp_path / "no" / "such" / "dir.tach")
    with pytest.raises(RuntimeError, match=f"^Cannot open file for writing: {bad_dir}$"):
        ch.save(bad_dir)
    if os.path.exists("/dev/full"):
        with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
            ch.save("/dev/full")
    with pytest.raises(TypeError):
        ch.save(None)


def test_shortcut_over_a_missing_arc_still_routes(tmp_path):
    """A file whose shortcut names a middle node it has no arcs to: loading keeps the record, and
    routes over it keep their distances and ends (unpacking falls back to looking pairs up)."""
    ch = t.build_ch(t.make_grid_graph(6, 6))
    a = th.ch_arrays(ch)
    lvl = a["level"]
    stored = {(v, a["up_targets"][i]) for v in range(36) for i in range(a["up_offsets"][v], a["up_offsets"][v + 1])}
    stored |= {(a["down_targets"][i], v) for v in range(36) for i in range(a["down_offsets"][v], a["down_offsets"][v + 1])}
    forged = None
    for v in range(36):
        for i in range(a["up_offsets"][v], a["up_offsets"][v + 1]):
            x, m = a["up_targets"][i], a["up_middle"][i]
            if m == 0xFFFFFFFF:
                continue
            others = [y for y in range(36) if y != m and lvl[y] < min(lvl[v], lvl[x]) and (v, y) not in stored]
            if others:
                forged = (i, others[0])
                break
        if forged:
            break
    assert forged
    a["up_middle"][forged[0]] = forged[1]
    path = tmp_path / "forged.tach"
    path.write_bytes(write_tach(a))
    q, good = t.CHQuery(t.CH.load(str(path))), t.CHQuery(ch)
    for s in range(36):
        for v in range(36):
            r = q.route(s, v)
            assert r.distance == good.distance(s, v)
            assert r.path[0] == s and r.path[-1] == v


# ---------------------------------------------------------------- the shortcut table

def table_rewrites(a):
    """A built hierarchy's record rewritten with its shortcut table missing or damaged: name ->
    (file bytes, whether the reader mends it). The damaged tables keep every middle ranked below
    both ends of its key, so that the reader's own checks let them through."""
    level, table = a["level"], a["arc_middle"]
    arcs = {k for k in table if k >> 32 != k & INVALID}
    shortcut = next(k for k in sorted(table) if table[k] != INVALID)
    u, v = shortcut >> 32, shortcut & INVALID
    below = [m for m in range(a["num_nodes"]) if level[m] < min(level[u], level[v]) and m != table[shortcut]]
    plain = next(k for k in sorted(arcs) if table[k] == INVALID and
                 any(level[m] < min(level[k >> 32], level[k & INVALID]) for m in range(a["num_nodes"])))
    x, y = plain >> 32, plain & INVALID
    under_plain = next(m for m in range(a["num_nodes"]) if level[m] < min(level[x], level[y]))
    stray = next((p << 32) | q for p in range(a["num_nodes"]) for q in range(a["num_nodes"])
                 if p != q and (p << 32) | q not in table)

    def changed(**entries):
        return {**{k: m for k, m in table.items() if k not in entries.get("drop", ())},
                **entries.get("put", {})}

    return {
        "version 1": (write_tach(a, 1), True),
        "empty table": (write_tach(a, 4, {}), True),
        "shortcut dropped": (write_tach(a, 4, changed(drop=[shortcut])), False),
        "shortcut named an arc": (write_tach(a, 4, changed(put={shortcut: INVALID})), False),
        "shortcut given another middle": (write_tach(a, 4, changed(put={shortcut: below[0]})), False),
        "arc named a shortcut": (write_tach(a, 4, changed(put={plain: under_plain})), False),
        "entry for no arc": (write_tach(a, 4, changed(put={stray: INVALID})), False),
        "loop split": (write_tach(a, 4, changed(put={(u << 32) | u: below[0]})), False),
    }


def road_grid(seed):
    from scipy_oracle import lightest_arc_matrix, one_way_grid

    n, src, dst, w = one_way_grid(7, seed)
    return n, t.Graph.from_coo(n, src, dst, w), lightest_arc_matrix(n, src, dst, w)


def exact_answers(ch, g, n, matrix, pairs):
    """Route, route fragility, edge fragility and blocked distances of `ch` over `g` checked against
    scipy on the graph itself (an arc closed by giving it infinite weight). Raises what the calls
    raise."""
    from scipy_oracle import distances_without
    from test_edge_fragility import brute_force

    idx = t.ShortcutIndex(ch)
    bq, q = t.BlockedCHQuery(ch, idx, g), t.CHQuery(ch)
    dist = csg.dijkstra(matrix)
    for s, d in pairs:
        r = q.route(s, d)
        assert r.distance == pytest.approx(dist[s, d], rel=1e-12)
        if not r.path:
            continue
        # The route runs over arcs of the graph and adds up to its length.
        assert sum(matrix[x, y] for x, y in zip(r.path, r.path[1:])) == pytest.approx(r.distance, rel=1e-12)
        f = t.route_fragility(ch, idx, g, s, d)
        assert [(e.source, e.target) for e in f.edge_fragilities] == list(zip(f.primary_path, f.primary_path[1:]))
        for e in f.edge_fragilities:
            want = distances_without(matrix, s, [(e.source, e.target)])[d]
            assert e.replacement_distance == pytest.approx(want, rel=1e-12)
            assert bq.distance_blocking(s, d, [(e.source, e.target)]) == pytest.approx(want, rel=1e-12)
        closed = list(zip(r.path, r.path[1:]))[::3]
        want = distances_without(matrix, s, closed)[d]
        assert bq.distance_blocking(s, d, closed) == pytest.approx(want, rel=1e-12)
    _, replacement = brute_force(n, g)
    np.testing.assert_allclose(t.edge_fragility(ch, idx, g).replacement_distance, replacement, rtol=1e-12)


@pytest.mark.parametrize("seed", range(3))
def test_a_file_without_its_shortcut_table_answers_as_the_built_hierarchy(tmp_path, seed):
    # Without the table the shortcut index was empty and a search that avoids a closed arc used
    # shortcuts whose halves cross it further down: detours came out too short.
    n, g, matrix = road_grid(seed)
    built = t.build_ch(g)
    a = th.ch_arrays(built)
    rng = random.Random(seed)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(6)] + [(0, n - 1), (n - 1, 0)]
    exact_answers(built, g, n, matrix, pairs)
    for name, (data, mended) in table_rewrites(a).items():
        if not mended:
            continue
        path = tmp_path / "h.tach"
        path.write_bytes(data)
        ch = t.CH.load(str(path))
        exact_answers(ch, g, n, matrix, pairs)
        assert t.ShortcutIndex(ch).size() == t.ShortcutIndex(built).size(), name


def hierarchy_arcs(a):
    """(tail, head) of every arc a record holds: its up rows' arcs leave the row's node, its down
    rows' arcs enter it."""
    arcs = set()
    for side in ("up", "down"):
        off, tgt = a[side + "_offsets"], a[side + "_targets"]
        for v in range(a["num_nodes"]):
            arcs |= {(v, x) if side == "up" else (x, v) for x in tgt[off[v]:off[v + 1]]}
    return arcs


def twins_triangle(k):
    """Built: k parallel arcs on each of a triangle's six links (rows of twins up and down), an arc
    2 -> 3, and node 4 alone."""
    rng = np.random.default_rng(k)
    links = [(0, 1), (1, 0), (1, 2), (2, 1), (0, 2), (2, 0)]
    s = np.array([a for a, _ in links for _ in range(k)] + [2], np.uint32)
    d = np.array([b for _, b in links for _ in range(k)] + [3], np.uint32)
    g = t.Graph.from_coo(5, s, d, rng.uniform(1.0, 9.0, len(s)))
    return th.ch_arrays(t.build_ch(g)), g


def low_hub(k):
    """Written by hand: hub 0 ranked lowest, its one row an arc to each of k leaves, and a last
    node alone."""
    n = k + 2
    a = {"num_nodes": n, "up_offsets": [0] + [k] * n, "up_targets": list(range(1, k + 1)),
         "up_weights": [1.0] * k, "up_middle": [INVALID] * k, "down_offsets": [0] * (n + 1), "down_targets": [],
         "down_weights": [], "down_middle": [], "level": list(range(n)), "order": list(range(n)),
         "arc_middle": {x: INVALID for x in range(1, k + 1)}}
    hub = np.zeros(k, np.uint32)
    return a, t.Graph.from_coo(n, hub, np.arange(1, k + 1, dtype=np.uint32), np.ones(k))


@pytest.mark.parametrize("record, stray", [
    (twins_triangle, (0, 3)),
    (twins_triangle, (1, 4)),
    (twins_triangle, (4, 0)),
    (twins_triangle, (3, 2)),  # 2 -> 3 turned round
    (low_hub, (0, -1)),
    (low_hub, (-1, 0)),
    (low_hub, (1, 0)),
], ids=["triangle early", "triangle middle", "triangle last", "triangle turned round", "hub row", "hub last",
        "hub turned round"])
def test_a_table_entry_for_no_arc_is_named_among_long_rows(tmp_path, record, stray):
    # Every entry before the stray one is looked up among the arcs first; that used to scan a row
    # per entry, and a row of parallel arcs or of many neighbours is long.
    a, g = record(2000)
    n = a["num_nodes"]
    u, v = (x % n for x in stray)
    table = {**a["arc_middle"], (u << 32) | v: INVALID}
    arcs = hierarchy_arcs(a)
    first = next(k for k in sorted(table) if k >> 32 != k & INVALID and (k >> 32, k & INVALID) not in arcs)
    assert first == (u << 32) | v
    path = tmp_path / "h.tach"
    path.write_bytes(write_tach(a, 4, table))
    ch = t.CH.load(str(path))
    with pytest.raises(ValueError, match=rf"^BlockedCHQuery: hierarchy read from a file belongs to another graph "
                                         rf"\(its shortcut table has an entry for {u} -> {v}, which is no arc of it\); "
                                         r"it does not match graph$"):
        t.BlockedCHQuery(ch, t.ShortcutIndex(ch), g)
    path.write_bytes(write_tach(a))
    own = t.CH.load(str(path))
    t.BlockedCHQuery(own, t.ShortcutIndex(own), g)


@pytest.mark.parametrize("case", ["shortcut dropped", "shortcut named an arc", "shortcut given another middle",
                                  "arc named a shortcut", "entry for no arc", "loop split"])
def test_a_file_whose_shortcut_table_differs_from_its_arcs_is_refused(tmp_path, case):
    n, g, matrix = road_grid(0)
    data, _ = table_rewrites(th.ch_arrays(t.build_ch(g)))[case]
    path = tmp_path / "h.tach"
    path.write_bytes(data)
    ch = t.CH.load(str(path))
    idx = t.ShortcutIndex(ch)
    calls = {
        "BlockedCHQuery": lambda: t.BlockedCHQuery(ch, idx, g),
        "route_fragility": lambda: t.route_fragility(ch, idx, g, 0, n - 1),
        "edge_fragility": lambda: t.edge_fragility(ch, idx, g),
    }
    for fn, call in calls.items():
        with pytest.raises(ValueError, match=rf"^{fn}: hierarchy read from a file belongs to another graph "
                                             r"\(its shortcut table .*\); it does not match graph$"):
            call()
