"""CAIDA ITDK node, link and geolocation files against a Python re-implementation, the placeholder
and expansion rules, the option record, hostile files and the format sample."""
import os

import pytest

import _tarvik as t
import _tarvik_testing as h
from power_oracle import seeded
from test_hardening import run_python
from text_oracle import itdk_expected, random_itdk
from shared_data import data_path, need

DATA = data_path("caida", "format-sample")


def coo(g):
    s, d, w = g.to_coo()
    return [int(x) for x in s], [int(x) for x in d], [float(x) for x in w]


def config(nodes, links, geo="", star=False, drop=False):
    c = t.ItdkConfig()
    c.nodes_path, c.links_path, c.nodes_geo_path = nodes, links, geo
    c.expansion = t.ItdkLinkExpansion.STAR if star else t.ItdkLinkExpansion.CLIQUE
    c.drop_placeholder_nodes = drop
    return c


def files(tmp_path, nodes, links, geo=None):
    paths = []
    for name, text in (("x.nodes", nodes), ("x.links", links), ("x.nodes.geo", geo)):
        p = tmp_path / name
        if text is not None:
            p.write_bytes(text.encode() if isinstance(text, str) else text)
        paths.append(str(p) if text is not None else "")
    return paths


def load(tmp_path, nodes, links, geo=None, **kw):
    return t.load_caida_itdk(config(*files(tmp_path, nodes, links, geo), **kw))


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("star, drop", [(False, False), (True, False), (False, True), (True, True)])
def test_generated_releases_match_oracle(tmp_path, seed, star, drop):
    nodes, links, geo = random_itdk(seeded(700 + seed), str(tmp_path), routers=30 + 10 * seed, links=60 + 20 * seed)
    geo = geo if seed % 3 else ""
    n, coords, (src, dst, w) = itdk_expected(nodes, links, geo, star, drop)
    g, cap = t.load_caida_itdk(config(nodes, links, geo, star, drop))
    assert (g.node_count, coo(g), cap) == (n, (src, dst, w), [])
    got = g.node_coordinates().tolist()
    assert (got == []) if coords is None else ([tuple(c) for c in got] == coords)


def test_one_link_and_empty_node_file(tmp_path):
    g, cap = load(tmp_path, "", "link L1: N1:1.1.1.1 N2:2.2.2.2\n")
    assert (g.node_count, coo(g), cap) == (2, ([0, 1], [1, 0], [1.0, 1.0]), [])
    assert g.node_coordinates().shape == (0, 2)


@pytest.mark.parametrize("link, clique, star", [
    ("N1 N2 N3", 6, 4), ("N1 N1", 0, 0), ("N1", 0, 0), ("N1 N2 N1 N3:1.2.3.4 N2", 6, 4), ("X1 N1 Y2 N2", 2, 2),
    ("N1 N2 N3 N4", 12, 6),
])
def test_expansion(tmp_path, link, clique, star):
    for want, kw in ((clique, {}), (star, {"star": True})):
        g, _ = load(tmp_path, "", f"link L1: {link}\n", **kw)
        assert g.edge_count == want
    g, _ = load(tmp_path, "", "link L1: N1 N2 N3\n", star=True)
    assert coo(g)[:2] == ([0, 0, 1, 2], [1, 2, 0, 0])  # centred on the first router


def test_unknown_expansion_value_is_clique(tmp_path):
    c = config(*files(tmp_path, "", "link L1: N1 N2 N3\n"))
    c.expansion = t.ItdkLinkExpansion(7)
    assert t.load_caida_itdk(c)[0].edge_count == 6


@pytest.mark.parametrize("addresses, is_placeholder", [
    ("224.0.0.1", True), ("0.0.0.0", True), ("ff02::1", True), ("FF02::1", True), ("fF05::2 0.1.2.3", True),
    ("239.255.255.250 255.255.255.255", True), ("224.1.1.1 10.0.0.1", False), ("10.0.0.1", False),
    ("223.255.0.1", False), ("1.0.0.0", False), ("2001:db8::1", False), ("fe80::1", False), ("f", False),
    ("", False), ("x.1.2.3", False), (".1.2.3", False), ("4294967297.0.0.1", False),  # wraps to 1
])
def test_placeholder_routers(tmp_path, addresses, is_placeholder):
    g, _ = load(tmp_path, f"node N1:  {addresses}\nnode N2:  10.0.0.2\n", "link L1: N1 N2\n", drop=True)
    assert g.node_count == 2 and g.edge_count == (0 if is_placeholder else 2)
    g, _ = load(tmp_path, f"node N1:  {addresses}\nnode N2:  10.0.0.2\n", "link L1: N1 N2\n")
    assert g.edge_count == 2


