"""Binary-file primitives: arrays, single fields, writers and memory mappings."""
import os
import struct

import pytest

import _tarvik_testing as th

U32_MAX_COUNT = (2**63 - 1) // 4
F64_MAX_COUNT = (2**63 - 1) // 8


def write(tmp_path, data, name="f.bin"):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


def array(fmt, values):
    return struct.pack("<Q", len(values)) + b"".join(struct.pack("<" + fmt, v) for v in values)


@pytest.mark.parametrize("seekable", [True, False])
@pytest.mark.parametrize("kind,fmt,values", [
    ("u32", "I", [0, 1, 4294967295, 7]),
    ("u16", "H", [65535, 3]),
    ("f64", "d", [1.5, float("inf"), -0.0]),
    ("u32", "I", []),
])
def test_read_vec_round_trip_and_position(tmp_path, seekable, kind, fmt, values):
    # A leading field and a trailing field check the reader consumes exactly count + body.
    data = b"HEAD" + array(fmt, values) + b"TAIL"
    got, pos = th.read_vec_at(write(tmp_path, data), kind, 4, seekable)
    assert got == values
    if seekable:
        assert pos == 4 + 8 + struct.calcsize("<" + fmt) * len(values)


def test_compact_edge_padding_is_ignored(tmp_path):
    recs = [(3, 0xDEADBEEF, 2.5), (0, 0xFFFFFFFF, -1.0), (9, 0, 0.25)]
    data = struct.pack("<Q", len(recs)) + b"".join(struct.pack("<IId", *r) for r in recs)
    got, _ = th.read_vec_at(write(tmp_path, data), "compact")
    assert got == [(3, 2.5), (0, -1.0), (9, 0.25)]


def _hostile_arrays():
    body = array("I", [1, 2, 3])
    cases = []
    for cut in range(0, 8):
        cases.append((f"count-cut-{cut}", "u32", body[:cut], RuntimeError, "Failed to read vector size"))
    for cut in range(9, len(body)):
        cases.append((f"body-cut-{cut}", "u32", body[:cut], RuntimeError, "Failed to read vector data"))
    # Forged counts: the largest count an array could hold must not be allocated before the
    # bytes are known to be there; one more is a length error.
    cases += [
        ("u32-max-count", "u32", struct.pack("<Q", U32_MAX_COUNT) + b"\0" * 16, RuntimeError,
         "Failed to read vector data"),
        ("u32-count-too-large", "u32", struct.pack("<Q", U32_MAX_COUNT + 1), ValueError, None),
        ("f64-max-count", "f64", struct.pack("<Q", F64_MAX_COUNT), RuntimeError, "Failed to read vector data"),
        ("f64-count-too-large", "f64", struct.pack("<Q", F64_MAX_COUNT + 1), ValueError, None),
        ("count-2^58", "compact", struct.pack("<Q", 2**58) + b"\0" * 64, RuntimeError,
         "Failed to read vector data"),
        ("count-2^64-1", "u16", struct.pack("<Q", 2**64 - 1), ValueError, None),
        ("one-short", "f64", struct.pack("<Q", 3) + struct.pack("<2d", 1, 2), RuntimeError,
         "Failed to read vector data"),
    ]
    return cases


@pytest.mark.parametrize("seekable", [True, False])
@pytest.mark.parametrize("name,kind,data,exc,msg", _hostile_arrays(), ids=lambda x: x if isinstance(x, str) else "")
def test_read_vec_hostile(tmp_path, seekable, name, kind, data, exc, msg):
    path = write(tmp_path, data)
    with pytest.raises(exc) as e:
        th.read_vec_at(path, kind, 0, seekable)
    if msg is not None:
        assert str(e.value) == msg


def test_single_fields(tmp_path):
    p = write(tmp_path, b"TRVK" + struct.pack("<I", 3000000000) + b"\1\2")
    th.check_magic(p, "TRVK")
    assert th.read_u32_at(p, 4) == 3000000000
    with pytest.raises(RuntimeError, match="^Failed to read uint32$"):
        th.read_u32_at(p, 8)
    with pytest.raises(RuntimeError, match="^Invalid magic: expected TACH$"):
        th.check_magic(p, "TACH")
    with pytest.raises(RuntimeError, match="^Invalid magic: expected TRVK$"):
        th.check_magic(write(tmp_path, b"TRV", "short"), "TRVK")
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as e:
        th.check_magic(missing, "TRVK")
    assert str(e.value) == "Cannot open file for reading: " + missing


def test_writer_layout_and_failures(tmp_path):
    p = str(tmp_path / "w.bin")
    th.write_u32_vec(p, [5, 6])
    assert open(p, "rb").read() == b"TRVK" + struct.pack("<I", 7) + array("I", [5, 6])
    bad = str(tmp_path / "no-such-dir" / "w.bin")
    with pytest.raises(RuntimeError) as e:
        th.write_u32_vec(bad, [1])
    assert str(e.value) == "Cannot open file for writing: " + bad


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_writer_reports_full_disk():
    # A write that fails after a successful open must not be reported as saved.
    with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
        th.write_u32_vec("/dev/full", list(range(100000)))


def test_mapped_file_contents_and_moves(tmp_path):
    data = b"TRVK" + bytes(range(200))
    d = th.mapped_file(write(tmp_path, data))
    assert d.pop("content") == data
    assert all(d.values()), d


def test_mapped_file_errors(tmp_path):
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as e:
        th.mapped_file(missing)
    assert str(e.value) == f"MappedFile: cannot open {missing}: No such file or directory"
    empty = write(tmp_path, b"", "empty.bin")
    with pytest.raises(RuntimeError) as e:
        th.mapped_file(empty)
    assert str(e.value) == "MappedFile: file is empty: " + empty
    if os.stat(tmp_path).st_size == 0:
        pytest.skip("directories report size 0 on this file system")
    with pytest.raises(RuntimeError, match="^MappedFile: mmap failed: No such device$"):
        th.mapped_file(str(tmp_path))


def test_mapped_cursor_bounds(tmp_path):
    p = write(tmp_path, b"xx" + array("I", [4, 5, 6]))
    assert th.mapped_cursor_read(p, 2) == ([4, 5, 6], 2 + 8 + 12)
    p = write(tmp_path, b"xx" + array("I", [4, 5, 6])[:-1], "cut.bin")
    with pytest.raises(RuntimeError, match="^test: unexpected EOF$"):
        th.mapped_cursor_read(p, 2)
    with pytest.raises(RuntimeError, match="^test: unexpected EOF$"):
        th.mapped_cursor_read(p, 100)
    p = write(tmp_path, struct.pack("<Q", 2**62), "huge.bin")
    with pytest.raises(ValueError):
        th.mapped_cursor_read(p, 0)
    p = write(tmp_path, struct.pack("<Q", 2**61 - 1), "big.bin")
    with pytest.raises(RuntimeError, match="^test: unexpected EOF$"):
        th.mapped_cursor_read(p, 0)
