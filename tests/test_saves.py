"""Saves seen by other users and other threads: the owner, group and readers of the replaced file,
sticky folders, the interpreter lock while the bytes go out, and paths as long as open() takes.

Permission cases run in children that leave root for other ids after their imports (the suite may
run as root, which every permission check lets through). A child reaches the test folder through
its working folder, since the folders above it may be root's alone. The oracle for who may read a
file is the kernel itself: a child of each id tries to open it."""
import json
import os
import signal
import stat
import subprocess
import textwrap

import pytest

import _tarvik as t
from test_hardening import KILLED_AT_FIRST_WRITE, WRITERS, python_child, run_python, temporaries, writer

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="makes files of other users and savers of other ids")

# Ids nobody on a test machine uses: the owner of the old file, the saver, a bystander, and groups.
OWNER, SAVER, BYSTANDER = 47101, 47102, 47103
SECRET, SAVERS, BYSTANDERS = 47201, 47202, 47203


# Whatever a child imports comes before it leaves root: the interpreter's own files may lie where
# only root reads.
CHILD_IMPORTS = "import _tarvik as t, json, os, resource, signal\n"


def leave_root(ids):
    """Child code that becomes (uid, gid, supplementary groups); nothing for None (stay root). A
    fourth member is a real uid other than the effective one."""
    if ids is None:
        return ""
    uid, gid, groups, *real = ids
    real_uid = real[0] if real else uid
    return (f"\nos.setgroups({list(groups)!r})\nos.setresgid({gid}, {gid}, {gid})\n"
            f"os.setresuid({real_uid}, {uid}, {real_uid})\n")


def save_as(kind, folder, ids, name="out", limits="", prefix=()):
    """save(name) of the writer `kind` in a child working in `folder` as `ids`, with umask 0, then
    `limits`: "saved", the RuntimeError's message, or the signal that ended the child (negative).
    The child's command runs behind `prefix` (unshare, say)."""
    args, env = python_child(f"""
        try:
            save({name!r})
            print("saved")
        except RuntimeError as e:
            print(e)
    """, CHILD_IMPORTS + textwrap.dedent(WRITERS[kind][0]) +
        f"\nimport os\nos.umask(0)\nos.chdir({str(folder)!r})\n" + leave_root(ids) + textwrap.dedent(limits))
    r = subprocess.run([*prefix, *args], env=env, capture_output=True, text=True, timeout=60)
    if r.returncode < 0:
        return r.returncode
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout.removesuffix("\n")


def readable(folder, names, ids):
    """Whether a child with `ids` may open each of `names` in `folder` for reading."""
    r = run_python(f"""
        out = []
        for name in {names!r}:
            try:
                open(name, "rb").close()
                out.append(True)
            except PermissionError:
                out.append(False)
        print(json.dumps(out))
    """, preamble=CHILD_IMPORTS + f"os.chdir({str(folder)!r})\n" + leave_root(ids))
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)


def owner_group_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def make_file(path, owner, group, mode, data=b"old contents"):
    path.write_bytes(data)
    os.chown(path, owner, group)
    os.chmod(path, mode)


# saver (uid, gid, groups; None for root), the old file's owner, group and mode, and what the saved
# file gets. With umask 0 the temporary file has these too from before its first byte.
KEEPS = {
    "root over another user's file": (None, (OWNER, SECRET, 0o640), (OWNER, SECRET, 0o640)),
    "member of the file's group": ((SAVER, SAVERS, [SECRET]), (SAVER, SECRET, 0o640), (SAVER, SECRET, 0o640)),
    # Only root gives a file away: the saver owns the new one, in the old group.
    "member of the group, another user's file": ((SAVER, SAVERS, [SECRET]), (OWNER, SECRET, 0o660),
                                                 (SAVER, SECRET, 0o660)),
    # The group cannot be kept: it gets no more than the others, who read nothing here...
    "outside the file's group": ((SAVER, SAVERS, []), (SAVER, SECRET, 0o640), (SAVER, SAVERS, 0o600)),
    # ... and read here, but do not write.
    "outside the group, others read": ((SAVER, SAVERS, []), (SAVER, SECRET, 0o664), (SAVER, SAVERS, 0o644)),
    # A group denied what the others may: with the group kept it stays denied...
    "root, the group denied": (None, (OWNER, SECRET, 0o604), (OWNER, SECRET, 0o604)),
    # ... and where it cannot be kept, neither the old group (now among the others) nor the new one
    # gets what both did not have.
    "outside the file's group, the group denied": ((SAVER, SAVERS, []), (SAVER, SECRET, 0o604),
                                                   (SAVER, SAVERS, 0o600)),
    # An owner denied what the group may: another owner's file leaves it among the group and the
    # others, who get no more than it had.
    "member of the group, the owner denied": ((SAVER, SAVERS, [SECRET]), (OWNER, SECRET, 0o066),
                                              (SAVER, SECRET, 0o000)),
}


