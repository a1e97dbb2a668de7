"""CSV edge lists read by Graph.from_csv, against a small independent reader."""
import random
import re

import pytest

import _tarvik as t


def split_fields(line):
    """Cut at ',', a trailing empty field dropped, spaces (only) stripped, no quoting."""
    parts = line.split(b",")
    if parts[-1] == b"":
        parts.pop()
    return [p.strip(b" ") for p in parts]


NUMBER = re.compile(rb"\s*([+-]?(?:inf(?:inity)?|nan|0x[0-9a-f]*\.?[0-9a-f]*(?:p[+-]?\d+)?|"
                    rb"(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?))", re.I)


def number_prefix(field):
    """Longest numeric prefix after white space, as strtod reads it (enough for these tests)."""
    text = NUMBER.match(field).group(1).decode()
    while True:  # back off an exponent or hex part that has no digits
        try:
            return float.fromhex(text) if "0x" in text.lower() else float(text)
        except ValueError:
            text = text[:-1]


def reference_read(data, source="source", target="target", weight="weight", bidirectional=False):
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()  # the line feed ending the last line starts no line
    header = split_fields(lines[0])
    col = {}
    for i, f in enumerate(header):
        for key in (source, target, weight):
            if f == key.encode():
                col[key] = i
                break
    ids, edges = {}, []
    for line in lines[1:]:
        fields = split_fields(line) if line else []
        if not line or max(col.values()) >= len(fields):
            continue
        s = ids.setdefault(fields[col[source]], len(ids))
        d = ids.setdefault(fields[col[target]], len(ids))
        w = number_prefix(fields[col[weight]])
        edges.append((s, d, w))
        if bidirectional:
            edges.append((d, s, w))
    return len(ids), edges


def coo(g):
    s, d, w = g.to_coo()
    return g.node_count, list(zip(s.tolist(), d.tolist(), w.tolist()))


def grouped(n, edges):
    """Edges grouped by source, file order kept within a source."""
    return n, sorted(edges, key=lambda e: e[0])


def load(tmp_path, data, **kw):
    p = tmp_path / "e.csv"
    p.write_bytes(data)
    return t.Graph.from_csv(str(p), **kw)


@pytest.mark.parametrize("data,kw,want", [
    (b"source,target,weight\nA,B,1.5\nB,C,2\n", {}, (3, [(0, 1, 1.5), (1, 2, 2.0)])),
    (b"source,target,weight", {}, (0, [])),
    (b" source , target , weight \nA,B,1\n", {}, (2, [(0, 1, 1.0)])),
    (b"weight,target,source,x\n3,B,A,zz\n", {}, (2, [(0, 1, 3.0)])),
    (b"source,target,weight\nA,B,3", {"bidirectional": True}, (2, [(0, 1, 3.0), (1, 0, 3.0)])),
    (b"source,target,weight\nA,A,3\n", {"bidirectional": True}, (1, [(0, 0, 3.0), (0, 0, 3.0)])),
    # Short lines are skipped and their names get no id; empty lines anywhere are ignored.
    (b"source,target,weight\n\nX,Y\nX,Y,\nA,B,1\n\n", {}, (2, [(0, 1, 1.0)])),
    # A carriage return stays in the last field; the weight conversion ignores trailing bytes.
    (b"source,target,weight\r\nA,B,1.5\r\nC,B,2.5km\r\n", {"weight_col": "weight\r"},
     (3, [(0, 1, 1.5), (2, 1, 2.5)])),
    (b'source,target,weight\n"A",A,1\n', {}, (2, [(0, 1, 1.0)])),
    (b"from,to,len\nA,B,1\n", {"source_col": "from", "target_col": "to", "weight_col": "len"}, (2, [(0, 1, 1.0)])),
    # A later column with the same name wins.
    (b"source,target,weight,weight\nA,B,1,7\n", {}, (2, [(0, 1, 7.0)])),
    (b"source,target,weight\nA,B, -inf \nB,A,0x10\nA,C,nan\n", {}, None),
])
def test_reading(tmp_path, data, kw, want):
    g = load(tmp_path, data, **kw)
    n, edges = coo(g)
    if want is None:
        want = grouped(*reference_read(data, **kw))
    assert n == want[0]
    assert [e[:2] for e in edges] == [e[:2] for e in want[1]]
    assert [str(e[2]) for e in edges] == [str(e[2]) for e in want[1]]
    assert not g.has_coordinates


