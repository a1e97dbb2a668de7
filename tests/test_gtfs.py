"""GTFS feeds: generated feeds against a Python csv reader of the same rules (edges compared by stop
pair, since edge order within a node is not fixed), record and time parsing, option records,
hostile feeds, and the stored real feeds."""
import os

import pytest

import _tarvik as t
import _tarvik_testing as h
from power_oracle import seeded
from text_oracle import DEFAULT_MODEL, gtfs_expected, random_gtfs
from shared_data import data_path, need

DATA = data_path("gtfs")

STOPS = "stop_id,stop_name,stop_lat,stop_lon\nA,a,1.0,2.0\nB,b,1.5,2.5\nC,c,2.0,3.0\n"
ROUTES = "route_id,route_type\nR,3\n"
TRIPS = "trip_id,route_id\nT,R\n"
PER_TRIP = 60 * (1 / 18)  # one bus spread over the default 18-hour window


def feed(tmp_path, stop_times, stops=STOPS, routes=ROUTES, trips=TRIPS, frequencies=None, name="feed"):
    d = tmp_path / name
    d.mkdir(exist_ok=True)
    for fname, text in (("stops.txt", stops), ("routes.txt", routes), ("trips.txt", trips),
                        ("stop_times.txt", stop_times), ("frequencies.txt", frequencies)):
        if text is not None:
            (d / fname).write_bytes(text.encode() if isinstance(text, str) else text)
    return str(d)


def load(folder, window_hours=None, **model):
    cfg = t.GtfsConfig()
    cfg.dir = folder
    if window_hours is not None:
        cfg.window_hours = window_hours
    for k, v in model.items():
        setattr(cfg.capacity_model, k, v)
    return t.load_gtfs_network(cfg)


def edges(g, cap):
    s, d, w = g.to_coo()
    assert list(s) == sorted(s)  # grouped by from node in node order
    return {(int(a), int(b)): (float(x), c) for a, b, x, c in zip(s, d, w, cap)}


def st(*rows):
    return "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n" + "".join(r + "\n" for r in rows)


# --- against the oracle --------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_generated_feeds_match_oracle(tmp_path, seed):
    rng = seeded(500 + seed)
    folder = random_gtfs(rng, str(tmp_path / "f"), stops=100 + 40 * seed, trips=60 + 30 * seed,
                         frequencies=seed % 3 != 0, crlf=seed % 2 == 1, bom=seed % 3 == 1)
    window = [18.0, 6.5, 0.0, -3.0, float("nan"), 24.0][seed]
    model = dict(DEFAULT_MODEL, tram=150.0, ferry=333.0) if seed % 2 else DEFAULT_MODEL
    coords, want = gtfs_expected(folder + ("/" if seed % 2 else ""), model, window)
    g, cap = load(folder + ("/" if seed % 2 else ""), window, **{k: v for k, v in model.items()})
    assert [tuple(c) for c in g.node_coordinates().tolist()] == coords
    got = edges(g, cap)
    assert set(got) == set(want)
    for key, (w, c, _) in want.items():
        assert got[key][0] == pytest.approx(w, rel=1e-12) and got[key][1] == pytest.approx(c, rel=1e-12)


# --- readers -------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, records", [
    (b"a,b\nc,d\n", [[b"a", b"b"], [b"c", b"d"]]),
    (b"a,b\r\nc,d", [[b"a", b"b"], [b"c", b"d"]]),
    (b'"x,\ny",z\n', [[b"x,\ny", b"z"]]),  # one record over two lines
    (b'"a""b",c\n', [[b'a"b', b"c"]]),
    (b'a"b,c"d\n', [[b"ab,cd"]]),
    (b'"q\r\n"\n', [[b"q\r\n"]]),
    (b"\n\na\n", [[b""], [b""], [b"a"]]),
    (b'"never closed,\nstill\n', [[b"never closed,\nstill\n"]]),
    (b"", []),
    (b",", [[b"", b""]]),
])
def test_read_csv_record(text, records):
    assert h.read_csv_records(text) == records


@pytest.mark.parametrize("text, seconds", [
    ("08:00:00", 8 * 3600), ("8:00:00", 8 * 3600), ("25:10:00", 25 * 3600 + 600), ("24:30:00", 24 * 3600 + 1800),
    ("::5", 5), ("1::", 3600), ("0:0:0", 0), ("999999999:0:0", 999999999 * 3600),
    ("8:00", None), ("08:00:00 ", None), (" 08:00:00", None), ("", None), ("::", None), ("1:2:3:4", None),
    ("8h:00:00", None), ("+8:00:00", None),
    # digit runs long enough to overflow the arithmetic are no time
    ("9999999999:00:00", None), ("0:99999999999999999999:0", None), ("1:1:" + "9" * 40, None),
])
def test_parse_gtfs_time(text, seconds):
    assert h.parse_gtfs_time(text) == seconds


