"""The README's quick start runs as written, through the demonstration that runs it: on a generated
town always, and on a real extract when one is present."""
import pathlib
import re
import sys

import pytest

from shared_data import data_path, requires

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))
import demo  # noqa: E402

MONACO = data_path("osm", "monaco-2012.osm.pbf")


@pytest.mark.parametrize("extract, nodes", [
    ("town", 1606),
    pytest.param(MONACO, 3050, marks=requires(MONACO)),
])
def test_quick_start_runs_as_written(extract, nodes, tmp_path, capsys):
    if extract == "town":
        extract = tmp_path / "town.osm"
        demo.write_town(extract)
    scope = demo.run_quick_start(extract, tmp_path)
    out = capsys.readouterr().out
    # The story an analyst reads: the route with its bottleneck, the share of edges without a detour
    # and the worst detour that exists; no infinite figure anywhere.
    assert "bottleneck: edge" in out and "edges with no detour:" in out and "worst detour: edge" in out
    assert not re.search(r"\binf\b", out)
    assert len(out.splitlines()) == len(set(out.splitlines()))
    # The reloaded files are the ones the block saved, and they describe the same network.
    assert (tmp_path / "region.trvk").exists() and (tmp_path / "region.tach").exists()
    assert scope["g"].node_count == nodes and scope["ch"].num_nodes == nodes
    assert scope["r"].distance > 0 and len(scope["f"].edge_fragilities) == len(scope["r"].path) - 1
