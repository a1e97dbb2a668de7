"""GridSFM and OPFData power-grid loaders against a pure-Python json re-implementation, their
hostile-input tables, and the converted real grids."""
import json
import math
import os

import pytest

import _tarvik as t
from power_oracle import gridsfm_expected, opfdata_expected, random_gridsfm, random_opfdata, seeded, write_json
from shared_data import data_path, need

DATA = data_path("power")
INF = math.inf


def coo(g):
    s, d, w = g.to_coo()
    return [int(x) for x in s], [int(x) for x in d], [float(x) for x in w]


def load_grid(tmp_path, doc, name="model.json"):
    return t.load_gridsfm_network(write_json(tmp_path / name, doc))


def load_opf(tmp_path, doc, name="example.json"):
    return t.load_opfdata_graph(write_json(tmp_path / name, doc))


def opf_doc(buses=2, lines=None, transformers=None, context=None):
    grid = {"nodes": {"bus": [[0.0]] * buses}, "edges": {}}
    if lines is not None:
        grid["edges"]["ac_line"] = lines
    if transformers is not None:
        grid["edges"]["transformer"] = transformers
    if context is not None:
        grid["context"] = context
    return {"grid": grid}


def group(senders, receivers, features=None):
    g = {"senders": senders, "receivers": receivers}
    if features is not None:
        g["features"] = features
    return g


# --- GridSFM against the oracle -----------------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
def test_gridsfm_generated_models_match_oracle(tmp_path, seed):
    doc = random_gridsfm(seeded(seed), buses=20 + 7 * seed, branches=60 + 11 * seed)
    n, coords, src, dst, w, cap = gridsfm_expected(doc)
    g, capacity = load_grid(tmp_path, doc)
    assert g.node_count == n and g.edge_count == len(src)
    assert coo(g) == (src, dst, w)
    assert capacity == cap and isinstance(capacity, list)
    assert [tuple(c) for c in g.node_coordinates().tolist()] == coords


