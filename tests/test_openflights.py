"""OpenFlights airports and routes: generated tables against a Python csv + haversine reader, the
line splitter's quote rules, hostile lines, and the real tables."""
import os

import pytest

import _tarvik as t
import _tarvik_testing as h
from power_oracle import seeded
from text_oracle import openflights_expected, random_openflights, write_rows
from shared_data import data_path, need

DATA = data_path("openflights")
FLAGS = [(True, True), (False, True), (True, False), (False, False)]


def coo(g):
    s, d, w = g.to_coo()
    return [int(x) for x in s], [int(x) for x in d], [float(x) for x in w]


def tables(tmp_path, airports, routes):
    a, r = tmp_path / "airports.dat", tmp_path / "routes.dat"
    a.write_bytes(airports.encode() if isinstance(airports, str) else airports)
    r.write_bytes(routes.encode() if isinstance(routes, str) else routes)
    return str(a), str(r)


def airport(aid, code, lat, lon):
    return f'{aid},"Name","City","Country",{code},"ICAO",{lat},{lon},1,1,"U","Tz","airport","X"\n'


def route(sid, scode, did, dcode, share=""):
    return f"AL,1,{scode},{sid},{dcode},{did},{share},0,EQ\n"


THREE = airport(1, "AAA", 10.0, 20.0) + airport(2, "BBB", 11.0, 21.0) + airport(3, "CCC", -5.5, 100.25)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("collapse, drop", FLAGS)
def test_generated_tables_match_oracle(tmp_path, seed, collapse, drop):
    rng = seeded(300 + seed)
    arows, rrows = random_openflights(rng, airports=30 + 10 * seed, routes=200 + 50 * seed)
    a = write_rows(tmp_path / "airports.dat", arows, crlf=rng.random() < 0.5)
    r = write_rows(tmp_path / "routes.dat", rrows, crlf=rng.random() < 0.5)
    n, coords, codes, src, dst, w = openflights_expected(a, r, collapse, drop)
    g, cap, got_codes = t.load_openflights_network_ex(a, r, collapse, drop)
    s, d, gw = coo(g)
    assert (g.node_count, s, d) == (n, src, dst)
    assert gw == pytest.approx(w, rel=1e-13)
    assert [tuple(c) for c in g.node_coordinates().tolist()] == coords
    assert cap == [] and got_codes == codes
    g2, cap2 = t.load_openflights_network(a, r, collapse_parallel=collapse, drop_codeshare=drop)
    assert coo(g2) == coo(g) and cap2 == []


@pytest.mark.parametrize("line, fields", [
    (b'a,"b,c","d",e', [b"a", b"b,c", b"d", b"e"]),
    (b'"a""""b",x', [b'a""b', b"x"]),
    (b'"a""b"', [b'a"b']),
    (b'x"y,z"w', [b"xy,zw"]),  # a quote opens a stretch in the middle of a field
    (b'a,b\r', [b"a", b"b"]),
    (b'"a\rb",c\r', [b"a\rb", b"c"]),  # a carriage return inside quotes stays
    (b"", [b""]),
    (b"a,", [b"a", b""]),
    (b",,", [b"", b"", b""]),
    (b'"unterminated,still one', [b"unterminated,still one"]),
    (b'"ends with quote"', [b"ends with quote"]),
    (b'"x"y', [b"xy"]),
    (b' a , b ', [b" a ", b" b "]),
])
def test_split_csv_line(line, fields):
    assert h.split_csv_line(line) == fields