@pytest.mark.parametrize("folder, name, path", [
    ("feed", "stops.txt", "feed/stops.txt"), ("feed/", "stops.txt", "feed/stops.txt"),
    ("", "stops.txt", "/stops.txt"), ("/", "x", "/x"),
])
def test_gtfs_path(folder, name, path):
    assert h.gtfs_path(folder, name) == path


# --- loader rules --------------------------------------------------------------------------------

def test_two_stop_bus_trip(tmp_path):
    g, cap = load(feed(tmp_path, st("T,08:00:00,08:00:30,A,1", "T,08:05:00,08:05:00,B,2")))
    assert g.node_count == 3 and edges(g, cap) == {(0, 1): (270.0, PER_TRIP)}
    assert g.node_coordinates().tolist() == [[1.0, 2.0], [1.5, 2.5], [2.0, 3.0]]


@pytest.mark.parametrize("freq, capacity", [
    (None, PER_TRIP), ("trip_id,headway_secs\nT,600\n", 360.0), ("trip_id,headway_secs\nT,300\nT,900\n", 360.0),
    ("trip_id,headway_secs\nT,0\nT,-5\nT,x\nT,600\n", 360.0), ("trip_id,headway_secs\nT,0\n", PER_TRIP),
    ("trip_id,start_time\nT,600\n", PER_TRIP), ("", PER_TRIP),
])
def test_frequencies(tmp_path, freq, capacity):
    g, cap = load(feed(tmp_path, st("T,8:00:00,8:00:00,A,1", "T,8:01:00,8:01:00,B,2"), frequencies=freq))
    assert cap == [pytest.approx(capacity, rel=1e-15)]


@pytest.mark.parametrize("route_type, field", [
    ("3", "bus"), ("11", "bus"), ("2", "rail"), ("4", "ferry"), ("700", "lift"), ("1200", "tram"), ("9", "other"),
    ("0", "tram"), ("1", "subway"), ("109", "subway"), ("1100", "bus"), ("1300", "other"), ("-2", "other"),
    ("x", "bus"), ("", "bus"), ("7abc", "lift"),
])
def test_route_type_modes(tmp_path, route_type, field):
    model = {k: float(i + 1) for i, k in enumerate(DEFAULT_MODEL)}
    g, cap = load(feed(tmp_path, st("T,,,A,1", "T,,,B,2"), routes=f"route_id,route_type\nR,{route_type}\n"),
                  window_hours=1.0, **model)
    assert cap == [model[field]]


@pytest.mark.parametrize("routes, trips", [
    ("route_id,route_type\nQ,2\n", TRIPS), (ROUTES, "trip_id,route_id\nOTHER,R\n"), ("route_type\n2\n", TRIPS),
    ("route_id,route_type\nR,2\n", "trip_id\nT\n"),
])
def test_trip_or_route_unknown_counts_as_bus(tmp_path, routes, trips):
    g, cap = load(feed(tmp_path, st("T,,,A,1", "T,,,B,2"), routes=routes, trips=trips), bus=7.0, window_hours=1.0)
    assert cap == [7.0]


def test_stop_rules(tmp_path):
    stops = ("\ufeffstop_id,stop_lat,stop_lon,location_type\n"
             "A,1.0,2.0,\nS,9.0,9.0,1\nB,,nan,0\nA,5.0,5.0,\n,3.0,3.0,\nC,inf,1e999,\nE,4,4,2\n")
    times = st("T,8:00:00,8:00:00,A,1", "T,8:01:00,8:01:00,S,2", "T,8:03:00,8:03:00,B,3",
               "T,8:04:00,8:04:00,B,4", "T,8:05:00,8:05:00,Z,5", "T,8:09:00,8:09:00,C,6")
    g, cap = load(feed(tmp_path, times, stops=stops))
    # the station S and the unknown stop Z vanish from the trip; B twice gives no self-loop;
    # a missing or non-finite coordinate reads as 0.0
    assert g.node_coordinates().tolist() == [[1.0, 2.0], [0.0, 0.0], [0.0, 0.0]]
    assert edges(g, cap) == {(0, 1): (180.0, PER_TRIP), (1, 2): (300.0, PER_TRIP)}


