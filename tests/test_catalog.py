"""Dataset catalog rows and the enum protocol of the module's enums."""
import pickle

import pytest

import _tarvik as t

IDS = ["osm", "tiger", "nfhl", "shakemap", "usdm", "nri", "gridsfm", "opfdata", "caida", "openflights", "gtfs",
       "t100"]
FEATURES = [127, 0, 384, 384, 384, 384, 5, 4, 1, 1, 21, 4]
TEMPORAL = [1, 1, 1, 3, 3, 4, 1, 1, 3, 1, 3, 2]
# (kind, domain, geometry, coverage, access) per row, by member name
CLASSES = [
    ("NETWORK", "ROAD", "LINE", "GLOBAL", "BYO"),
    ("BOUNDARY", "ADMINISTRATIVE", "POLYGON", "US", "BYO"),
    ("HAZARD_OVERLAY", "FLOOD", "POLYGON", "US", "FETCHER"),
    ("HAZARD_OVERLAY", "EARTHQUAKE", "POLYGON", "GLOBAL", "FETCHER"),
    ("HAZARD_OVERLAY", "DROUGHT", "POLYGON", "US", "FETCHER"),
    ("HAZARD_OVERLAY", "MULTI_HAZARD", "POLYGON", "US", "FETCHER"),
    ("NETWORK", "POWER", "POINT", "US", "FETCHER"),
    ("NETWORK", "POWER", "NONE", "NONE", "FETCHER"),
    ("NETWORK", "INTERNET", "POINT", "GLOBAL", "BYO"),
    ("NETWORK", "AIR", "POINT", "GLOBAL", "FETCHER"),
    ("NETWORK", "TRANSIT", "POINT", "GLOBAL", "FETCHER"),
    ("ATTRIBUTE_OVERLAY", "AIR", "NONE", "US", "BYO"),
]
TEXTS = {
    "osm": ("OpenStreetMap (road network)", "extract_date", "ODbL 1.0"),
    "shakemap": ("USGS ShakeMap / ComCat", "event_id+version", "public domain (US federal)"),
    "usdm": ("US Drought Monitor", "weekly_date", "public domain (US gov / NDMC)"),
    "gridsfm": ("Microsoft Research US Transmission Grid (GridSFM)", "hour_snapshot", "MIT"),
    "opfdata": ("OPFData (DeepMind synthetic AC-OPF power grids)", "release+case_name", "CC BY 4.0 (synthetic)"),
    "caida": ("CAIDA Internet Topology Data Kit (ITDK)", "release_month",
              "CAIDA Acceptable Use Agreement (restricted)"),
    "gtfs": ("GTFS Schedule (static transit feed)", "feed_version", "per-feed (record from source portal)"),
    "t100": ("BTS T-100 Segment (air carrier traffic)", "year_month", "public domain (US federal)"),
}
ENUMS = {
    "DatasetKind": ["NETWORK", "BOUNDARY", "HAZARD_OVERLAY", "ATTRIBUTE_OVERLAY"],
    "Domain": ["GENERIC", "ADMINISTRATIVE", "ROAD", "POWER", "INTERNET", "AIR", "TRANSIT", "FLOOD", "WILDFIRE",
               "EARTHQUAKE", "HURRICANE", "TORNADO", "DROUGHT", "MULTI_HAZARD"],
    "Geometry": ["NONE", "POINT", "LINE", "POLYGON", "RASTER"],
    "Coverage": ["NONE", "US", "GLOBAL"],
    "Access": ["FETCHER", "BYO", "BUNDLED"],
}
FLAGS = {
    "Temporal": {"NONE": 0, "SNAPSHOT": 1, "HISTORICAL": 2, "ANNUALIZED": 4},
    "Feature": {"NONE": 0, "NODE_COORDS": 1, "EDGE_GEOMETRY": 2, "CAPACITY": 4, "LANES": 8, "SPEED": 16,
                "ROAD_CLASS": 32, "ONEWAY": 64, "SEVERITY": 128, "HAZARD_PROB": 256},
}