def test_airport_rules(tmp_path):
    airports = (airport(1, "AAA", 10.0, 20.0)
                + airport(1, "ZZZ", 50.0, 50.0)  # duplicate ID: ignored, no node id
                + airport(2, "\\N", 11.0, 21.0)  # no code
                + airport(3, "AAA", -5.5, 100.25)  # code already claimed
                + airport(4, "DDD", "12.5abc", "7e1x")  # numeric prefixes
                + airport(5, "EEE", "north", 1.0)  # no number: skipped
                + airport("\\N", "FFF", 1.0, 1.0) + airport("", "GGG", 1.0, 1.0)
                + '6,"Short","x","y","HHH","I",1.0\n'  # seven fields
                + "\n" + "Airport ID,Name,City,Country,IATA,ICAO,Latitude,Longitude\n")
    routes = route(2, "XXX", 1, "AAA") + route("\\N", "DDD", "\\N", "AAA") + route(99, "AAA", 4, "Q")
    a, r = tables(tmp_path, airports, routes)
    g, cap, codes = t.load_openflights_network_ex(a, r)
    assert g.node_count == 4 and codes == ["AAA", "", "AAA", "DDD"]  # a node keeps its code, claimed or not
    assert g.node_coordinates().tolist() == [[10.0, 20.0], [11.0, 21.0], [-5.5, 100.25], [12.5, 70.0]]
    # 1 -> 0 by ID; 3 -> 0 by code (the first claimant of AAA); 0 -> 3 falls back to code AAA
    assert coo(g)[:2] == ([0, 1, 3], [3, 0, 0])


@pytest.mark.parametrize("value", ["nan", "NaN", "inf", "-Infinity", "1e999", "-1e400"])
def test_non_finite_coordinates_skip_the_airport(tmp_path, value):
    # read as numbers by the standard conversion, they would give NaN or inf weights on every route
    a, r = tables(tmp_path, airport(1, "AAA", value, 2.0) + airport(2, "BBB", 1.0, 2.0) + airport(3, "CCC", 5.0, value),
                  route(1, "AAA", 2, "BBB") + route(2, "BBB", 1, "AAA") + route(3, "CCC", 2, "BBB"))
    g, _ = t.load_openflights_network(a, r)
    assert g.node_count == 1 and g.edge_count == 0


def test_route_rules(tmp_path):
    routes = (route(1, "AAA", 2, "BBB")
              + route(1, "AAA", 2, "BBB")  # parallel
              + route(2, "BBB", 1, "AAA")  # the reverse is not parallel
              + route(1, "AAA", 1, "AAA")  # self-route
              + route(7, "CCC", 1, "AAA")  # unknown ID, falls back to code CCC
              + route(7, "QQQ", 1, "AAA")  # unknown ID and code
              + route(1, "AAA", 3, "CCC", "Y")
              + route(1, "AAA", 3, "CCC", "y") + route(3, "CCC", 2, "BBB", " Y") + route(3, "CCC", 1, "AAA", "YY")
              + "AL,1,AAA,1,CCC,3\n"  # six fields: never a codeshare
              + "AL,1,AAA,1,CCC\n")
    a, r = tables(tmp_path, THREE, routes)
    arcs = {flags: coo(t.load_openflights_network(a, r, *flags)[0])[:2] for flags in FLAGS}
    # kept, in file order: 0-1, (0-1), 1-0, 2-0 by code, [0-2 "Y"], 0-2 "y", 2-1 " Y", (2-0 "YY"), (0-2 six fields)
    assert arcs[(True, True)] == arcs[(True, False)] == ([0, 0, 1, 2, 2], [1, 2, 0, 0, 1])
    assert arcs[(False, True)] == ([0, 0, 0, 0, 1, 2, 2, 2], [1, 1, 2, 2, 0, 0, 1, 0])
    assert arcs[(False, False)] == ([0, 0, 0, 0, 0, 1, 2, 2, 2], [1, 1, 2, 2, 2, 0, 0, 1, 0])


def test_weights_are_great_circle_metres(tmp_path):
    a, r = tables(tmp_path, airport(1, "AAA", 0.0, 0.0) + airport(2, "BBB", 0.0, 90.0),
                  route(1, "AAA", 2, "BBB"))
    g, _ = t.load_openflights_network(a, r)
    assert coo(g)[2] == [pytest.approx(12742000.0 * 3.141592653589793 / 4, rel=1e-15)]


