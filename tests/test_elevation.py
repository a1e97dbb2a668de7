"""Per-node elevation: the table, its TELV file (struct-packed bytes as the oracle, hostile files),
and SRTM tile sampling against numpy-built tiles whose samples lie on a plane (bilinear
interpolation of a plane is exact, so the expected value is analytic)."""
import functools
import math
import os
import struct

import numpy as np
import pytest

import _tarvik as t
from shared_data import data_path, requires

NAN = float("nan")
SRTM = data_path("srtm")


def same(a, b):
    """Equal, NaN equal to NaN, and the sign of zero compared too."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# --- the table ----------------------------------------------------------------------------------

TABLE = [100.0, NAN, 250.5, -10.0, 0.0, -0.0, math.inf]


@pytest.mark.parametrize("u,v,want", [
    (0, 2, 250.5), (2, 0, 250.5), (0, 1, 100.0), (1, 0, 100.0), (1, 1, NAN), (0, 0, 100.0),
    (0, 7, NAN), (7, 0, NAN), (1, 3, -10.0), (3, 1, -10.0), (3, 0, 100.0),
    (4, 5, 0.0), (5, 4, -0.0),          # equal entries: u's entry, sign included
    (6, 0, math.inf), (2**32 - 1, 0, NAN),
])
def test_edge_max_elevation(u, v, want):
    e = t.elevation_from_array(TABLE)
    assert same(e.edge_max_elevation(u, v), want)
    assert same(e.edge_max_elevation(u=u, v=v), want)


def test_has_elevation_and_copies():
    e = t.elevation_from_array(TABLE)
    assert [e.has_elevation(i) for i in range(8)] == [True, False, True, True, True, True, True, False]
    assert e.has_elevation(node=2**32 - 1) is False
    first = e.node_elevation
    first[0] = 5.0
    assert e.node_elevation[0] == 100.0 and e.node_elevation is not e.node_elevation
    empty = t.elevation_from_array([])
    assert empty.node_elevation == [] and not empty.has_elevation(0) and math.isnan(empty.edge_max_elevation(0, 0))


@pytest.mark.parametrize("call", [
    lambda e: e.has_elevation(-1), lambda e: e.has_elevation(2**32), lambda e: e.edge_max_elevation(0, -1),
    lambda e: e.edge_max_elevation(2**32, 0), lambda e: e.has_elevation(1.0),
])
def test_node_ids_are_u32(call):
    with pytest.raises(TypeError):
        call(t.elevation_from_array([1.0]))


def test_record_and_function_surface():
    with pytest.raises(TypeError, match=r"_tarvik\.ElevationData: No constructor defined!$"):
        t.ElevationData()
    assert t.elevation_from_array.__doc__.endswith("Create ElevationData from a vector of per-node elevations\n")
    assert t.load_srtm_elevation.__doc__.endswith("Load SRTM HGT elevation data for graph nodes\n")
    # Any sequence of numbers, no checks, longer than any graph is fine.
    assert t.elevation_from_array(elevations=(1, 2.5)).node_elevation == [1.0, 2.5]
    assert t.elevation_from_array(np.array([3.0, -1e9])).node_elevation == [3.0, -1e9]
    with pytest.raises(TypeError):
        t.elevation_from_array("12")
    with pytest.raises(TypeError):
        t.save_elevation(None, "x")
    with pytest.raises(AttributeError):
        t.elevation_from_array([1.0]).node_elevation = [2.0]


# --- the file ------------------------------------------------------------------------------------

def telv(values, version=1, count=None):
    n = len(values) if count is None else count
    return b"TELV" + struct.pack("<IQ", version, n) + struct.pack(f"<{len(values)}d", *values)


def payload_nan(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def test_save_writes_exact_bytes_and_round_trips(tmp_path):
    odd_nan = payload_nan(0x7FF80000DEADBEEF)
    values = [100.0, NAN, 250.5, -0.0, odd_nan, math.inf, -1e300]
    p = str(tmp_path / "e.telv")
    t.save_elevation(t.elevation_from_array(values), p)
    data = open(p, "rb").read()
    assert data == telv(values) and len(data) == 16 + 8 * len(values)
    back = t.load_elevation(p).node_elevation
    assert struct.pack(f"<{len(values)}d", *back) == struct.pack(f"<{len(values)}d", *values)  # bit for bit

    t.save_elevation(elevation=t.elevation_from_array([]), path=p)  # truncates the longer file
    assert open(p, "rb").read() == b"TELV" + struct.pack("<IQ", 1, 0)
    assert t.load_elevation(path=p).node_elevation == []


def test_reader_takes_foreign_bytes_and_ignores_trailing_ones(tmp_path):
    p = tmp_path / "f.telv"
    p.write_bytes(telv([1.5, -2.25, 1e5]) + b"trailing garbage")
    assert t.load_elevation(str(p)).node_elevation == [1.5, -2.25, 1e5]


# Every framing fault of the format: the Part's message, never a crash or a large allocation.
HOSTILE = [
    (b"", RuntimeError, "Invalid magic: expected TELV"),
    (b"TEL", RuntimeError, "Invalid magic: expected TELV"),
    (b"TELX" + struct.pack("<IQ", 1, 0), RuntimeError, "Invalid magic: expected TELV"),
    (b"telv" + struct.pack("<IQ", 1, 0), RuntimeError, "Invalid magic: expected TELV"),
    (b"TELV\x01\x00", RuntimeError, "Failed to read uint32"),
    (b"TELV", RuntimeError, "Failed to read uint32"),
    (telv([], version=2), RuntimeError, "Unsupported elevation version: 2"),
    (telv([], version=0), RuntimeError, "Unsupported elevation version: 0"),
    (telv([], version=0xFFFFFFFF), RuntimeError, "Unsupported elevation version: 4294967295"),
    (b"TELV" + struct.pack("<I", 1), RuntimeError, "Failed to read vector size"),
    (b"TELV" + struct.pack("<I", 1) + b"\x01\x00\x00", RuntimeError, "Failed to read vector size"),
    (telv([1.0] * 5, count=10), RuntimeError, "Failed to read vector data"),
    (telv([], count=1) + b"\x00" * 7, RuntimeError, "Failed to read vector data"),
    # Counts that fit a vector but not the file: refused before anything is allocated.
    (telv([], count=2**31), RuntimeError, "Failed to read vector data"),        # 16 GiB
    (telv([1.0], count=2**60 - 1), RuntimeError, "Failed to read vector data"),  # ~9 EiB
    # Counts no vector of doubles can hold: the length error comes first.
    (telv([], count=2**60), ValueError, None),
    (telv([], count=2**64 - 1), ValueError, None),
]


@pytest.mark.parametrize("data,exc,msg", HOSTILE)
def test_hostile_files(tmp_path, data, exc, msg):
    p = tmp_path / "bad.telv"
    p.write_bytes(data)
    with pytest.raises(exc) as err:
        t.load_elevation(str(p))
    if msg is not None:
        assert str(err.value) == msg


def test_open_failures_name_the_path(tmp_path):
    missing = str(tmp_path / "no" / "such.telv")
    with pytest.raises(RuntimeError) as err:
        t.load_elevation(missing)
    assert str(err.value) == "Cannot open file for reading: " + missing
    with pytest.raises(RuntimeError) as err:
        t.save_elevation(t.elevation_from_array([1.0]), missing)
    assert str(err.value) == "Cannot open file for writing: " + missing


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("n", [0, 100_000])
def test_write_failure_after_open_is_reported(n):
    # /dev/full opens fine and fails every write with ENOSPC, like a full disk.
    with pytest.raises(RuntimeError) as err:
        t.save_elevation(t.elevation_from_array([1.0] * n), "/dev/full")
    assert str(err.value) == "Failed to write file: /dev/full"


# --- SRTM tiles ----------------------------------------------------------------------------------

def tile_name(latf, lonf):
    return f"{'N' if latf >= 0 else 'S'}{abs(latf):02d}{'E' if lonf >= 0 else 'W'}{abs(lonf):03d}.hgt"


def write_tile(folder, latf, lonf, samples):
    samples = np.asarray(samples)
    path = os.path.join(str(folder), tile_name(latf, lonf))
    samples.astype(">i2").tofile(path)
    return path


def plane_tile(n, a, b, c):
    r, col = np.mgrid[0:n, 0:n]
    return a * r + b * col + c


def graph_at(points):
    """Nodes at the given (lat, lon) points, no edges."""
    coords = np.array(points, dtype=np.float64).reshape(-1, 2)
    e = np.zeros(0, dtype=np.uint32)
    return t.Graph.from_coo(len(coords), e, e, np.zeros(0), coords=coords)


def positions(lat, lon, n):
    """Row and column position of a point in its cell, computed as the tile rule states."""
    latf, lonf = math.floor(lat), math.floor(lon)
    return (1.0 - (lat - latf)) * (n - 1), (lon - lonf) * (n - 1)


# Cells on all four hemispheres and on both sides of the zero meridian and the equator.
CELLS = [(45, -123), (-1, 0), (0, 0), (-34, 151), (60, -1), (-90, -180)]


@pytest.mark.parametrize("n", [1201, 3601])
def test_plane_tiles_interpolate_exactly(tmp_path, n):
    rng = np.random.default_rng(n)
    planes = {}
    for k, (latf, lonf) in enumerate(CELLS):
        a, b, c = int(rng.integers(-4, 5)), int(rng.integers(-4, 5)), int(rng.integers(-9000, 9000))
        planes[(latf, lonf)] = (a, b, c)
        write_tile(tmp_path, latf, lonf, plane_tile(n, a, b, c))
        if n == 3601 and k == 1:
            break  # two large tiles make the point; more only cost time
    pts = []
    for latf, lonf in planes:
        fr = rng.random((40, 2))
        pts += [(latf + f[0], lonf + f[1]) for f in fr]
        pts += [(latf + 0.5, lonf + 0.5), (latf, lonf + 0.25), (latf + 0.999999, lonf + 0.999999)]
    rng.shuffle(pts)  # interleave the cells so tiles are met again after others
    got = t.load_srtm_elevation(graph_at(pts), str(tmp_path)).node_elevation
    assert len(got) == len(pts)
    for (lat, lon), g in zip(pts, got):
        a, b, c = planes[(math.floor(lat), math.floor(lon))]
        y, x = positions(lat, lon, n)
        assert g == pytest.approx(a * y + b * x + c, rel=1e-12, abs=1e-9), (lat, lon)


def test_cell_centre_edges_and_tile_names(tmp_path):
    n = 1201
    south = np.full((n, n), 7, dtype=np.int64)
    south[600, 600] = 1234
    write_tile(tmp_path, 45, -123, south)
    north = np.full((n, n), 9, dtype=np.int64)
    north[n - 1, 0] = 555                  # (46.0, -123.0): row N-1, column 0 of the cell north of it
    write_tile(tmp_path, 46, -123, north)
    origin = np.full((n, n), 0, dtype=np.int64)
    origin[n - 1, 0] = -42                 # (0.0, 0.0) belongs to N00E000
    write_tile(tmp_path, 0, 0, origin)
    below = np.full((n, n), 11, dtype=np.int64)
    below[600, 600] = 321                  # (-0.5, 0.5) is the centre of S01E000
    write_tile(tmp_path, -1, 0, below)
    pts = [(45.5, -122.5), (46.0, -123.0), (0.0, 0.0), (-0.5, 0.5), (45.0, -122.0)]
    got = t.load_srtm_elevation(graph_at(pts), str(tmp_path)).node_elevation
    # (45.0, -122.0) lies in N45W122, which does not exist.
    assert got[:4] == [1234.0, 555.0, -42.0, 321.0] and math.isnan(got[4])


def test_last_row_and_column_degenerate_to_the_edge_line(tmp_path):
    n = 1201
    s = plane_tile(n, 3, -2, 100)
    write_tile(tmp_path, 10, 20, s)
    # On the southern edge only columns interpolate; at the eastern edge only rows.
    pts = [(10.0, 20.3), (10.4, 20.999999999), (10.0, 20.0)]
    got = t.load_srtm_elevation(graph_at(pts), str(tmp_path)).node_elevation
    for (lat, lon), g in zip(pts, got):
        y, x = positions(lat, lon, n)
        assert g == pytest.approx(3 * y - 2 * x + 100, rel=1e-12)


VOID = -32768


@pytest.mark.parametrize("voids,want", [
    ((), 250.0),
    (("nw",), 200.0),
    (("se",), 100.0),
    (("nw", "ne"), 300.0),
    (("nw", "sw"), 200.0),
    (("nw", "ne", "sw"), 400.0),
    (("ne", "sw", "se"), 100.0),
    (("nw", "ne", "sw", "se"), NAN),
])
def test_void_fallback_order(tmp_path, voids, want):
    n = 1201
    s = np.zeros((n, n), dtype=np.int64)
    r0, c0 = 10, 20
    corners = {"nw": (r0, c0), "ne": (r0, c0 + 1), "sw": (r0 + 1, c0), "se": (r0 + 1, c0 + 1)}
    for (name, rc), v in zip(corners.items(), (100, 200, 300, 400)):
        s[rc] = VOID if name in voids else v
    write_tile(tmp_path, 45, -123, s)
    lat = 45 + 1 - (r0 + 0.5) / (n - 1)
    lon = -123 + (c0 + 0.5) / (n - 1)
    got = t.load_srtm_elevation(graph_at([(lat, lon)]), str(tmp_path)).node_elevation[0]
    if math.isnan(want):
        assert math.isnan(got)
    elif voids:
        assert got == want                 # a single sample, exactly
    else:
        assert got == pytest.approx(want, abs=1e-6)


@pytest.mark.parametrize("size", [0, 1000, 2884801, 2884803, 25934401])
def test_wrong_size_tile_fails_the_whole_call(tmp_path, size):
    write_tile(tmp_path, 45, -123, plane_tile(1201, 0, 0, 5))
    (tmp_path / "N46W123.hgt").write_bytes(b"\x00" * size)
    g = graph_at([(45.5, -122.5), (46.5, -122.5)])
    for folder in (str(tmp_path), str(tmp_path) + "/"):  # a trailing separator is doubled, as given
        with pytest.raises(RuntimeError) as err:
            t.load_srtm_elevation(g, folder)
        assert str(err.value) == "Unexpected HGT file size: " + folder + "/N46W123.hgt"


def test_files_are_only_touched_for_nodes_with_coordinates(tmp_path):
    (tmp_path / "N45W123.hgt").write_bytes(b"short")
    e = np.zeros(0, dtype=np.uint32)
    no_coords = t.Graph.from_coo(3, e, e, np.zeros(0))
    got = t.load_srtm_elevation(no_coords, str(tmp_path)).node_elevation
    assert len(got) == 3 and all(math.isnan(v) for v in got)
    assert t.load_srtm_elevation(t.Graph.from_coo(0, e, e, np.zeros(0)), str(tmp_path)).node_elevation == []
    # A folder name the file system would refuse is never looked at either.
    assert len(t.load_srtm_elevation(no_coords, "x" * 5000).node_elevation) == 3


def test_missing_tiles_and_folders_give_nan(tmp_path):
    write_tile(tmp_path, 45, -123, plane_tile(1201, 0, 0, 77))
    (tmp_path / "n46w123.hgt").write_bytes((tmp_path / "N45W123.hgt").read_bytes())  # names are case-sensitive
    g = graph_at([(45.5, -122.5), (46.5, -122.5), (44.5, -122.5), (46.7, -122.1)])
    got = t.load_srtm_elevation(g, str(tmp_path)).node_elevation
    assert got[0] == 77.0 and all(math.isnan(v) for v in got[1:])
    got = t.load_srtm_elevation(g, str(tmp_path / "absent")).node_elevation
    assert all(math.isnan(v) for v in got)


def test_empty_folder_means_the_root_not_the_working_directory(tmp_path, monkeypatch):
    write_tile(tmp_path, 45, -123, plane_tile(1201, 0, 0, 77))
    monkeypatch.chdir(tmp_path)
    g = graph_at([(45.5, -122.5)])
    assert t.load_srtm_elevation(g, ".").node_elevation == [77.0]
    if not os.path.exists("/N45W123.hgt"):
        assert math.isnan(t.load_srtm_elevation(g, "").node_elevation[0])


@pytest.mark.parametrize("lat,lon", [
    (NAN, 0.5), (0.5, NAN), (math.inf, 0.5), (0.5, -math.inf), (1e300, 0.5), (0.5, -1e300),
    (2147483648.0, 0.5), (-2147483649.0, 0.5), (0.5, 2147483648.0),
    (-2147483648.0, -2147483648.0),      # floors fit i32: a 15-character cut name, not a tile
    (0.5, 1000.5),                       # lat*1000 + lon would name the cell of N01E000
])
def test_coordinates_without_a_cell_give_nan(tmp_path, lat, lon):
    write_tile(tmp_path, 0, 0, plane_tile(1201, 0, 0, 1))
    write_tile(tmp_path, 1, 0, plane_tile(1201, 0, 0, 2))
    got = t.load_srtm_elevation(graph_at([(1.5, 0.5), (lat, lon), (0.5, 0.5)]), str(tmp_path)).node_elevation
    assert got[0] == 2.0 and math.isnan(got[1]) and got[2] == 1.0


def test_unanswerable_existence_check_is_an_error(tmp_path):
    # A folder name past the system's limit: the file system cannot say whether the tile exists.
    folder = str(tmp_path / ("d" * 300))
    with pytest.raises(RuntimeError) as err:
        t.load_srtm_elevation(graph_at([(45.5, -122.5)]), folder)
    msg = str(err.value)
    assert msg.startswith("Cannot check HGT file: " + folder + "/N45W123.hgt: ") and len(msg) > len(folder) + 40


def test_tile_that_cannot_be_read(tmp_path):
    (tmp_path / "N45W123.hgt").mkdir()
    with pytest.raises(RuntimeError, match=r"HGT file"):
        t.load_srtm_elevation(graph_at([(45.5, -122.5)]), str(tmp_path))


# --- real tiles ----------------------------------------------------------------------------------

@functools.lru_cache(maxsize=4)
def numpy_tile(path):
    if not os.path.exists(path):
        return None
    raw = np.fromfile(path, dtype=">i2").astype(np.int64)
    n = int(round(math.sqrt(raw.size)))
    return raw.reshape(n, n)


def oracle(folder, lat, lon):
    """The sampling rule, on the tile as numpy reads it."""
    grid = numpy_tile(os.path.join(folder, tile_name(math.floor(lat), math.floor(lon))))
    if grid is None:
        return NAN
    n = grid.shape[0]
    y, x = positions(lat, lon, n)
    r0, c0 = int(y), int(x)
    r1, c1 = min(r0 + 1, n - 1), min(c0 + 1, n - 1)
    vals = [grid[r0, c0], grid[r0, c1], grid[r1, c0], grid[r1, c1]]
    vals = [NAN if v == VOID else float(v) for v in vals]
    if not any(math.isnan(v) for v in vals):
        nw, ne, sw, se = vals
        dy, dx = y - r0, x - c0
        return (nw * (1 - dx) + ne * dx) * (1 - dy) + (sw * (1 - dx) + se * dx) * dy
    return next((v for v in vals if not math.isnan(v)), NAN)


REAL = [((43.7314, 7.4197), 50.2448), ((43.7384, 7.4246), 61.1104), ((43.5, 7.5), 0.0),
        ((42.5063, 1.5218), 1017.4), ((42.5, 1.5), 1095.0), ((43.999583, 7.135417), 341.0),
        ((43.999583, 7.134583), NAN)]


@requires(os.path.join(SRTM, "N43E007.hgt"))
def test_real_tiles_against_numpy():
    rng = np.random.default_rng(5)
    pts = [p for p, _ in REAL]
    pts += [(43 + a, 7 + b) for a, b in rng.random((300, 2))] + [(42 + a, 1 + b) for a, b in rng.random((300, 2))]
    got = t.load_srtm_elevation(graph_at(pts), SRTM).node_elevation
    for (lat, lon), g in zip(pts, got):
        assert same(g, oracle(SRTM, lat, lon)) or g == pytest.approx(oracle(SRTM, lat, lon), rel=1e-12)
    for (_, want), g in zip(REAL, got):
        assert (math.isnan(want) and math.isnan(g)) or g == pytest.approx(want, abs=1e-3)