def test_catalog_rows_in_order():
    rows = t.dataset_catalog()
    assert isinstance(rows, list) and [r.id for r in rows] == IDS
    assert [int(r.features) for r in rows] == FEATURES
    assert [int(r.temporal) for r in rows] == TEMPORAL
    for r, (kind, domain, geometry, coverage, access) in zip(rows, CLASSES):
        assert (r.kind, r.domain, r.geometry, r.coverage, r.access) == (
            t.DatasetKind.__members__[kind], t.Domain.__members__[domain], t.Geometry.__members__[geometry],
            t.Coverage.__members__[coverage], t.Access.__members__[access])
        assert type(r.features) is t.Feature and type(r.temporal) is t.Temporal
        if r.id in TEXTS:
            assert (r.name, r.versioning, r.license) == TEXTS[r.id]
        for url in (r.source_url, r.field_docs_url):
            assert url.startswith("https://") and " " not in url
    openflights = rows[IDS.index("openflights")]
    assert openflights.source_url == openflights.field_docs_url


def test_catalog_is_new_on_every_call_and_rows_outlive_the_list():
    a, b = t.dataset_catalog(), t.dataset_catalog()
    assert a is not b and all(x is not y for x, y in zip(a, b))
    assert [(r.id, r.name, int(r.features), r.source_url) for r in a] == \
        [(r.id, r.name, int(r.features), r.source_url) for r in b]
    domain = a[0].domain
    del a
    assert domain == t.Domain.ROAD  # the view keeps its row alive


def test_catalog_row_has_no_constructor_and_read_only_fields():
    with pytest.raises(TypeError, match=r"DatasetInfo: No constructor defined!"):
        t.DatasetInfo()
    row = t.dataset_catalog()[0]
    with pytest.raises(AttributeError):
        row.id = "x"
    with pytest.raises(AttributeError):
        row.domain = t.Domain.AIR
    assert not hasattr(row, "__dict__") or "id" not in vars(row)


def test_catalog_docstring():
    assert t.dataset_catalog.__doc__.rstrip().endswith(
        "The catalog of natively-supported datasets, as a list of DatasetInfo. Pure metadata; the Python "
        "tarvik.datasets layer annotates runtime availability.")


@pytest.mark.parametrize("name", list(ENUMS) + list(FLAGS))
def test_enum_members_values_and_names(name):
    cls = getattr(t, name)
    members = FLAGS.get(name) or {m: i for i, m in enumerate(ENUMS[name])}
    assert {k: int(v) for k, v in cls.__members__.items()} == members
    for member, value in members.items():
        e = getattr(cls, member)
        assert (e.value, int(e), e.__index__(), e.name) == (value, value, value, member)
        assert repr(e) == f"<{name}.{member}: {value}>" and str(e) == f"{name}.{member}"
        assert cls(value) == e and hash(e) == hash(value)
        assert pickle.loads(pickle.dumps(e)) == e
        assert not hasattr(t, member) or getattr(t, member) is not e
    assert cls.__doc__.startswith("Members:")


def test_enum_equality_is_strict():
    assert t.Domain.ROAD == t.Domain.ROAD
    assert t.Domain.ROAD != 2 and not (t.Domain.ROAD == 2)
    assert t.Geometry.LINE != t.Domain.ROAD  # both 2
    assert t.Feature.CAPACITY != 4 and t.Feature.CAPACITY != t.Temporal.ANNUALIZED
    assert "ROAD" not in dir(t) and "NETWORK" not in dir(t)


def test_flag_enums_order_but_have_no_bitwise_operators():
    assert t.Feature.SPEED > t.Feature.LANES and t.Temporal.SNAPSHOT <= t.Temporal.HISTORICAL
    for other in (8, t.Temporal.HISTORICAL, None):
        with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
            t.Feature.SPEED < other
    with pytest.raises(TypeError):
        t.Domain.ROAD < t.Domain.AIR
    for op in (lambda a, b: a | b, lambda a, b: a & b, lambda a, b: a ^ b):
        with pytest.raises(TypeError):
            op(t.Feature.SPEED, t.Feature.LANES)
    combined = t.Feature(int(t.Feature.NODE_COORDS) | int(t.Feature.CAPACITY) | int(t.Feature.SPEED))
    assert (combined.value, combined.name, repr(combined)) == (21, "???", "<Feature.???: 21>")
    assert t.dataset_catalog()[IDS.index("gtfs")].features == combined


@pytest.mark.parametrize("cls, bad", [(t.Feature, -1), (t.Temporal, 2 ** 32), (t.Domain, 2 ** 31),
                                      (t.Access, -(2 ** 31) - 1), (t.Domain, 1.0)])
def test_enum_constructor_rejects_values_outside_its_storage(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)