@pytest.mark.parametrize("airports, routes", [
    (b"\x00\x01\x02,,,\n" * 50, b"\xff\xfe\n"),
    (b",".join([b"1"] * 1_000_000), b'"' * 100_001),
    (b'1,"open quote,A,B,AAA,ICAO,1.0,2.0\n2,x,y,z,BBB,I,3.0,4.0\n', b"AL,1,AAA,1,BBB,2\n"),
    (b"", b""),
    (("9,\"x\",y,z,AAA,I,1e308,1e308\n" + airport(2, "BBB", 1.0, 2.0)).encode(), b"AL,1,AAA,9,BBB,2\n"),
], ids=["binary", "million-fields", "open-quote", "empty", "huge-coordinates"])
def test_hostile_lines_never_crash(tmp_path, airports, routes):
    a, r = tables(tmp_path, airports, routes)
    g, cap, codes = t.load_openflights_network_ex(a, r)
    assert len(codes) == g.node_count and cap == []
    s, d, w = g.to_coo()
    assert len(s) == g.edge_count and all(x == x for x in w)


def test_open_failures(tmp_path):
    a, r = tables(tmp_path, THREE, route(1, "AAA", 2, "BBB"))
    missing = str(tmp_path / "nope.dat")
    for bad in (missing, str(tmp_path), "/dev/zero", "", "http://example.com/airports.dat"):
        with pytest.raises(RuntimeError) as e:
            t.load_openflights_network(bad, missing)  # the airports file is reported first
        assert str(e.value) == "Cannot open OpenFlights airports file: " + bad
        with pytest.raises(RuntimeError) as e:
            t.load_openflights_network_ex(a, bad)
        assert str(e.value) == "Cannot open OpenFlights routes file: " + bad


def test_signatures_and_docstrings():
    assert t.load_openflights_network.__doc__.splitlines()[:3] == [
        "load_openflights_network(airports_path: str, routes_path: str, collapse_parallel: bool = True, "
        "drop_codeshare: bool = True) -> tuple", "",
        "Load OpenFlights airports.dat + routes.dat -> (Graph, empty capacity)."]
    assert t.load_openflights_network_ex.__doc__.splitlines()[2] == \
        "OpenFlights load that also returns node->IATA codes for the T-100 overlay."
    with pytest.raises(TypeError):
        t.load_openflights_network(None, "x")


def real(name):
    p = need(os.path.join(DATA, name))
    return p


@pytest.mark.parametrize("collapse, drop, arcs", [(True, True, 34069), (False, True, 52583), (True, False, 37123),
                                                  (False, False, 67091)])
def test_real_tables(collapse, drop, arcs):
    a, r = real("airports.dat"), real("routes.dat")
    g, cap, codes = t.load_openflights_network_ex(a, r, collapse, drop)
    assert (g.node_count, g.edge_count, len(codes), cap) == (7698, arcs, 7698, [])
    if (collapse, drop) == (True, True):
        assert sum(coo(g)[2]) == pytest.approx(62450447730.2, abs=0.1)
        n, coords, want_codes, src, dst, w = openflights_expected(a, r)
        assert coo(g)[:2] == (src, dst) and codes == want_codes


@pytest.mark.parametrize("text, value", [
    ("12.5", 12.5), (" \t12.5abc", 12.5), ("+3", 3.0), ("-0.25e2x", -25.0), (".5", 0.5), ("7.", 7.0),
    ("abc", None), ("", None), ("-", None), ("e5", None),
    # the standard conversion reads these as numbers; as coordinates they would poison every distance
    ("nan", None), ("-NAN(123)", None), ("inf", None), ("Infinity", None),
    ("1e999", None), ("-1e400", None), ("1e-400", None),  # beyond the range of a double
])
def test_number_prefix_reading(text, value):
    assert h.parse_double_prefix(text) == value