@pytest.mark.parametrize("seed", range(8))
def test_random_files_match_reference(tmp_path, seed):
    rng = random.Random(seed)
    names = [b"A", b"B", b" C", b"dd ", b"e e", b"\"q\"", b"\t", b"x\r", b""]
    weights = [b"1", b"2.5", b" 3.25 ", b"1e3", b"-2", b"4.5x", b"0"]
    header = b"w,source,x,target,weight"
    lines = [header]
    for _ in range(rng.randint(0, 60)):
        kind = rng.random()
        if kind < 0.1:
            lines.append(b"")
        elif kind < 0.2:
            lines.append(rng.choice(names) + b"," + rng.choice(names))
        else:
            extra = b"," if rng.random() < 0.2 else b""
            lines.append(b",".join([b"z", rng.choice(names), b"y", rng.choice(names), rng.choice(weights)]) + extra)
    data = b"\n".join(lines) + (b"\n" if rng.random() < 0.5 else b"")
    bidir = rng.random() < 0.5
    got = coo(load(tmp_path, data, bidirectional=bidir))
    assert got == grouped(*reference_read(data, bidirectional=bidir))


@pytest.mark.parametrize("data,kw,exc,msg", [
    (b"", {}, RuntimeError, "Empty CSV file"),
    (b"Source,Target,Weight\n", {}, RuntimeError, "Source column not found: source"),
    (b"source,Target,weight\n", {}, RuntimeError, "Target column not found: target"),
    (b"source,target,weight\r\nA,B,1\r\n", {}, RuntimeError, "Weight column not found: weight"),
    (b"a,b\n", {"source_col": "a", "target_col": "b", "weight_col": "c"}, RuntimeError,
     "Weight column not found: c"),
    (b"\n", {}, RuntimeError, "Source column not found: source"),
    (b"source,target,weight\nA,B,abc\n", {}, ValueError, "stod"),
    (b"source,target,weight\nA,B, \n", {}, ValueError, "stod"),
    (b"source,target,weight\nA,B,1\nA,B,\"1\"\n", {}, ValueError, "stod"),
    (b"source,target,weight\nA,B,1e999\n", {}, IndexError, "stod"),
    (b"source,target,weight\nA,B,1e-400\n", {}, IndexError, "stod"),
])
def test_errors(tmp_path, data, kw, exc, msg):
    with pytest.raises(exc) as e:
        load(tmp_path, data, **kw)
    assert str(e.value) == msg


def test_open_failure_and_long_lines(tmp_path):
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(RuntimeError) as e:
        t.Graph.from_csv(missing)
    assert str(e.value) == "Cannot open CSV file: " + missing
    # A path that opens but cannot be read is an error, never an empty or partial graph.
    with pytest.raises(RuntimeError) as e:
        t.Graph.from_csv(str(tmp_path))
    assert str(e.value) in ("Failed to read CSV file: " + str(tmp_path), "Cannot open CSV file: " + str(tmp_path))
    # Lines longer than the reader's block and many lines across block borders.
    long_name = b"n" * (3 << 20)
    body = b"".join(b"%d,%d,%d\n" % (i, i + 1, i % 7) for i in range(200000))
    data = b"source,target,weight\n" + long_name + b",B,1\n" + body
    n, edges = coo(load(tmp_path, data))
    assert n == 2 + 200001 and len(edges) == 200001
    assert edges[0] == (0, 1, 1.0)