def test_first_of_repeated_column_names_wins(tmp_path):
    stops = "stop_id,stop_lat,stop_lon,stop_lat,stop_id\nA,1,2,9,Z\nB,3,4,9,Z\n"
    g, cap = load(feed(tmp_path, st("T,,,A,1", "T,,,B,2"), stops=stops))
    assert g.node_coordinates().tolist() == [[1.0, 2.0], [3.0, 4.0]] and g.edge_count == 1


def test_bom_only_on_first_column(tmp_path):
    stops = "stop_name,\ufeffstop_id,stop_lat,stop_lon\nx,A,1,2\n"
    with pytest.raises(RuntimeError, match="^GTFS: stops.txt missing stop_id column$"):
        load(feed(tmp_path, st(), stops=stops))


def test_times_and_sequence(tmp_path):
    times = st("T,8:10:00,8:10:00,C,30", "T,8:00:00,8:00:10,A,10", "T,8:04:00,8:05:00,B,20",
               "U,7:00:00,7:00:00,A,1", "U,07:01:50,07:01:50,B,2", "V,,,A,1", "V,,,B,2",
               "W,9:00:00,9:00:00,B,1", "W,8:59:00,8:59:00,C,2")
    g, cap = load(feed(tmp_path, times, trips="trip_id,route_id\nT,R\nU,R\nV,R\nW,R\n"))
    got = edges(g, cap)
    # A-B: 230 s (T) and 110 s (U), V untimed; B-C: 300 s (T), W runs backwards in time
    assert got[(0, 1)] == (170.0, pytest.approx(3 * PER_TRIP))
    assert got[(1, 2)] == (300.0, pytest.approx(2 * PER_TRIP))


def test_untimed_edge_and_unparsable_sequence(tmp_path):
    g, cap = load(feed(tmp_path, st("T,x,y,A,first", "T,,,B,second")))
    assert edges(g, cap) == {(0, 1): (120.0, PER_TRIP)}


def test_window_hours(tmp_path):
    f = feed(tmp_path, st("T,,,A,1", "T,,,B,2"))
    for hours, per_hour in ((0.0, PER_TRIP), (-1.0, PER_TRIP), (float("nan"), PER_TRIP), (6.0, 10.0), (1.0, 60.0)):
        assert load(f, hours)[1] == [pytest.approx(per_hour, rel=1e-15)]
    assert load(f, 0.0)[1] == [PER_TRIP]


def test_header_only_stop_times_and_blank_lines(tmp_path):
    g, cap = load(feed(tmp_path, "trip_id,stop_id,stop_sequence\n\n\n"))
    assert (g.node_count, g.edge_count, cap) == (3, 0, [])
    g, cap = load(feed(tmp_path, st("", "T,,,A,1", "", "T,,,B,2", ""), stops=STOPS.replace("\n", "\n\n"),
                       name="blank"))
    assert g.node_count == 3 and edges(g, cap) == {(0, 1): (120.0, PER_TRIP)}
    with pytest.raises(RuntimeError, match="^GTFS: stops.txt missing stop_id column$"):
        load(feed(tmp_path, st(), stops="\n" + STOPS, name="blank-header"))  # the blank line is the header


def test_quoted_multiline_fields(tmp_path):
    stops = 'stop_id,stop_name,stop_lat,stop_lon\nA,"Main St,\nNorth",1,2\n"B","say ""hi""",3,4\n'
    g, cap = load(feed(tmp_path, st('"T",,,"A",1', 'T,,,B,"2"'), stops=stops))
    assert g.node_coordinates().tolist() == [[1.0, 2.0], [3.0, 4.0]] and edges(g, cap).keys() == {(0, 1)}


@pytest.mark.parametrize("files, message", [
    ({"stops.txt": None}, "GTFS: cannot open required file: {d}/stops.txt"),
    ({"routes.txt": None}, "GTFS: cannot open required file: {d}/routes.txt"),
    ({"trips.txt": None}, "GTFS: cannot open required file: {d}/trips.txt"),
    ({"stop_times.txt": None}, "GTFS: cannot open required file: {d}/stop_times.txt"),
    ({"stops.txt": ""}, "GTFS: stops.txt missing stop_id column"),
    ({"stops.txt": "id,stop_lat\n"}, "GTFS: stops.txt missing stop_id column"),
    ({"stop_times.txt": ""}, "GTFS: stop_times.txt is empty"),
    ({"stop_times.txt": "trip_id,stop_id\nT,A\n"}, "GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence"),
    ({"stop_times.txt": "\ntrip_id,stop_id,stop_sequence\n"},
     "GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence"),
    # the stops check comes before stop_times is opened
    ({"stops.txt": "x\n", "stop_times.txt": None}, "GTFS: stops.txt missing stop_id column"),
])
def test_feed_errors(tmp_path, files, message):
    base = {"stops.txt": STOPS, "routes.txt": ROUTES, "trips.txt": TRIPS, "stop_times.txt": st("T,,,A,1")}
    base.update(files)
    d = tmp_path / "feed"
    d.mkdir()
    for name, text in base.items():
        if text is not None:
            (d / name).write_text(text)
    with pytest.raises(RuntimeError) as e:
        load(str(d))
    assert str(e.value) == message.format(d=d)


