"""The real-data folder is found on any machine: one lookup, used by every test and benchmark."""
import pathlib
import re

import pytest

import shared_data
from shared_data import VARIABLE, data_dir, data_path, missing_reason

CHECKOUT = pathlib.Path(__file__).resolve().parents[1]
# An absolute path into a data folder, or the workspace of one machine.
ABSOLUTE = re.compile(r"(?<![\w.~}])/(?:[\w.+-]+/)*shared/data|/work/")
# The folder spelled out by hand instead of asking the one lookup.
AD_HOC = re.compile(r"""["']shared["']\s*[,/]\s*["']data["']""")


def sources():
    """Every test, benchmark and script file but the lookup itself and this file (its examples)."""
    for folder in ("tests", "bench", "scripts"):
        for p in sorted((CHECKOUT / folder).rglob("*")):
            if p.suffix in (".py", ".sh", ".cpp", ".md") and p.is_file() \
                    and p.name not in ("shared_data.py", "test_shared_data.py"):
                yield p


def test_no_test_or_benchmark_names_an_absolute_data_path():
    found = []
    for p in sources():
        for n, line in enumerate(p.read_text(encoding="utf-8").splitlines(), 1):
            if ABSOLUTE.search(line) or AD_HOC.search(line):
                found.append(f"{p.relative_to(CHECKOUT)}:{n}: {line.strip()}")
    assert not found, "use shared_data.data_path instead:\n" + "\n".join(found)


@pytest.mark.parametrize("line, bad", [
    ('OSM = "/srv/x/shared/data/osm"', True),
    ("p = '/work/anything'", True),
    ('os.path.join(HERE, "..", "..", "shared", "data")', True),
    ('ROOT.parent / "shared" / "data"', True),
    ('--osm ../shared/data/osm/porto-2015.osm.pbf', False),
    ('"/shared/data/osm"', True),
    ('data_path("osm", "porto-2015.osm.pbf")', False),
    ('open("/proc/self/status")', False),
])
def test_the_scan_tells_absolute_and_ad_hoc_paths_apart(line, bad):
    assert bool(ABSOLUTE.search(line) or AD_HOC.search(line)) == bad


def test_the_variable_names_the_folder_else_beside_the_checkout(monkeypatch, tmp_path):
    monkeypatch.setenv(VARIABLE, str(tmp_path))
    assert data_dir() == tmp_path
    assert data_path("osm", "x.osm.pbf") == str(tmp_path / "osm" / "x.osm.pbf")
    monkeypatch.delenv(VARIABLE)
    assert data_dir() == CHECKOUT.parent / "shared" / "data"


def test_a_missing_file_skips_with_the_variable_and_the_file(monkeypatch, tmp_path):
    monkeypatch.setenv(VARIABLE, str(tmp_path))
    (tmp_path / "here.txt").write_text("x")
    here, gone = data_path("here.txt"), data_path("osm", "gone.osm.pbf")
    assert missing_reason(here) is None
    reason = missing_reason(here, gone)
    assert VARIABLE in reason and gone in reason
    assert shared_data.need(here) == here
    with pytest.raises(pytest.skip.Exception, match=VARIABLE):
        shared_data.need(gone)