def test_placeholder_keeps_its_node_and_coordinate(tmp_path):
    g, _ = load(tmp_path, "node N1: 224.0.0.1\nnode N2: 10.0.0.1\nnode N1: 10.0.0.9\n",
                "link L1: N1 N2 N3\n", "node.geo N1:\tNA\tUS\tCA\tX\t37.5\t-122.1\n", drop=True)
    # a later real line does not undo the placeholder
    assert g.node_count == 3 and coo(g)[:2] == ([1, 2], [2, 1])
    assert g.node_coordinates().tolist() == [[37.5, -122.1], [0.0, 0.0], [0.0, 0.0]]


def test_node_numbering_and_shapes(tmp_path):
    nodes = "# c\n\nnode N5:  1.1.1.1\nnode X9:\nnode\nnode :1.1.1.1\nNODE N6:\n node N7:\nnode N2\n"
    links = "link L1: N1 N5\nlink L2:\nlink\n#link L3: N5 N2\nlink L4: N2:3.3.3.3 N3\n"
    g, _ = load(tmp_path, nodes, links)
    # N5 0, X9 1, N7 2 (leading blank is fine), N2 3, then N1 4 and N3 5 from the link file
    assert g.node_count == 6 and coo(g)[:2] == ([0, 3, 4, 5], [4, 5, 0, 3])


@pytest.mark.parametrize("line, coordinate", [
    ("node.geo N1:\tNA\tUS\tCA\tX\t37.5\t-122.1\t\t\tm", (37.5, -122.1)),
    ("node.geo N1:NA\tUS\tCA\tX\t37.5\t-122.1", (37.5, -122.1)),  # no leading tab
    ("node.geo N1:\t\tNA\tUS\tCA\tX\t37.5\t-122.1", None),  # only one tab is removed
    ("node.geo N1:\tNA\tUS\tCA\tX\t 37.5x\t-122.1junk", (37.5, -122.1)),
    ("node.geo N1:\tNA\tUS\tCA\tX\t37.5", None),
    ("node.geo N1:\tNA\tUS\tCA\tX\t\t-122.1", None),
    ("node.geo N1:\tNA\tUS\tCA\tX\tlat\t-122.1", None),
    ("node.geo N1:\tNA\tUS\tCA\tX\tnan\t-122.1", None),  # non-finite: not a coordinate
    ("node.geo N1:\tNA\tUS\tCA\tX\t10\tinf", None),
    ("node.geo N1:\tNA\tUS\tCA\tX\t1e999\t1", None),
    ("node.geo N9:\tNA\tUS\tCA\tX\t1\t1", None),  # never adds a router
    ("N1:\tNA\tUS\tCA\tX\t1\t1", None),  # the id is the second token
    ("node.geo X1:\tNA\tUS\tCA\tX\t1\t1", None),
    ("# node.geo N1:\tNA\tUS\tCA\tX\t1\t1", None),
])
def test_geolocation_lines(tmp_path, line, coordinate):
    g, _ = load(tmp_path, "node N1:\nnode X1:\n", "link L1: N1 N2\n", line + "\n")
    got = g.node_coordinates().tolist()
    if coordinate is None:
        assert got == []
    else:
        assert got == [list(coordinate), [0.0, 0.0], [0.0, 0.0]]


def test_later_geolocation_line_wins(tmp_path):
    geo = "node.geo N2:\ta\tb\tc\td\t1\t2\nnode.geo N2:\ta\tb\tc\td\t3\t4\n"
    g, _ = load(tmp_path, "node N1:\nnode N2:\n", "link L1: N1 N2\n", geo)
    assert g.node_coordinates().tolist() == [[0.0, 0.0], [3.0, 4.0]]


def test_open_failures(tmp_path):
    nodes, links, geo = files(tmp_path, "node N1:\n", "link L1: N1 N2\n", "node.geo N1:\ta\tb\tc\td\t1\t2\n")
    missing = str(tmp_path / "none")
    for bad in (missing, "", str(tmp_path), "/dev/zero", "ftp://example.com/x.nodes"):
        with pytest.raises(RuntimeError) as e:
            t.load_caida_itdk(config(bad, missing))  # the node file is reported first
        assert str(e.value) == "Cannot open CAIDA ITDK .nodes file: " + bad
        with pytest.raises(RuntimeError) as e:
            t.load_caida_itdk(config(nodes, bad))
        assert str(e.value) == "Cannot open CAIDA ITDK .links file: " + bad
        g, _ = t.load_caida_itdk(config(nodes, links, bad))  # no geolocation: no error, no coordinates
        assert g.node_coordinates().shape == (0, 2) and g.edge_count == 2


@pytest.mark.parametrize("nodes, links", [
    (b"\x00\xff node N1: \xfe\n" * 100, b"link \x00 N\xff N\n" * 100),
    (b"node N1:" + b" 224.0.0.1" * 100_000, b"link L1:" + b" N1" * 100_000 + b"\n"),
    (b"", b"link L1: " + b" ".join(b"N%d" % (i % 50) for i in range(200_000))),
], ids=["binary", "long-lines", "repeated-endpoints"])
def test_hostile_files(tmp_path, nodes, links):
    g, cap = load(tmp_path, nodes, links)
    assert cap == [] and len(g.to_coo()[0]) == g.edge_count