def test_feed_files_must_be_regular_files(tmp_path):
    d = feed(tmp_path, st("T,,,A,1"))
    os.remove(os.path.join(d, "routes.txt"))
    os.mkdir(os.path.join(d, "routes.txt"))
    with pytest.raises(RuntimeError, match="^GTFS: cannot open required file: .*/routes.txt$"):
        load(d)
    os.rmdir(os.path.join(d, "routes.txt"))
    os.symlink("/dev/zero", os.path.join(d, "routes.txt"))
    with pytest.raises(RuntimeError, match="^GTFS: cannot open required file: .*/routes.txt$"):
        load(d)
    os.remove(os.path.join(d, "routes.txt"))
    (tmp_path / "feed" / "routes.txt").write_text(ROUTES)
    os.mkdir(os.path.join(d, "frequencies.txt"))  # optional: a directory reads as absent
    assert load(d)[0].node_count == 3


@pytest.mark.parametrize("stop_times", [
    b"trip_id,stop_id,stop_sequence\n" + b'"' * 100_001,
    b"trip_id,stop_id,stop_sequence\n" + b"\x00,\xff\xfe,\x80\n" * 100 + b"T,A,1\nT,B,99999999999999999999999\n",
    b"trip_id,stop_id,stop_sequence,arrival_time\n" + b"T,A,1,99999999999999999999:00:00\nT,B,2,1:0:0\n",
    b"trip_id,stop_id,stop_sequence\n" + b",".join([b"T"] * 200_000) + b"\n",
], ids=["quotes", "binary", "huge-time", "wide-row"])
def test_hostile_stop_times(tmp_path, stop_times):
    g, cap = load(feed(tmp_path, stop_times))
    assert g.node_count == 3 and len(cap) == g.edge_count
    assert all(w == w and w >= 0 for w in g.to_coo()[2])


def test_config_records():
    cfg = t.GtfsConfig()
    assert (cfg.dir, cfg.window_hours) == ("", 18.0)
    m = cfg.capacity_model
    assert [getattr(m, k) for k in DEFAULT_MODEL] == list(DEFAULT_MODEL.values())
    m.tram = 1.5  # a view: changes the config
    del cfg
    assert m.tram == 1.5
    cfg = t.GtfsConfig()
    view = cfg.capacity_model
    other = t.GtfsCapacityModel()
    other.bus = 9.0
    cfg.capacity_model = other  # copied in
    other.bus = 10.0
    assert (cfg.capacity_model.bus, view.bus) == (9.0, 9.0)
    with pytest.raises(TypeError):
        t.load_gtfs_network(None)
    with pytest.raises(TypeError):
        t.load_gtfs_network()
    assert t.load_gtfs_network.__doc__.splitlines()[0] == "load_gtfs_network(config: _tarvik.GtfsConfig) -> tuple"
    assert t.load_gtfs_network.__doc__.splitlines()[2] == \
        "Load a GTFS feed directory (GtfsConfig) -> (Graph, capacity in persons/hr)."


# --- the stored real feeds -----------------------------------------------------------------------

@pytest.mark.parametrize("name, nodes, edge_count, weight_sum, capacity_sum, untimed", [
    ("cairns-2014", 416, 495, 54871.400, 121490.000, 2),
    ("cdmx-2018", 6021, 7938, 782990.082, 49699037.082, None),
])
def test_real_feeds(name, nodes, edge_count, weight_sum, capacity_sum, untimed):
    folder = need(os.path.join(DATA, name))
    g, cap = load(folder)
    assert (g.node_count, g.edge_count) == (nodes, edge_count)
    assert sum(g.to_coo()[2]) == pytest.approx(weight_sum, abs=1e-3)
    assert sum(cap) == pytest.approx(capacity_sum, abs=1e-3)
    coords, want = gtfs_expected(folder)
    got = edges(g, cap)
    assert set(got) == set(want)
    assert all(got[k][0] == pytest.approx(w, rel=1e-12) for k, (w, c, n) in want.items())
    if untimed is not None:
        assert sum(1 for w, c, n in want.values() if n == 0) == untimed
