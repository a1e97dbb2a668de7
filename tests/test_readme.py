"""The README's quick start runs as written, on a real extract when one is present."""
import pathlib
import re

from shared_data import data_path, requires

ROOT = pathlib.Path(__file__).resolve().parents[1]
MONACO = data_path("osm", "monaco-2012.osm.pbf")


def quick_start_block():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Quick start", 1)[1]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert blocks, "the quick start has no python block"
    return blocks[0]


@requires(MONACO)
def test_quick_start_runs_on_a_real_extract(tmp_path, monkeypatch, capsys):
    code = quick_start_block()
    assert '"region.osm.pbf"' in code
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(code.replace('"region.osm.pbf"', repr(MONACO)), "README quick start", "exec"), scope)
    out = capsys.readouterr().out
    assert "RouteResult" in out and "bridges:" in out
    # The reloaded files are the ones the block saved, and they describe the same network.
    assert (tmp_path / "region.trvk").exists() and (tmp_path / "region.tach").exists()
    assert scope["g"].node_count == 3050 and scope["ch"].num_nodes == 3050
    assert scope["r"].distance > 0 and len(scope["f"].edge_fragilities) == len(scope["r"].path) - 1