def routers(first, count):
    return " ".join(f"N{i}" for i in range(first, first + count))


# (links file, (link id, line, routers, its clique arcs, clique arcs so far), star arcs)
WIDE_LINKS = {
    "one 30,000-router link": (f"link L7: {routers(0, 30_000)}\n", ("L7", 1, 30_000, 899_970_000, 899_970_000),
                               59_998),
    "after comments and a pair": (f"# x\n\nlink L1: N1 N2\nlink L2: {routers(0, 12_000)}\n",
                                  ("L2", 4, 12_000, 143_988_000, 143_988_000), 2 + 23_998),
    "many links of 1,000": ("".join(f"link L{j + 1}: {routers(j * 1000, 1000)}\n" for j in range(70)),
                            ("L68", 68, 1000, 999_000, 67_932_000), 70 * 1998),
    "more than a graph can number": (f"link L1: {routers(0, 100_000)}\n",
                                     ("L1", 1, 100_000, 9_999_900_000, 9_999_900_000), 199_998),
}


@pytest.mark.parametrize("case", WIDE_LINKS)
def test_clique_expansion_beyond_the_limit_is_refused_before_allocating(tmp_path, case):
    links, (link, line, k, arcs, so_far), star_arcs = WIDE_LINKS[case]
    nodes, links_path, _ = files(tmp_path, "", links)
    # In a child with its memory bounded (except under the address sanitizer, which reserves
    # terabytes of address space): an expansion that allocates fails there instead of here.
    r = run_python(f"""
        import os, resource
        if "asan" not in os.environ.get("LD_PRELOAD", ""):
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        import _tarvik as t
        c = t.ItdkConfig()
        c.nodes_path, c.links_path = {nodes!r}, {links_path!r}
        try:
            print("loaded", t.load_caida_itdk(c)[0].edge_count)
        except (ValueError, MemoryError) as e:
            print(type(e).__name__, e)
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == (
        f"ValueError load_caida_itdk: link {link} (line {line} of {links_path}) joins {k} routers; as a clique it "
        f"gives {arcs} arcs, and the links of more than two routers up to it {so_far}, above the limit of "
        f"{2**26}; ItdkLinkExpansion.STAR gives {2 * (k - 1)} arcs for it")
    g, _ = t.load_caida_itdk(config(nodes, links_path, star=True))
    assert g.edge_count == star_arcs


def test_node_token():
    assert [h.itdk_node_token(x) for x in ("N1:1.2.3.4", "N1", ":x", "N2:a:b", "")] == ["N1", "N1", "", "N2", ""]


def test_config_record():
    c = t.ItdkConfig()
    assert (c.nodes_path, c.links_path, c.nodes_geo_path, c.expansion, c.drop_placeholder_nodes) == \
        ("", "", "", t.ItdkLinkExpansion.CLIQUE, False)
    view = c.expansion
    c.expansion = t.ItdkLinkExpansion.STAR
    assert view == t.ItdkLinkExpansion.STAR  # refers to the config's own field
    del c
    assert int(view) == 1
    assert repr(t.ItdkLinkExpansion.STAR) == "<ItdkLinkExpansion.STAR: 1>"
    assert t.ItdkLinkExpansion.STAR != 1 and not hasattr(t, "STAR")
    with pytest.raises(TypeError):
        t.ItdkLinkExpansion.STAR < t.ItdkLinkExpansion.CLIQUE
    with pytest.raises(TypeError):
        t.load_caida_itdk(None)
    assert t.load_caida_itdk.__doc__.splitlines()[::2][:2] == [
        "load_caida_itdk(config: _tarvik.ItdkConfig) -> tuple",
        "Load a CAIDA ITDK release (ItdkConfig) -> (Graph, empty capacity)."]


@pytest.mark.parametrize("star, drop, arcs", [(False, False, 16), (True, False, 12), (False, True, 8)])
def test_format_sample(star, drop, arcs):
    p = os.path.join(DATA, "sample.")
    need(p + "nodes")
    g, cap = t.load_caida_itdk(config(p + "nodes", p + "links", p + "nodes.geo", star, drop))
    assert (g.node_count, g.edge_count, cap) == (6, arcs, [])
    coords = g.node_coordinates().tolist()
    assert [i for i, c in enumerate(coords) if c != [0.0, 0.0]] == [0, 1, 5]
    n, want_coords, (src, dst, w) = itdk_expected(p + "nodes", p + "links", p + "nodes.geo", star, drop)
    assert coo(g) == (src, dst, w) and [tuple(c) for c in coords] == want_coords
