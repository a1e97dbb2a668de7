"""Two builds of the module, side by side, on the same OpenStreetMap files, good and failing alike:
same graphs (node and edge counts, to_coo arrays, node coordinates, edge metadata, all hashed) and
same errors (type and message), from both load_osm_graph and load_osm_graph_with_metadata.

    .venv/bin/python bench/osm_side_by_side.py OLD_BUILD NEW_BUILD [--repeat R] [--jobs J] [--keep DIR]

e.g. .venv/bin/python bench/osm_side_by_side.py ../wt-old/build build

Each build is a folder holding _tarvik (and, for NEW_BUILD, _tarvik_testing, which converts the
inputs). Every file is loaded in a fresh child process per build with PYTHONPATH set to that build,
R times per entry point (default 3); a child killed by a signal or past its deadline is an outcome
too. The inputs: every file of the shared data folder's osm/ (through the tests' data helper) and
its conversions to .osm, .osm.gz, .osm.bz2, .osm.pbf, .opl and .o5m; a generated city in every
format; and generated failing files in every format: ways using a node the file lacks (small, and
large enough that the parser is still at work when the loader gives up), a node after its way,
files cut at several points, garbage, empty files, wrong or damaged compression, broken XML, a
missing file, a directory and an unknown suffix.

Differences that were made on purpose are listed as such: a PBF file cut inside a block says
"PBF error: truncated data (EOF encountered)" where the library's own reader said "unexpected EOF",
and a read the system fails names the path. Threads a load leaves running (the most after any
one load) and descriptors a child holds after its loads beyond those it held before are shown per
build: the old reader's decoding pool, shared by the process, stays after the first load; and the
old reader left the descriptor of a PBF load that failed at the file's start open, which the
replacement mended on purpose.
"""
import argparse
import bz2
import collections
import concurrent.futures
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from shared_data import data_path  # noqa: E402
from osm_oracle import city, lacking_first_way, o5m_from_xml, o5m_from_xml_file, osm_xml  # noqa: E402

FORMATS = ["osm", "osm.gz", "osm.bz2", "osm.pbf", "opl", "o5m"]
DEADLINE = 300  # seconds per child


# --- child: load one file and describe every outcome --------------------------------------------

def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def describe_graph(g, md=None):
    s, d, w = g.to_coo()
    text = f"graph n={g.node_count} m={g.edge_count} coo={digest(s, d, w)} xy={digest(g.node_coordinates())}"
    if md is not None:
        h = hashlib.sha256(repr([(k, md.get(k)) for k in md.keys]).encode())
        text += f" md={h.hexdigest()[:16]}"
    return text


def child(path, repeat):
    import _tarvik as t
    fds = len(os.listdir("/proc/self/fd"))
    out = {"threads_left": 0}
    for name, load, describe in [
            ("load_osm_graph", lambda: t.load_osm_graph(path, t.SpeedProfile.car()), describe_graph),
            ("with_metadata", lambda: t.load_osm_graph_with_metadata(path), lambda r: describe_graph(*r))]:
        seen = []
        for _ in range(repeat):
            before = len(os.listdir("/proc/self/task"))
            try:
                loaded = load()
            except Exception as e:  # noqa: BLE001 - the outcome is what is compared
                loaded, got = None, f"{type(e).__name__}: {e}"
            # counted before the graph is looked at, whose own kernels may start a team of threads;
            # a thread just joined may stay listed an instant longer
            deadline = time.monotonic() + 1
            while len(os.listdir("/proc/self/task")) > before and time.monotonic() < deadline:
                time.sleep(0.01)
            out["threads_left"] = max(out["threads_left"], len(os.listdir("/proc/self/task")) - before)
            if loaded is not None:
                got = describe(loaded)
            if got not in seen:
                seen.append(got)
        out[name] = seen
    out["fds_left"] = len(os.listdir("/proc/self/fd")) - fds
    print(json.dumps(out))


