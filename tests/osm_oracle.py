"""Independent reading of OSM XML road rules, for checking the loader (pure Python, xml.etree).

Also builds small OSM files: XML text from node/way lists, a generated "city", and an O5M encoder,
so that the tests cover every rule without the real extracts.
"""
import math
import random
import xml.etree.ElementTree as ET
from collections import Counter
from xml.sax.saxutils import quoteattr

CAR = {
    "motorway": 110.0, "motorway_link": 60.0, "trunk": 90.0, "trunk_link": 50.0,
    "primary": 70.0, "primary_link": 45.0, "secondary": 60.0, "secondary_link": 40.0,
    "tertiary": 50.0, "tertiary_link": 35.0, "residential": 30.0, "unclassified": 40.0,
    "service": 20.0, "living_street": 10.0,
}
KEPT = ["name", "surface", "bridge", "tunnel", "maxspeed", "lanes", "ref"]
K = 0.017453292519943295


def haversine(a, b):
    s_lat = math.sin((b[0] - a[0]) * K * 0.5)
    s_lon = math.sin((b[1] - a[1]) * K * 0.5)
    h = math.cos(a[0] * K) * math.cos(b[0] * K) * s_lon * s_lon + s_lat * s_lat
    return 12742000.0 * math.atan2(math.sqrt(h), math.sqrt(1.0 - h))


def fixed(text):
    """A coordinate as the reader stores it: whole units of 1e-7 degree."""
    return round(float(text) * 10_000_000)


def expected_edges(xml_text, speeds, bidirectional=True):
    """Multiset of (from (lat, lon), to (lat, lon), weight, sorted tag items) the rules give."""
    root = ET.fromstring(xml_text)
    loc = {}
    for n in root.iter("node"):
        loc[int(n.get("id"))] = (fixed(n.get("lat")) / 10_000_000, fixed(n.get("lon")) / 10_000_000)
    out = []
    for w in root.iter("way"):
        tags = [(t.get("k"), t.get("v")) for t in w.iter("tag")]
        refs = [int(nd.get("ref")) for nd in w.iter("nd")]
        for r in refs:
            if r < 0 or r not in loc:
                raise LookupError("location")
        first = {}
        for k, v in tags:
            first.setdefault(k, v)
        cls = first.get("highway")
        if cls is None or cls not in speeds:
            continue
        one_way = first.get("oneway") in ("yes", "1", "true") or cls in ("motorway", "motorway_link")
        kept = {"highway": cls}
        for k in KEPT:
            if k in first:
                kept[k] = first[k]
        # An empty value cannot be told from a missing tag in the columns.
        kept = tuple(sorted((k, v) for k, v in kept.items() if v != ""))
        for a, b in zip(refs, refs[1:]):
            ca, cb = loc[a], loc[b]
            if not all(-90 <= c[0] <= 90 and -180 <= c[1] <= 180 for c in (ca, cb)):
                continue
            wgt = haversine(ca, cb) / (speeds[cls] / 3.6)
            out.append((ca, cb, wgt, kept))
            if not one_way and bidirectional:
                out.append((cb, ca, wgt, kept))
    return out


def loaded_edges(g, md):
    """The same multiset read back from a loaded graph and its metadata."""
    src, dst, w = g.to_coo()
    xy = g.node_coordinates()
    cols = {k: md.get(k) for k in md.keys}
    out = []
    for i in range(g.edge_count):
        tags = tuple(sorted((k, cols[k][i]) for k in md.keys if cols[k][i] != ""))
        out.append(((xy[src[i]][0], xy[src[i]][1]), (xy[dst[i]][0], xy[dst[i]][1]), float(w[i]), tags))
    return out


def as_counter(edges, digits=9):
    """Weights rounded, so that the multiset compares with a tolerance far below one metre."""
    return Counter((a, b, round(wt, digits), tags) for a, b, wt, tags in edges)