def noisy_dumps(rng, v, depth=0):
    """JSON text of `v` that Python's json reads back as `v`: repeated keys whose last value is the
    real one, and extra members holding nested values inside the top level and the records."""
    def decoy():
        return rng.choice([[1, {"lat": "x", "f_bus": [2, {"bus": {}}]}], {"bus_i": 1, "lat": 2, "lon": 3}, "s", None,
                           True, 1e300, [[[[]]]], {"branch": {"a": 5}}])
    if isinstance(v, dict):
        items = []
        for k, val in v.items():
            if rng.random() < 0.2:
                items.append((k, decoy()))  # replaced by the real value that follows
            items.append((k, val))
            if depth in (0, 2) and rng.random() < 0.2:  # the top level and the bus and branch records
                items.append((f"extra{rng.randrange(5)}", decoy()))
        return "{" + ", ".join(json.dumps(k) + ": " + noisy_dumps(rng, x, depth + 1) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(noisy_dumps(rng, x, depth + 1) for x in v) + "]"
    return json.dumps(v)


@pytest.mark.parametrize("seed", range(6))
def test_gridsfm_repeated_keys_and_extra_members_read_as_python_json_does(tmp_path, seed):
    rng = seeded(40 + seed)
    text = noisy_dumps(rng, random_gridsfm(rng, buses=30, branches=60))
    doc = json.loads(text)  # the last of repeated keys wins here, as in any parsed document
    n, coords, src, dst, w, cap = gridsfm_expected(doc)
    p = tmp_path / "noisy.json"
    p.write_text(text)
    g, capacity = t.load_gridsfm_network(str(p))
    assert (g.node_count, coo(g), capacity) == (n, (src, dst, w), cap)
    assert [tuple(c) for c in g.node_coordinates().tolist()] == coords


def test_gridsfm_node_order_follows_sorted_keys_and_first_bus_id_wins(tmp_path):
    doc = {"bus": {"2": {"bus_i": 7, "lat": 2.0, "lon": 2.5},
                   "10": {"bus_i": 9, "lat": 10.0, "lon": 10.5},
                   "1": {"bus_i": 5, "lat": 1.0, "lon": 1.5},
                   "11": {"bus_i": 9, "lat": 99.0, "lon": 99.0}},  # same id as "10": ignored
           "branch": {"b": {"f_bus": 7, "t_bus": 5, "rate_a": 0.5}, "a": {"f_bus": 9, "t_bus": 9}}}
    g, cap = load_grid(tmp_path, doc)
    assert g.node_coordinates().tolist() == [[1.0, 1.5], [10.0, 10.5], [2.0, 2.5]]
    # branch "a" first (self-loop of node 1, no rating), then "b": 2 -> 0 with 0.5 * 100 MVA
    assert coo(g) == ([1, 2], [1, 0], [0.0, 0.0]) and cap == [0.0, 50.0]


@pytest.mark.parametrize("status, kept", [
    (None, True), (True, True), (1, True), (1.0, True), (1.9, True),
    (0, False), (False, False), (2, False), (-1, False), (0.5, False),
    # out of range: no wrap-around to 1
    (2 ** 32 + 1, False), (1e300, False), (2 ** 64 - 1, False),
])
def test_gridsfm_branch_status(tmp_path, status, kept):
    br = {"f_bus": 1, "t_bus": 2, "rate_a": 1.5, "length_km": 3.0}
    if status is not None:
        br["br_status"] = status
    doc = {"baseMVA": 10, "bus": {"a": {"bus_i": 1, "lat": 0, "lon": 0}, "b": {"bus_i": 2, "lat": 1, "lon": 1}},
           "branch": {"x": br}}
    g, cap = load_grid(tmp_path, doc)
    assert (g.edge_count, cap) == ((1, [15.0]) if kept else (0, []))


def test_gridsfm_huge_float_ids_match_no_bus(tmp_path):
    # A huge id must neither crash nor land on some bus: 1e300 and 2^64 - 1 are not -1 or 0.
    doc = {"bus": {"a": {"bus_i": -1, "lat": 0, "lon": 0}, "b": {"bus_i": 0, "lat": 1, "lon": 1},
                   "c": {"bus_i": 1e300, "lat": 2, "lon": 2}, "d": {"bus_i": -1e19, "lat": 3, "lon": 3}},
           "branch": {"1": {"f_bus": 2 ** 64 - 1, "t_bus": 0}, "2": {"f_bus": 1e300, "t_bus": 0},
                      "3": {"f_bus": 0, "t_bus": -9.3e18}, "4": {"f_bus": -1, "t_bus": 0.7}}}
    g, cap = load_grid(tmp_path, doc)
    assert g.node_count == 2 and coo(g) == ([0], [1], [0.0]) and cap == [0.0]


def test_gridsfm_bus_ids_chosen_to_collide_in_a_hash_table(tmp_path):
    # Multiples of the bucket count a 100k-entry table of the C++ standard library picks: with the
    # integer as its own hash every bus lands in one bucket and the load takes quadratic time.
    n, step = 100_000, 107_897
    doc = {"bus": {str(k): {"bus_i": k * step, "lat": k * 1e-4, "lon": 0.5} for k in range(n)},
           "branch": {"a": {"f_bus": (n - 1) * step, "t_bus": 0, "rate_a": 1.0}}}
    g, cap = load_grid(tmp_path, doc)
    last = sorted(doc["bus"]).index(str(n - 1))
    assert g.node_count == n and coo(g)[:2] == ([last], [0]) and cap == [100.0]


def test_gridsfm_defaults_and_trailing_text(tmp_path):
    p = tmp_path / "m.json"
    p.write_text(json.dumps({"bus": {"1": {"bus_i": 1, "lat": 5, "lon": 6}, "2": {"bus_i": 2, "lat": 7, "lon": 8}},
                             "branch": {"1": {"f_bus": 1, "t_bus": 2, "rate_a": 0.5},
                                        "2": {"f_bus": 2, "t_bus": 1, "length_km": 4.25}}})
                 + " trailing {not json")
    g, cap = t.load_gridsfm_network(str(p))
    assert coo(g) == ([0, 1], [1, 0], [0.0, 4.25]) and cap == [50.0, 0.0]
    g2, cap2 = t.load_gridsfm_network(str(p).encode())  # bytes paths are taken as they are
    assert coo(g2) == coo(g) and cap2 == cap
    g3, _ = t.load_gridsfm_network(model_json_path=bytearray(str(p).encode()))
    assert g3.edge_count == 2


def test_gridsfm_empty_model_gives_empty_graph(tmp_path):
    g, cap = load_grid(tmp_path, {"bus": {}, "branch": {}})
    assert (g.node_count, g.edge_count, cap) == (0, 0, [])


GRID_OK = {"bus": {"1": {"bus_i": 1, "lat": 0, "lon": 0}}, "branch": {}}


@pytest.mark.parametrize("text, message", [
    ("", "Invalid JSON in GridSFM model file '{p}': [json.exception.parse_error.101]"),
    ('{"bus": {"1": ', "Invalid JSON in GridSFM model file '{p}': [json.exception.parse_error"),
    # the parse error quotes the bad bytes; the message still reaches Python
    ("\xff\xfe{", "Invalid JSON in GridSFM model file '{p}': [json.exception.parse_error.101] parse error at line 1, "
                   "column 1: syntax error while parsing value - invalid literal; last read: '\ufffd'"),
    ("[]", "GridSFM model file missing object field 'bus': {p}"),
    ('{"bus": []}', "GridSFM model file missing object field 'bus': {p}"),
    ('{"branch": {}}', "GridSFM model file missing object field 'bus': {p}"),
    ('{"bus": {}}', "GridSFM model file missing object field 'branch': {p}"),
    ('{"bus": {}, "branch": null}', "GridSFM model file missing object field 'branch': {p}"),
    ("[" * 200000 + "]" * 200000, "GridSFM model file missing object field 'bus': {p}"),
    ('{"bus": {}, "branch": {}, "x": ' + "[" * 200000 + "]" * 200000 + ', "bus": 1}',
     "GridSFM model file missing object field 'bus': {p}"),  # the last of two "bus" members counts
    ('{"bus": {}, "branch": {}, "branch": []}', "GridSFM model file missing object field 'branch': {p}"),
    ('{"bus": {"1": {"lat": 1e400}}, "branch": {}}', "[json.exception.out_of_range.406] number overflow parsing"),
])
def test_gridsfm_malformed_files(tmp_path, text, message):
    p = tmp_path / "bad.json"
    p.write_bytes(text.encode("latin-1"))
    with pytest.raises(RuntimeError) as e:
        t.load_gridsfm_network(str(p))
    assert str(e.value).startswith(message.format(p=p))


@pytest.mark.parametrize("change", [
    lambda d: d.update(baseMVA="100"),
    lambda d: d.update(baseMVA=True),
    lambda d: d["bus"]["1"].update(lat="52.1"),  # a numeric text is still not a number
    lambda d: d["bus"]["1"].update(lon=[1]),
    lambda d: d["branch"].update(x=5),
    lambda d: d["branch"].update(x={"br_status": None, "f_bus": 1, "t_bus": 1}),
    lambda d: d["branch"].update(x={"br_status": "1", "f_bus": 1, "t_bus": 1}),
    lambda d: d["branch"].update(x={"f_bus": "1", "t_bus": 1}),
    lambda d: d["branch"].update(x={"f_bus": 1, "t_bus": None}),
    lambda d: d["branch"].update(x={"f_bus": 1, "t_bus": 1, "rate_a": "3"}),
    lambda d: d["branch"].update(x={"f_bus": 1, "t_bus": 1, "length_km": None}),
    lambda d: d.update(baseMVA={"value": 100}),
    lambda d: d["bus"]["1"].update(lat={"deg": 1.0}),
    lambda d: d["branch"].update(x=[{"f_bus": 1, "t_bus": 1}]),
    lambda d: d["branch"].update(x={"br_status": [1], "f_bus": 1, "t_bus": 1}),
    lambda d: d["branch"].update(x={"f_bus": {}, "t_bus": 1}),
])
def test_gridsfm_wrong_value_types_raise_the_json_type_error(tmp_path, change):
    doc = json.loads(json.dumps(GRID_OK))
    change(doc)
    with pytest.raises(RuntimeError, match=r"^\[json.exception.type_error.30\d\] "):
        load_grid(tmp_path, doc)


def test_gridsfm_skipped_buses_are_not_type_errors(tmp_path):
    doc = {"bus": {"1": {"bus_i": "1", "lat": "x", "lon": 0}, "2": {"lat": None, "lon": "y", "bus_i": 2},
                   "3": "text", "4": {"bus_i": True, "lat": 0, "lon": 0}}, "branch": {}}
    g, cap = load_grid(tmp_path, doc)
    assert g.node_count == 0


def test_power_loaders_refuse_what_is_not_a_local_regular_file(tmp_path):
    missing = str(tmp_path / "none.json")
    cases = [missing, str(tmp_path), "", "-", "/dev/zero", "http://example.com/model.json",
             "file:///etc/hostname"]
    write_json(tmp_path / "m.json", GRID_OK)
    for path in cases:
        with pytest.raises(RuntimeError) as e:
            t.load_gridsfm_network(path)
        assert str(e.value) == "Cannot open GridSFM model file: " + path
        with pytest.raises(RuntimeError) as e:
            t.load_opfdata_graph(path)
        assert str(e.value) == "OPFData: cannot open file: " + path
    # a bytes path that is not UTF-8 is shown with replacement characters
    raw = os.fsencode(tmp_path) + b"/caf\xe9\xff.json"
    with pytest.raises(RuntimeError) as e:
        t.load_opfdata_graph(raw)
    assert str(e.value) == f"OPFData: cannot open file: {tmp_path}/caf\ufffd\ufffd.json"


@pytest.mark.parametrize("fn", [t.load_gridsfm_network, t.load_opfdata_graph])
@pytest.mark.parametrize("arg", [None, 5, ["a.json"]])
def test_power_loaders_reject_non_path_arguments(fn, arg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(arg)


def test_power_loader_signatures_and_docstrings():
    assert t.load_gridsfm_network.__doc__.splitlines()[:3] == [
        "load_gridsfm_network(model_json_path: str) -> tuple", "",
        "Load a GridSFM power-grid model JSON -> (Graph, capacity in MVA)."]
    assert t.load_opfdata_graph.__doc__.splitlines()[:3] == [
        "load_opfdata_graph(json_path: str) -> tuple", "",
        "Load an OPFData example JSON -> (Graph, capacity in MVA)."]


# --- OPFData against the oracle -----------------------------------------------------------------

@pytest.mark.parametrize("seed", range(8))
def test_opfdata_generated_examples_match_oracle(tmp_path, seed):
    doc = random_opfdata(seeded(100 + seed), buses=10 + 5 * seed, lines=30 + 9 * seed, transformers=4 + 3 * seed)
    doc["grid"]["edges"].pop("generator_link")
    n, src, dst, w, cap = opfdata_expected(doc)
    g, capacity = load_opf(tmp_path, doc)
    s, d, gw = coo(g)
    assert g.node_count == n and (s, d) == (src, dst)
    assert gw == pytest.approx(w, rel=1e-15, abs=0)
    assert capacity == cap
    assert g.node_coordinates().shape == (0, 2)


def test_opfdata_other_groups_are_ignored(tmp_path):
    doc = random_opfdata(seeded(7))  # carries a generator_link group with an id far out of range
    g, _ = load_opf(tmp_path, doc)
    assert g.edge_count == len(opfdata_expected(doc)[1])


def test_opfdata_ac_lines_come_before_transformers(tmp_path):
    doc = opf_doc(3, lines=group([2, 0], [1, 0], [[0, 0, 0, 0, 3, 4, 2.0]] * 2),
                  transformers=group([0], [1], [[0, 0, 6, 8, 0]]))
    g, cap = load_opf(tmp_path, doc)
    # records: ac 2-1 (w 5, cap 2), ac 0-0 self-loop (w 5, cap 2), tr 0-1 (w 10, rating 0: inf)
    assert coo(g) == ([0, 0, 0, 1, 1, 2], [0, 0, 1, 2, 0, 1], [5.0, 5.0, 10.0, 5.0, 10.0, 5.0])
    assert cap == [2.0, 2.0, INF, 2.0, INF, 2.0]


@pytest.mark.parametrize("row, weight, capacity", [
    ([0, 0, 0, 0, 3, 4, 2.5], 5.0, 2.5),
    ([0, 0, 0, 0, 3, 4, 0.0], 5.0, INF),
    ([0, 0, 0, 0, 3, 4, -1.5], 5.0, -1.5),
    ([0, 0, 0, 0, 3, 4], 5.0, INF),  # no rating column
    ([0, 0, 0, 0, 3], 0.0, INF),  # no second weight column
    ("row", 0.0, INF),
    ([0, 0, 0, 0, 3e200, 4e200, 1.0], 5e200, 1.0),  # no overflow in the norm
])
def test_opfdata_ac_line_feature_columns(tmp_path, row, weight, capacity):
    g, cap = load_opf(tmp_path, opf_doc(2, lines=group([0], [1], [row])))
    assert coo(g)[:2] == ([0, 1], [1, 0]) and coo(g)[2] == pytest.approx([weight, weight], rel=1e-15)
    assert cap == [capacity, capacity]


@pytest.mark.parametrize("context, capacity", [
    (None, 2.5), ([[100.0]], 250.0), ([100.0], 250.0), ([[]], 2.5), ([], 2.5), ({"a": 1}, 2.5), ([[4, 9], 7], 10.0),
])
def test_opfdata_base_power(tmp_path, context, capacity):
    doc = opf_doc(2, transformers=group([1], [0], [[0, 0, 0, 0, 2.5]]), context=context)
    g, cap = load_opf(tmp_path, doc)
    assert cap == [capacity, capacity]


def test_opfdata_groups_without_usable_arrays_and_truncated_ids(tmp_path):
    doc = opf_doc(5, lines=group([0], "not a list"), transformers=group([1.9, 4], [3, -0.5]))
    g, cap = load_opf(tmp_path, doc)
    # ac_line skipped; transformer ids 1.9 -> 1 and -0.5 -> 0, no features: weight 0, no limit
    assert g.node_count == 5 and coo(g) == ([0, 1, 3, 4], [4, 3, 1, 0], [0.0] * 4) and cap == [INF] * 4
    g, cap = load_opf(tmp_path, opf_doc(5))
    assert (g.node_count, g.edge_count, cap) == (5, 0, [])


@pytest.mark.parametrize("doc, message", [
    ([], "OPFData: missing top-level 'grid' object in {p}"),
    ({"grd": {}}, "OPFData: missing top-level 'grid' object in {p}"),
    ({"grid": []}, "OPFData: missing 'grid.nodes' in {p}"),
    ({"grid": {"edges": {}}}, "OPFData: missing 'grid.nodes' in {p}"),
    ({"grid": {"nodes": []}}, "OPFData: missing 'grid.nodes.bus' array in {p}"),
    ({"grid": {"nodes": {"bus": {"0": 1}}}}, "OPFData: missing 'grid.nodes.bus' array in {p}"),
    (opf_doc(3, lines=group([0, 1], [1])), "OPFData: senders/receivers length mismatch in edge group 'ac_line'"),
    (opf_doc(3, transformers=group([0], [3])), "OPFData: bus id out of range in edge group 'transformer'"),
    (opf_doc(3, lines=group([-1], [0])), "OPFData: bus id out of range in edge group 'ac_line'"),
    (opf_doc(3, lines=group([0], [1e300])), "OPFData: bus id out of range in edge group 'ac_line'"),
    (opf_doc(3, lines=group([0], [2 ** 64 - 1])), "OPFData: bus id out of range in edge group 'ac_line'"),
    (opf_doc(3, lines=group([0], [-9.3e18])), "OPFData: bus id out of range in edge group 'ac_line'"),
    (opf_doc(0, lines=group([0], [0])), "OPFData: bus id out of range in edge group 'ac_line'"),
])
def test_opfdata_malformed_documents(tmp_path, doc, message):
    p = write_json(tmp_path / "bad.json", doc)
    with pytest.raises(RuntimeError) as e:
        t.load_opfdata_graph(p)
    assert str(e.value) == message.format(p=p)


def test_opfdata_deeply_nested_values(tmp_path):
    deep = "[" * 200000 + "]" * 200000
    p = tmp_path / "deep.json"
    p.write_text('{"grid": ' + deep + "}")
    with pytest.raises(RuntimeError, match="^OPFData: missing 'grid.nodes' in "):
        t.load_opfdata_graph(str(p))
    p.write_text('{"grid": {"nodes": {"bus": [0, 0], "x": ' + deep + '}, "edges": {"ac_line": '
                 '{"senders": [0], "receivers": [1], "features": [[0, 0, 0, 0, 3, 4, ' + deep + ']]}}}}')
    with pytest.raises(RuntimeError, match=r"^\[json.exception.type_error.302\] type must be number, but is array"):
        t.load_opfdata_graph(str(p))


@pytest.mark.parametrize("text", ["", "{", '{"grid": ', "nul"])
def test_opfdata_invalid_json(tmp_path, text):
    p = tmp_path / "bad.json"
    p.write_text(text)
    with pytest.raises(RuntimeError) as e:
        t.load_opfdata_graph(str(p))
    assert str(e.value).startswith(f"OPFData: invalid JSON in {p}: [json.exception.parse_error.101]")


@pytest.mark.parametrize("doc", [
    opf_doc(2, context=[[[100.0]]]),
    opf_doc(2, context=["100"]),
    opf_doc(2, lines=group(["0"], [1])),
    opf_doc(2, lines=group([0], [True])),
    opf_doc(2, lines=group([0], [1], [[0, 0, 0, 0, 3, "4"]])),
    opf_doc(2, lines=group([0], [1], [[0, 0, 0, 0, 3, 4, None]])),
])
def test_opfdata_wrong_value_types_raise_the_json_type_error(tmp_path, doc):
    with pytest.raises(RuntimeError, match=r"^\[json.exception.type_error.302\] type must be number, but is "):
        load_opf(tmp_path, doc)


# --- the converted real grids -------------------------------------------------------------------

def real(*parts):
    return need(os.path.join(DATA, *parts))


def test_gridsfm_scigrid_de():
    p = real("gridsfm", "scigrid-de_gridsfm.json")
    g, cap = t.load_gridsfm_network(p)
    assert (g.node_count, g.edge_count) == (585, 948)
    assert sum(cap) == pytest.approx(1153101.137, abs=1e-3)
    assert sum(coo(g)[2]) == pytest.approx(30122.964, abs=1e-3)
    with open(p) as f:
        doc = json.load(f)
    n, coords, src, dst, w, want_cap = gridsfm_expected(doc)
    assert coo(g) == (src, dst, w) and cap == want_cap
    first = [doc["bus"][k] for k in ("1", "10", "100", "101")]
    assert g.node_coordinates()[:4].tolist() == [[b["lat"], b["lon"]] for b in first]


@pytest.mark.parametrize("case, nodes, arcs, weight_sum", [
    ("14_ieee", 14, 40, 8.658161), ("118_ieee", 118, 372, 41.113779), ("2000_goc", 2000, 7266, 444.581722),
])
def test_opfdata_pglib_cases(case, nodes, arcs, weight_sum):
    p = real("opfdata", f"opfdata_pglib_case{case}.json")
    g, cap = t.load_opfdata_graph(p)
    assert (g.node_count, g.edge_count) == (nodes, arcs)
    assert sum(coo(g)[2]) == pytest.approx(weight_sum, abs=1e-6)
    assert all(math.isfinite(c) for c in cap) and len(cap) == arcs
    with open(p) as f:
        n, src, dst, w, want_cap = opfdata_expected(json.load(f))
    s, d, gw = coo(g)
    assert (s, d) == (src, dst) and gw == pytest.approx(w, rel=1e-15) and cap == want_cap