@needs_root
@pytest.mark.parametrize("case", KEEPS)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_keeps_owner_and_group_where_it_may_and_never_widens_readers(tmp_path, kind, case):
    saver, old, saved = KEEPS[case]
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chown(folder, saver[0] if saver else 0, SAVERS)
    folder.chmod(0o755)
    make_file(folder / "out", *old)
    saver_group = saver[1] if saver else 0
    readers = {"the old group": (BYSTANDER, BYSTANDERS, [old[1]]),
               "the saver's group": (BYSTANDER, BYSTANDERS, [saver_group]),
               "anyone else": (BYSTANDER, BYSTANDERS, []),
               "the old owner": (old[0], BYSTANDERS, [])}
    before = {who: readable(folder, ["out"], ids)[0] for who, ids in readers.items()}

    # Killed at its first byte: the temporary file as it is while the contents are written.
    assert save_as(kind, folder, saver, limits=KILLED_AT_FIRST_WRITE) == -signal.SIGXFSZ
    (temp,) = temporaries(folder)
    assert owner_group_mode(temp.path) == saved
    assert (folder / "out").read_bytes() == b"old contents"
    owner_kept, group_kept = saved[0] == old[0], saved[1] == old[1]
    owner_bits, other_bits = old[2] >> 6, old[2] & 0o77
    # Where the group is kept, and the owner too or the owner's bits cover the others', exactly
    # those who could read still can; the old owner, only with the file.
    exact = {who: group_kept and (owner_kept or not (other_bits >> 3 | other_bits) & ~owner_bits)
             for who in readers}
    exact["the old owner"] = owner_kept

    def check_readers(name):
        for who, ids in readers.items():
            now = readable(folder, [name], ids)[0]
            # Nobody reads the new contents who could not read the old.
            assert now <= before[who] and (now == before[who] or not exact[who]), (name, who)

    check_readers(temp.name)
    os.remove(temp.path)
    assert save_as(kind, folder, saver) == "saved"
    assert owner_group_mode(folder / "out") == saved
    check_readers("out")
    assert sorted(os.listdir(folder)) == ["out"]
    writer(kind)[1](str(folder / "out"))  # loads


# The folder's owner and mode, the owner of the writable file in it, the saver, and whether the
# save goes through. In a sticky folder anyone may write in (like /tmp), a file that belongs neither
# to the saver nor to the folder's owner may have been planted there: it is refused, root included,
# as fs.protected_regular refuses open(). In other sticky folders, the rename lets only the file's
# owner, the folder's owner and root replace a file.
STICKY = {
    "another user's file": ((0, 0o1777), OWNER, (SAVER, SAVERS, []), False),
    "another user's file in the saver's folder": ((SAVER, 0o1777), OWNER, (SAVER, SAVERS, []), False),
    "the saver's file": ((0, 0o1777), SAVER, (SAVER, SAVERS, []), True),
    "root": ((BYSTANDER, 0o1777), OWNER, None, False),
    "root, the folder owner's file": ((BYSTANDER, 0o1777), BYSTANDER, None, True),
    "the saver's folder, not writable by all": ((SAVER, 0o1755), OWNER, (SAVER, SAVERS, []), True),
    "root, a folder not writable by all": ((BYSTANDER, 0o1775), OWNER, None, True),
    "a folder without the sticky bit": ((0, 0o777), OWNER, (SAVER, SAVERS, []), True),
}


@needs_root
@pytest.mark.parametrize("case", STICKY)
@pytest.mark.parametrize("kind", WRITERS)
def test_save_the_rename_must_refuse_is_refused_before_writing(tmp_path, kind, case):
    (folder_owner, folder_mode), file_owner, saver, goes_through = STICKY[case]
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chown(folder, folder_owner, 0)
    folder.chmod(folder_mode)
    make_file(folder / "out", file_owner, SECRET, 0o666)
    outcome = save_as(kind, folder, saver, limits=KILLED_AT_FIRST_WRITE)
    if not goes_through:
        assert outcome == WRITERS[kind][1].format("out")
        assert os.listdir(folder) == ["out"] and (folder / "out").read_bytes() == b"old contents"
        return
    assert outcome == -signal.SIGXFSZ  # it went on to write
    for temp in temporaries(folder):
        os.remove(temp.path)
    assert save_as(kind, folder, saver) == "saved"
    assert os.listdir(folder) == ["out"]
    writer(kind)[1](str(folder / "out"))