def osm_xml(nodes, ways):
    """nodes: [(id, lat, lon)] with lat/lon as text or numbers; ways: [(id, [refs], [(k, v)])]."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<osm version="0.6" generator="tests">']
    for nid, lat, lon in nodes:
        lines.append(f'  <node id="{nid}" version="1" lat="{lat}" lon="{lon}"/>')
    for wid, refs, tags in ways:
        lines.append(f'  <way id="{wid}" version="1">')
        lines += [f'    <nd ref="{r}"/>' for r in refs]
        lines += [f"    <tag k={quoteattr(k)} v={quoteattr(v)}/>" for k, v in tags]
        lines.append("  </way>")
    lines.append("</osm>")
    return "\n".join(lines) + "\n"


def city(seed=7, n_ways=2500, out_of_range=True):
    """A generated street grid: mixed classes (some unknown), oneway variants, duplicate highway
    tags, empty values, shared segments, buildings, a repeated node and out-of-range nodes."""
    rng = random.Random(seed)
    side = 60
    nodes = []
    for i in range(side):
        for j in range(side):
            nid = 1000 + i * side + j
            nodes.append((nid, f"{45.0 + i * 0.0007 + rng.randrange(100) * 1e-7:.7f}",
                          f"{7.0 + j * 0.0009 + rng.randrange(100) * 1e-7:.7f}"))
    if out_of_range:
        nodes.append((99, "95.0000000", "7.0000000"))  # latitude out of range
        nodes.append((98, "45.0000000", "180.0000000"))  # on the bound: valid
    grid = lambda i, j: 1000 + i * side + j
    classes = list(CAR) + ["footway", "track", "Residential", "cycleway"]
    oneways = [None, "yes", "1", "true", "-1", "Yes", "no", "reversible"]
    ways = []
    for wid in range(1, n_ways + 1):
        i, j = rng.randrange(side), rng.randrange(side - 6)
        refs = [grid(i, j + d) for d in range(rng.randrange(2, 6))]
        if rng.random() < 0.5:
            refs = [grid(jj, i) for jj in range(j, j + len(refs))]  # vertical street, shares nodes
        if rng.random() < 0.03:
            refs.insert(1, refs[1])                            # zero-length segment
        if out_of_range and rng.random() < 0.01:
            refs.append(99)
        if out_of_range and rng.random() < 0.01:
            refs.append(98)
        if rng.random() < 0.01:
            refs = refs[:1]                                    # single-node way
        tags = []
        if rng.random() < 0.1:
            tags.append(("building", "yes"))
        else:
            tags.append(("highway", rng.choice(classes)))
            if rng.random() < 0.05:
                tags.append(("highway", "motorway"))           # only the first counts
            ow = rng.choice(oneways)
            if ow is not None:
                tags.append(("oneway", ow))
            for k, choices in [("name", ["Main St", "Rue de l'Église", "", "A & B <x>"]),
                               ("surface", ["asphalt", "paved"]), ("bridge", ["yes"]), ("tunnel", ["yes"]),
                               ("maxspeed", ["50", "30 mph"]), ("lanes", ["1", "2", "2;3"]),
                               ("ref", ["D 6007"]), ("foot", ["no"])]:
                if rng.random() < 0.3:
                    tags.append((k, rng.choice(choices)))
            if rng.random() < 0.05:
                tags.append(("name", "second name"))            # only the first counts
        ways.append((wid, refs, tags))
    return osm_xml(nodes, ways)


def lacking_first_way(n_ways):
    """Ways whose first already uses a node the file lacks (node 4), so a load gives up at its
    first buffer; each of the others carries 31 tags, so that most of the text lies inside some
    way's tag list wherever the reader's mebibyte chunks of it end."""
    line = [(1, "45.0000000", "7.0000000"), (2, "45.0000000", "7.0010000"), (3, "45.0000000", "7.0020000")]
    tags = [("highway", "residential")] + [(f"note:{k:02d}", "x" * 9) for k in range(30)]
    ways = [(10, [1, 2, 4], [("highway", "residential")])] + [(w, [1, 2, 3], tags) for w in range(11, 11 + n_ways)]
    return osm_xml(line, ways)


# --- O5M, written independently of the reader library --------------------------------------------

def _uvar(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _svar(n):
    return _uvar((n << 1) if n >= 0 else ((-n << 1) - 1))


def _pair(a, b):
    return b"\x00" + a.encode() + b"\x00" + b.encode() + b"\x00"


def o5m_from_xml(xml_text):
    """Encodes the nodes and ways of an OSM XML text as O5M (strings always inline)."""
    root = ET.fromstring(xml_text)
    return _o5m(root.iter("node"), root.iter("way"))


def o5m_from_xml_file(path):
    """o5m_from_xml of an OSM XML file of any size, read as a stream (once for the nodes, once for
    the ways)."""
    return _o5m(_top_level(path, "node"), _top_level(path, "way"))


def _top_level(path, tag):
    """The elements `tag` right under the root of an XML file, each forgotten once it was used."""
    depth = 0
    context = ET.iterparse(path, events=("start", "end"))
    _, root = next(context)
    for event, el in context:
        if event == "start":
            depth += 1
            continue
        depth -= 1
        if depth == 0:
            if el.tag == tag:
                yield el
            root.clear()


def _o5m(nodes, ways):
    out = bytearray(b"\xff\xe0\x04o5m2")
    last = {"id": 0, "lon": 0, "lat": 0}
    for n in nodes:
        nid, lat, lon = int(n.get("id")), fixed(n.get("lat")), fixed(n.get("lon"))
        body = _svar(nid - last["id"]) + b"\x00" + _svar(lon - last["lon"]) + _svar(lat - last["lat"])
        last.update(id=nid, lon=lon, lat=lat)
        out += b"\x10" + _uvar(len(body)) + body
    last_way, last_ref = 0, 0
    for w in ways:
        wid = int(w.get("id"))
        refs = bytearray()
        for nd in w.iter("nd"):
            r = int(nd.get("ref"))
            refs += _svar(r - last_ref)
            last_ref = r
        body = _svar(wid - last_way) + b"\x00" + _uvar(len(refs)) + bytes(refs)
        body += b"".join(_pair(t.get("k"), t.get("v")) for t in w.iter("tag"))
        last_way = wid
        out += b"\x11" + _uvar(len(body)) + body
    out += b"\xfe"
    return bytes(out)
