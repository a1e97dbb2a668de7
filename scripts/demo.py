"""The README's quick start, run as written: on an OpenStreetMap extract you bring, or on a generated
town written as an OpenStreetMap file. The README holds the code; this script only runs it.

    .venv/bin/python scripts/demo.py                  # the generated town
    .venv/bin/python scripts/demo.py region.osm.pbf   # your extract (.osm.pbf, .osm, .osm.bz2, .o5m, .opl)
"""
import os
import pathlib
import random
import re
import sys
import tempfile
import time

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
PLACEHOLDER = '"region.osm.pbf"'


def quick_start(path):
    """The README's quick start (its first python block) with its extract's name replaced by `path`."""
    section = README.read_text(encoding="utf-8").split("## Quick start", 1)[1]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    if not blocks or PLACEHOLDER not in blocks[0]:
        raise RuntimeError(f"{README}: the quick start has no python block that loads {PLACEHOLDER}")
    return blocks[0].replace(PLACEHOLDER, repr(str(path)))


def run_quick_start(path, folder):
    """Runs the quick start on the extract `path` inside `folder`, where it saves its files; returns
    the block's variables."""
    code = compile(quick_start(os.path.abspath(path)), f"{README} (quick start)", "exec")
    scope = {"__name__": "quick_start"}
    here = os.getcwd()
    os.chdir(folder)
    try:
        exec(code, scope)
    finally:
        os.chdir(here)
    return scope


def write_town(path, side=40, seed=7):
    """A generated town as an OpenStreetMap XML file: a street grid about 100 m a block with a main
    road through it, some one-way streets, a few missing blocks and dead-end lanes at its edge."""
    rng = random.Random(seed)
    node = lambda i, j: 1 + i * side + j
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<osm version="0.6" generator="tarvik demo">']
    for i in range(side):
        for j in range(side):
            lines.append(f'  <node id="{node(i, j)}" version="1" lat="{41.15 + i * 0.0009:.7f}" '
                         f'lon="{-8.62 + j * 0.0012:.7f}"/>')
    ways = []
    for i in range(side):
        for j in range(side):
            for di, dj in ((0, 1), (1, 0)):
                if i + di >= side or j + dj >= side:
                    continue
                main = (di == 0 and i == side // 2) or (dj == 0 and j == side // 3)
                if not main and rng.random() < 0.06:
                    continue  # a missing block
                tags = [("highway", "primary" if main else "residential"),
                        ("name", f"Avenue {i}" if di == 0 else f"Street {j}")]
                if not main and rng.random() < 0.15:
                    tags.append(("oneway", "yes"))
                ways.append(([node(i, j), node(i + di, j + dj)], tags))
    lanes = side * side + 1  # dead-end lanes off the top edge: bridges, closing one cuts its end off
    for k, j in enumerate(range(2, side, 7)):
        lines.append(f'  <node id="{lanes + k}" version="1" lat="{41.15 + side * 0.0009:.7f}" '
                     f'lon="{-8.62 + j * 0.0012:.7f}"/>')
        ways.append(([node(side - 1, j), lanes + k], [("highway", "service")]))
    for w, (refs, tags) in enumerate(ways, 1):
        lines.append(f'  <way id="{w}" version="1">')
        lines += [f'    <nd ref="{r}"/>' for r in refs]
        lines += [f'    <tag k="{k}" v="{v}"/>' for k, v in tags]
        lines.append("  </way>")
    lines.append("</osm>")
    pathlib.Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def main(argv):
    with tempfile.TemporaryDirectory(prefix="tarvik-demo-") as folder:
        if len(argv) > 1:
            path = argv[1]
            if not os.path.isfile(path):
                sys.exit(f"demo: no such file: {path}")
        else:
            path = os.path.join(folder, "town.osm")
            write_town(path)
            print("No extract given: a generated town (./setup.sh region.osm.pbf runs the same on yours).")
        print(f"The README's quick start on {os.path.basename(path)}:\n")
        t0 = time.perf_counter()
        try:
            run_quick_start(path, folder)
        except RuntimeError as e:  # an unreadable or broken extract: the loader's message says which
            sys.exit(f"demo: {e}")
        print(f"\n({time.perf_counter() - t0:.1f} s, loading and the hierarchy included)")


if __name__ == "__main__":
    main(sys.argv)