# Writers and objects whose files are several times a pipe's buffer (64 KiB).
LARGE = {
    "Graph.save": "g = t.make_random_graph(3000, 30000); save = g.save",
    "CH.save": "ch = t.build_ch(t.make_grid_graph(60, 60)); save = ch.save",
    "save_elevation": "save = lambda p: t.save_elevation(t.elevation_from_array([i / 7 for i in range(60000)]), p)",
    "save_region_assignment": """
        import numpy as np
        e = np.zeros(0, np.uint32)
        g = t.Graph.from_coo(100000, e, e, np.zeros(0), coords=np.zeros((100000, 2)))
        save = lambda p: t.save_region_assignment(t.assign_nodes_to_regions(g, []), p)
    """,
    "write_fragility_jsonl": """
        g = t.make_grid_graph(10, 10)
        ch = t.build_ch(g)
        pairs = [(i % 100, (37 * i) % 100) for i in range(3000)]
        results = t.batch_fragility(ch, t.ShortcutIndex(ch), g, pairs)
        save = lambda p: t.write_fragility_jsonl(results, pairs, p)
    """,
}


@pytest.mark.parametrize("link", ["/proc/self/fd/{w}", "/dev/fd/{w}", "/dev/stdout"])
@pytest.mark.parametrize("kind", LARGE)
def test_save_into_a_pipe_read_by_another_thread_of_the_process(tmp_path, kind, link):
    reference, got = tmp_path / "reference", tmp_path / "got"
    # A save that kept the interpreter lock would wait for ever on the full pipe: the thread that
    # drains it could not run. Hence a child, and a timeout.
    r = run_python(f"""
        save({str(reference)!r})
        r, w = os.pipe()
        if {link!r} == "/dev/stdout":
            os.dup2(w, 1)
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(r, 65536), b"")))
        reader.start()
        save({link!r}.format(w=w))
        os.close(w)
        if {link!r} == "/dev/stdout":
            os.close(1)
        reader.join()
        open({str(got)!r}, "wb").write(b"".join(chunks))
    """, timeout=60, preamble="import _tarvik as t, os, threading\n" + textwrap.dedent(LARGE[kind]))
    assert r.returncode == 0, r.stderr[-2000:]
    assert os.path.getsize(reference) > 4 * 65536
    assert got.read_bytes() == reference.read_bytes()


def nested(d, total, name):
    """A path of `total` bytes under `d` that ends in /`name`, its folders made."""
    path = str(d)
    while len(path) + 1 + len(name) < total:
        path = os.path.join(path, "f" * min(200, total - len(path) - len(name) - 2))
    os.makedirs(path)
    path = os.path.join(path, name)
    assert len(path) == total, (len(path), total)
    return path


@pytest.mark.parametrize("total, name", [(4070, "o"), (4095, "o"), (4095, "n" * 200), (4096, "o")])
@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
def test_save_takes_every_path_open_takes(tmp_path, kind, total, name, existing):
    path = nested(tmp_path, total, name)
    save, load = writer(kind)
    save(str(tmp_path / "reference"))
    # open() is the oracle: a path it can create can be saved, and one it refuses is refused.
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))
        os.remove(path)
        opens = True
    except OSError:
        opens = False
    assert opens == (total < 4096)
    if existing and opens:
        with open(path, "wb") as f:
            f.write(b"old contents")
    if not opens:
        with pytest.raises(RuntimeError) as e:
            save(path)
        assert str(e.value) == WRITERS[kind][1].format(path)
        return
    save(path)
    with open(path, "rb") as f:
        assert f.read() == (tmp_path / "reference").read_bytes()
    assert not temporaries(os.path.dirname(path))
    load(path)


@pytest.mark.parametrize("kind", ["Graph.save", "CH.save", "write_fragility_jsonl"])
def test_output_after_a_save_to_a_redirected_stdout_lands_as_with_open(tmp_path, kind):
    """With `> file`, what is printed after a save to /dev/stdout starts over at the file's start,
    exactly as after Python's own open("/dev/stdout", "wb") of the same bytes."""
    reference = tmp_path / "reference"
    got = {}
    for how in ("ours", "open"):
        out = tmp_path / how
        args, env = python_child(f"""
            save({str(reference)!r})
            data = open({str(reference)!r}, "rb").read()
            if {how!r} == "ours":
                save("/dev/stdout")
            else:
                with open("/dev/stdout", "wb") as f:
                    f.write(data)
            print("printed after the save", flush=True)
        """, preamble="import _tarvik as t\n" + textwrap.dedent(WRITERS[kind][0]))
        with open(out, "wb") as f:
            r = subprocess.run(args, env=env, stdout=f, stderr=subprocess.PIPE, timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]
        got[how] = out.read_bytes()
    assert got["ours"] == got["open"]
    assert got["ours"].startswith(b"printed after the save\n")