def run_child(build, path, repeat):
    env = dict(os.environ, PYTHONPATH=build, OMP_NUM_THREADS="4")
    p = subprocess.Popen([sys.executable, __file__, "--child", path, str(repeat)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = p.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        return {"ended": f"killed at the {DEADLINE} s deadline"}
    if p.returncode < 0:
        return {"ended": f"killed by {signal.Signals(-p.returncode).name}"}
    if p.returncode != 0:
        return {"ended": f"exit status {p.returncode}: {stderr.strip().splitlines()[-1:]}"}
    return json.loads(stdout.strip().splitlines()[-1])


# --- inputs --------------------------------------------------------------------------------------

def every_format(hook, folder, stem, xml_text):
    """The text as .osm (as given), .osm.gz/.osm.bz2 (Python's codecs), .osm.pbf/.opl (converted)
    and .o5m (encoded here). Returns {format: path}."""
    paths = {f: os.path.join(folder, f"{stem}.{f}") for f in FORMATS}
    data = xml_text.encode()
    with open(paths["osm"], "wb") as f:
        f.write(data)
    with open(paths["osm.gz"], "wb") as f:
        f.write(gzip.compress(data))
    with open(paths["osm.bz2"], "wb") as f:
        f.write(bz2.compress(data))
    hook.osm_convert(paths["osm"], paths["osm.pbf"])
    hook.osm_convert(paths["osm"], paths["opl"])
    with open(paths["o5m"], "wb") as f:
        f.write(o5m_from_xml_file(paths["osm"]))
    return paths


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def make_inputs(hook, folder):
    """[(group, format, path)]: group 'data' (the shared files and their conversions) or 'generated'."""
    cases = []
    real = data_path("osm")
    if os.path.isdir(real):
        for name in sorted(os.listdir(real)):
            src = os.path.join(real, name)
            fmt = next((f for f in FORMATS if name.endswith("." + f)), name.rsplit(".", 1)[-1])
            cases.append(("data", fmt, src))
            stem = name.split(".")[0]
            xml = os.path.join(folder, f"{stem}.from-{fmt.replace('.', '-')}.osm")
            hook.osm_convert(src, xml)
            for f in FORMATS:
                dst = xml[: -len(".osm")] + "." + f
                if f == "o5m":
                    write(dst, o5m_from_xml_file(xml))
                elif f != "osm":
                    hook.osm_convert(xml, dst)
                cases.append(("data", f, dst))
    else:
        print(f"note: no shared data at {real}: generated files only")

    gen = []
    text = city(seed=11, n_ways=800, out_of_range=False)
    good = every_format(hook, folder, "city", text)
    assert open(good["o5m"], "rb").read() == o5m_from_xml(text)  # the stream encoder agrees with the tests'
    gen += [(f, p) for f, p in good.items()]
    gen += [(f, p) for f, p in every_format(hook, folder, "city-oor", city(seed=5, n_ways=600)).items()]
    gen += [(f, p) for f, p in every_format(hook, folder, "lacking", lacking_first_way(3600)).items()]
    big = every_format(hook, folder, "lacking-big", lacking_first_way(36000))  # about 45 MB of XML
    gen += [(f, big[f]) for f in ("osm", "osm.gz", "osm.bz2", "osm.pbf")]
    line = [(1, "45.0", "7.0"), (2, "45.0", "7.001")]
    gen += [(f, p) for f, p in every_format(hook, folder, "missing-road-node",
                                            osm_xml(line[:1], [(10, [1, 2], [("highway", "residential")])])).items()]
    late = ('<?xml version="1.0" encoding="UTF-8"?>\n<osm version="0.6"><node id="1" version="1" lat="45" lon="7"/>'
            '<way id="10" version="1"><nd ref="1"/><nd ref="2"/><tag k="highway" v="residential"/></way>'
            '<node id="2" version="1" lat="45" lon="7.001"/></osm>\n')
    gen += [(f, p) for f, p in every_format(hook, folder, "node-after-way", late).items()]
    for f, p in good.items():
        data = open(p, "rb").read()
        for label, cut in [("half", len(data) // 2), ("third", len(data) // 3), ("13", 13), ("end-7", len(data) - 7)]:
            gen.append((f, write(os.path.join(folder, f"cut-{label}.{f}"), data[:cut])))
        gen.append((f, write(os.path.join(folder, f"empty.{f}"), b"")))
        gen.append((f, write(os.path.join(folder, f"garbage.{f}"), bytes((i * 73 + 11) % 256 for i in range(4096)))))
    gen += [
        ("osm.gz", write(os.path.join(folder, "plain-named-gz.osm.gz"), text)),
        ("osm.bz2", write(os.path.join(folder, "plain-named-bz2.osm.bz2"), text)),
        ("osm.bz2", write(os.path.join(folder, "gzip-named-bz2.osm.bz2"), gzip.compress(text.encode()))),
        ("osm.gz", write(os.path.join(folder, "bz2-named-gz.osm.gz"), bz2.compress(text.encode()))),
        ("osm.gz", write(os.path.join(folder, "gz-header-garbage.osm.gz"), b"\x1f\x8b\x08\x00" + bytes(range(200)))),
        ("osm.bz2", write(os.path.join(folder, "bz2-header-garbage.osm.bz2"), b"BZh9" + bytes(range(200)))),
        ("osm.gz", write(os.path.join(folder, "gz-of-garbage.osm.gz"), gzip.compress(bytes(range(256)) * 64))),
        ("osm.bz2", write(os.path.join(folder, "bz2-of-garbage.osm.bz2"), bz2.compress(bytes(range(256)) * 64))),
        ("osm", write(os.path.join(folder, "xml-unclosed.osm"), text[: text.rindex("</osm>")])),
        ("osm", write(os.path.join(folder, "xml-bad-lat.osm"),
                      "<osm version='0.6'><node id='1' lat='4x5' lon='7'/></osm>")),
        ("osm", write(os.path.join(folder, "xml-not-xml.osm"), "this is not xml at all\n")),
        ("osm", write(os.path.join(folder, "xml-no-version.osm"), "<osm><node id='1' lat='45' lon='7'/></osm>")),
        ("opl", write(os.path.join(folder, "opl-garbage-line.opl"),
                      "n1 v1 x7.0 y45.0\nw10 Nn1,n2 Thighway=residential\n%%%% !!!\n")),
        ("osm.pbf", os.path.join(folder, "no-such-file.osm.pbf")),
        ("osm", os.path.join(folder, "no-such-file.osm")),
        ("other", write(os.path.join(folder, "unknown-suffix.txt"), text)),
    ]
    os.makedirs(os.path.join(folder, "a-directory.osm"), exist_ok=True)
    gen.append(("osm", os.path.join(folder, "a-directory.osm")))
    cases += [("generated", f, p) for f, p in gen]
    return cases


# --- comparison ----------------------------------------------------------------------------------

def deliberate(old, new):
    """Why a difference is intended, or None."""
    if old.get("ended") or new.get("ended"):
        return None
    reasons = set()
    for key in ("load_osm_graph", "with_metadata"):
        if old[key] == new[key]:
            continue
        if (len(old[key]) == len(new[key]) == 1 and old[key][0] == "RuntimeError: PBF error: unexpected EOF"
                and new[key][0] == "RuntimeError: PBF error: truncated data (EOF encountered)"):
            reasons.add("PBF cut inside a block: the message of the parser's own truncation check")
        elif len(new[key]) == 1 and new[key][0].startswith("RuntimeError: Read failed for '"):
            reasons.add("a failed read names the path")
        else:
            return None
    if old["fds_left"] != new["fds_left"]:
        if new["fds_left"] != 0:
            return None
        reasons.add("the old reader left the descriptors of failing PBF loads open")
    return "; ".join(sorted(reasons))


def descriptor_number_only(old, new):
    """True where the outcomes differ only in a descriptor number inside a library's message
    ("<fd:N>", zlib's name for the descriptor it read)."""
    if old.get("ended") or new.get("ended"):
        return False
    strip = lambda outs: [re.sub(r"<fd:\d+>", "<fd:N>", x) for x in outs]
    return all(strip(old[k]) == strip(new[k]) for k in ("load_osm_graph", "with_metadata")) and \
        old["fds_left"] == new["fds_left"]


def outcome_text(r):
    if r.get("ended"):
        return r["ended"]
    a, b = r["load_osm_graph"], r["with_metadata"]
    return " | ".join(a) + ("" if [x.split(" md=")[0] for x in b] == a else "  ||  metadata load: " + " | ".join(b))


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old", help="build folder of the previous main")
    ap.add_argument("new", help="build folder to compare (also converts the inputs)")
    ap.add_argument("--repeat", type=int, default=3, help="loads per entry point per child")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="make the inputs in this folder and keep them")
    args = ap.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    sys.path.insert(0, new)
    import _tarvik_testing as hook

    folder = args.keep or tempfile.mkdtemp(prefix="osm-side-by-side-")
    os.makedirs(folder, exist_ok=True)
    try:
        cases = make_inputs(hook, folder)
        print(f"{len(cases)} files, {args.repeat} loads per entry point per child, old={old} new={new}\n")
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = {(p, b): pool.submit(run_child, b, p, args.repeat) for _, _, p in cases for b in (old, new)}
            results = {k: j.result() for k, j in jobs.items()}
        table = collections.defaultdict(collections.Counter)
        notes, leftovers = [], {old: collections.Counter(), new: collections.Counter()}
        for group, fmt, path in cases:
            o, n = results[(path, old)], results[(path, new)]
            for b, r in ((old, o), (new, n)):
                if not r.get("ended"):
                    leftovers[b][(r["threads_left"], r["fds_left"])] += 1
            failing = o.get("ended") is not None or not o["load_osm_graph"][0].startswith("graph ")
            kind = "failing" if failing else "good"
            same = o.get("ended") is None and n.get("ended") is None and \
                all(o[k] == n[k] for k in ("load_osm_graph", "with_metadata", "fds_left"))
            why = None if same else deliberate(o, n)
            if not same and not why and descriptor_number_only(o, n):
                why = "only the descriptor number in the library's message"
                verdict = "DIFFERENT"
            else:
                verdict = "same" if same else ("deliberate" if why else "DIFFERENT")
            table[(group, fmt)][(kind, verdict)] += 1
            if not same:
                notes.append((verdict, path, why, outcome_text(o), outcome_text(n)))
        cols = [(k, v) for k in ("good", "failing") for v in ("same", "deliberate", "DIFFERENT")]
        print(f"{'inputs':<10} {'format':<8}" + "".join(f"{k + ' ' + v:>20}" for k, v in cols))
        for (group, fmt) in sorted(table, key=lambda gf: (gf[0], (FORMATS + ["other"]).index(gf[1])
                                                               if gf[1] in FORMATS + ["other"] else 99)):
            c = table[(group, fmt)]
            print(f"{group:<10} {fmt:<8}" + "".join(f"{c[col]:>20}" for col in cols))
        total = collections.Counter()
        for c in table.values():
            total.update(c)
        print(f"{'all':<19}" + "".join(f"{total[col]:>20}" for col in cols))
        for b, name in ((old, "old"), (new, "new")):
            print(f"\n{name}: (threads left by a load, descriptors left by the child's loads): "
                  + ", ".join(f"{k}: {v} children" for k, v in sorted(leftovers[b].items())))
        for _, _, path in cases:
            r = results[(path, new)]
            if not r.get("ended") and (r["threads_left"] or r["fds_left"]):
                print(f"  new leaves {r['threads_left']} threads, {r['fds_left']} descriptors: {path}")
        if notes:
            print("\ndifferences:")
            for verdict, path, why, o, n in notes:
                print(f"  [{verdict}] {os.path.basename(path)}" + (f"  ({why})" if why else ""))
                print(f"      old: {o}\n      new: {n}")
        else:
            print("\nno differences")
        return 1 if any(v == "DIFFERENT" for v, *_ in notes) else 0
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
