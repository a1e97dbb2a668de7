"""Saves seen by other users and other threads: the owner, group, ACL and readers of the replaced
file, sticky folders and the links and files others leave there, the effective user, user
namespaces, changes made during a save, targets no rename can replace, the interpreter lock while
the bytes go out, and paths as long as open() takes.

Permission cases run in children that leave root for other ids after their imports (the suite may
run as root, which every permission check lets through). A child reaches the test folder through
its working folder, since the folders above it may be root's alone. The oracle for who may read a
file is the kernel itself: a child of each id tries to open it."""
import contextlib
import errno
import json
import os
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import _tarvik as t
from test_hardening import (KILLED_AT_FIRST_WRITE, WRITERS, hold_lease, osm_file, python_child, run_python, temporaries,
                            writer)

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


def make_folder(path, owner, mode=0o755, group=0):
    path.mkdir()
    os.chown(path, owner, group)
    path.chmod(mode)
    return path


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
    folder = make_folder(tmp_path / "shared", saver[0] if saver else 0, group=SAVERS)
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
    folder = make_folder(tmp_path / "shared", folder_owner, folder_mode)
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


# --- links and files others leave in shared folders ---------------------------------------------

# The folder holding the link the save is given: its owner and mode; the link's owner; the saver;
# and whether the link is followed. It leads to a file of the saver's in a folder of the saver's.
# In a sticky folder anyone may write in (like /tmp), a link that belongs neither to the saver nor
# to the folder's owner may have been planted there to turn the save onto the saver's own file.
PLANTED = {
    "another user's link, root saves": ((0, 0o1777), OWNER, None, False),
    "another user's link, a user saves": ((0, 0o1777), OWNER, (SAVER, SAVERS, []), False),
    "the saver's link": ((0, 0o1777), SAVER, (SAVER, SAVERS, []), True),
    "the folder owner's link": ((BYSTANDER, 0o1777), BYSTANDER, None, True),
    "a sticky folder not writable by all": ((BYSTANDER, 0o1775), OWNER, None, True),
    "a folder writable by all, not sticky": ((0, 0o777), OWNER, None, True),
}


@needs_root
@pytest.mark.parametrize("through", [False, True], ids=["named", "reached through the saver's link"])
@pytest.mark.parametrize("case", PLANTED)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_follows_no_link_planted_in_a_shared_folder(tmp_path, kind, case, through):
    (folder_owner, folder_mode), link_owner, saver, followed = PLANTED[case]
    me = saver[0] if saver else 0
    tmp_path.chmod(0o755)
    own, shared = make_folder(tmp_path / "own", me), make_folder(tmp_path / "shared", folder_owner, folder_mode)
    make_file(own / "precious", me, 0, 0o644)
    (shared / "result").symlink_to("../own/precious")
    os.lchown(shared / "result", link_owner, 0)
    start = shared
    if through:  # the planted link is the second of a chain that starts with one of the saver's
        (own / "result").symlink_to("../shared/result")
        os.lchown(own / "result", me, 0)
        start = own
    outcome = save_as(kind, start, saver, name="result")
    assert not temporaries(own) and not temporaries(shared)
    if not followed:
        assert outcome == WRITERS[kind][1].format("result")
        assert (own / "precious").read_bytes() == b"old contents"
        return
    assert outcome == "saved"
    assert (shared / "result").is_symlink()
    writer(kind)[1](str(own / "precious"))


def user_namespace():
    """The command prefix that runs a child in a user namespace mapping only root (as a rootless
    container maps its own root alone): the test's other ids are unmapped there."""
    probe = subprocess.run(["unshare", "-U", "-r", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no user namespaces here: " + probe.stderr.strip())
    return ("unshare", "-U", "-r")


# Seen from inside such a namespace: the folder's owner and mode, the file's owner, its ACL, and
# whether the save goes through. Every unmapped id shows as one overflow id, which is nobody's in
# particular, and the namespace root's capabilities do not reach files of such ids.
IN_A_USER_NAMESPACE = {
    "another user's file in a shared folder": ((BYSTANDER, 0o1777), OWNER, None, False),
    "the folder owner's file, both unmapped": ((BYSTANDER, 0o1777), BYSTANDER, None, False),
    "another user's file, a sticky folder not writable by all": ((BYSTANDER, 0o1770), OWNER, None, False),
    "root's file in another user's shared folder": ((BYSTANDER, 0o1777), 0, None, True),
    # The temporary file cannot be given an ACL naming an unmapped user.
    "root's file whose ACL names an unmapped user": (
        (0, 0o755), 0, ("u::rw-", f"u:{OWNER}:r--", "g::r--", "m::r--", "o::r--"), False),
}


@needs_root
@pytest.mark.parametrize("case", IN_A_USER_NAMESPACE)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_in_a_user_namespace_is_refused_before_writing_where_it_could_not_finish(tmp_path, kind, case):
    (folder_owner, folder_mode), file_owner, entries, goes_through = IN_A_USER_NAMESPACE[case]
    prefix = user_namespace()
    folder = make_folder(tmp_path / "shared", folder_owner, folder_mode)
    make_file(folder / "out", file_owner, 0, 0o666)
    if entries:
        set_acl(folder / "out", *entries)
    outcome = save_as(kind, folder, None, limits=KILLED_AT_FIRST_WRITE, prefix=prefix)
    if not goes_through:
        assert outcome == WRITERS[kind][1].format("out")
        assert os.listdir(folder) == ["out"] and (folder / "out").read_bytes() == b"old contents"
        return
    assert outcome == -signal.SIGXFSZ
    for temp in temporaries(folder):
        os.remove(temp.path)
    assert save_as(kind, folder, None, prefix=prefix) == "saved"
    assert os.listdir(folder) == ["out"]
    writer(kind)[1](str(folder / "out"))


# A user namespace that maps root and the old file's owner but not its group: root there may give
# the file to its owner, though not with the group (EINVAL for both together). The owner is kept,
# and the group, which is not, gets no more than both the old group and the others had. The old
# mode, which lets root there open the file as one of the others, and the saved file's.
OWNER_MAPPED_GROUP_NOT = {
    "0646": (0o646, 0o644),
    "0606": (0o606, 0o600),
}


@needs_root
@pytest.mark.parametrize("case", OWNER_MAPPED_GROUP_NOT)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_in_a_user_namespace_keeps_the_owner_where_the_group_is_not_mapped(tmp_path, kind, case):
    old_mode, saved_mode = OWNER_MAPPED_GROUP_NOT[case]
    user_namespace()
    folder = make_folder(tmp_path / "shared", 0)
    make_file(folder / "out", OWNER, SECRET, old_mode)
    # The maps are written from outside once the child is in its namespace; it waits for them, and
    # only then becomes the interpreter, as root there with every capability there.
    args, env = python_child("""
        try:
            save("out")
            print("saved")
        except RuntimeError as e:
            print(e)
    """, CHILD_IMPORTS + textwrap.dedent(WRITERS[kind][0]) + f"\nos.umask(0)\nos.chdir({str(folder)!r})\n")
    child = subprocess.Popen(["unshare", "-U", "sh", "-c", 'echo unshared; read go; exec "$@"', "sh", *args], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "unshared\n", child.stderr.read()
        for which, lines in (("uid_map", f"0 0 1\n{OWNER} {OWNER} 1\n"), ("gid_map", "0 0 1\n")):
            with open(f"/proc/{child.pid}/{which}", "w") as f:
                f.write(lines)
        out, err = child.communicate("go\n", timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err[-2000:]
    assert out == "saved\n"
    assert os.listdir(folder) == ["out"] and owner_group_mode(folder / "out") == (OWNER, 0, saved_mode)
    writer(kind)[1](str(folder / "out"))


# --- ACLs and file attributes ---------------------------------------------------------------------

ACL_TAGS = {"u": (0x01, 0x02), "g": (0x04, 0x08), "m": (0x10, None), "o": (0x20, None)}


def acl(*entries):
    """The stored form of an ACL (the "system.posix_acl_access" or "_default" attribute), packed
    here with struct from entries such as "u::rw-", f"u:{uid}:r--", "m::r--"."""
    packed = []
    for entry in entries:
        kind, who, perms = entry.split(":")
        own_tag, named_tag = ACL_TAGS[kind]
        tag, ident = (named_tag, int(who)) if who else (own_tag, 0xFFFFFFFF)
        packed.append((tag, ident, sum(bit for ch, bit in zip(perms, (4, 2, 1)) if ch != "-")))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, bits, ident) for tag, ident, bits in sorted(packed))


def set_acl(path, *entries, default=False):
    try:
        os.setxattr(path, f"system.posix_acl_{'default' if default else 'access'}", acl(*entries))
    except OSError as e:
        if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip(f"no ACLs on this file system: {e}")
        raise


def get_acl(path):
    try:
        return os.getxattr(path, "system.posix_acl_access")
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


@pytest.fixture
def chattr():
    """chattr(path, "+a"): sets a file attribute, skipping where the file system or the process
    cannot; every attribute set is cleared at the end, so that the folder can be removed."""
    done = []

    def set_attribute(path, flag):
        r = subprocess.run(["chattr", flag, str(path)], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"chattr {flag} is not possible here: {r.stderr.strip()}")
        done.append(path)

    yield set_attribute
    for path in reversed(done):
        subprocess.run(["chattr", "-a", "-i", str(path)], capture_output=True)


# The old file's owner, group and mode, an ACL, a file attribute, the saver (uid, gid, groups, and
# a real uid where it differs), and whether the save goes through. open() is asked too, in the
# same child: the file opens for writing (not truncated) exactly when the save goes through.
ACCESS = {
    "real root, effective user": ((0, 0, 0o644), None, None, (SAVER, SAVERS, [], 0), False),
    "real user, effective root": ((OWNER, SECRET, 0o644), None, None, (0, 0, [], SAVER), True),
    "a supplementary group may write": ((OWNER, SECRET, 0o664), None, None, (SAVER, SAVERS, [SECRET]), True),
    "the group denied what the others may": ((OWNER, SECRET, 0o606), None, None, (SAVER, SAVERS, [SECRET]), False),
    "an ACL denies the saver": (
        (OWNER, SECRET, 0o666), ("u::rw-", f"u:{SAVER}:r--", "g::rw-", "m::rw-", "o::rw-"), None, (SAVER, SAVERS, []),
        False),
    "an ACL lets the saver write": (
        (OWNER, SECRET, 0o644), ("u::rw-", f"u:{SAVER}:rw-", "g::r--", "m::rw-", "o::r--"), None, (SAVER, SAVERS, []),
        True),
    "an append-only file, root": ((0, 0, 0o644), None, "+a", None, False),
    "an immutable file, root": ((0, 0, 0o644), None, "+i", None, False),
}

OPENS_FOR_WRITING = """
try:
    os.close(os.open("out", os.O_WRONLY))
    print("opens", flush=True)
except OSError:
    print("refused", flush=True)
"""


@needs_root
@pytest.mark.parametrize("case", ACCESS)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_goes_ahead_exactly_where_open_would(tmp_path, chattr, kind, case):
    old, entries, attribute, saver, goes_through = ACCESS[case]
    folder = make_folder(tmp_path / "shared", 0, 0o777)
    make_file(folder / "out", *old)
    if entries:
        set_acl(folder / "out", *entries)
    if attribute:
        chattr(folder / "out", attribute)
    opens, outcome = save_as(kind, folder, saver, limits=OPENS_FOR_WRITING).split("\n")
    assert opens == ("opens" if goes_through else "refused")
    assert os.listdir(folder) == ["out"]
    if not goes_through:
        assert outcome == WRITERS[kind][1].format("out")
        assert (folder / "out").read_bytes() == b"old contents"
        return
    assert outcome == "saved"
    writer(kind)[1](str(folder / "out"))


ACL_DENYING_THE_BYSTANDER = ("u::rw-", f"u:{BYSTANDER}:---", "g::r--", "m::r--", "o::r--")
DEFAULT_ACL_NAMING_THE_BYSTANDER = ("u::rwx", f"u:{BYSTANDER}:r--", "g::r-x", "m::r-x", "o::r-x")

# The old file (owner, group, mode; None for none), its ACL, the folder's default ACL, and the
# saver. Readers are bystanders in each of the groups involved.
ACLS = {
    "a named user denied": ((OWNER, SECRET, 0o644), ACL_DENYING_THE_BYSTANDER, None, None),
    "a named user allowed": ((OWNER, SECRET, 0o600), ("u::rw-", f"u:{BYSTANDER}:r--", "g::---", "m::r--", "o::---"),
                             None, None),
    # Without an ACL of its own, the file gets none from the folder's default ACL either.
    "a default ACL of the folder": ((OWNER, SECRET, 0o640), None, DEFAULT_ACL_NAMING_THE_BYSTANDER, None),
    # The group changes: the new group's entry is cut to what the named group denied its members.
    "a named group denied, the group not kept": (
        (SAVER, SECRET, 0o664), ("u::rw-", "g::rw-", f"g:{BYSTANDERS}:---", "m::rw-", "o::r--"), None,
        (SAVER, SAVERS, [])),
    # A new file gets what open() gives it there.
    "a new file, a default ACL of the folder": (None, None, DEFAULT_ACL_NAMING_THE_BYSTANDER, None),
}


@needs_root
@pytest.mark.parametrize("case", ACLS)
def test_save_keeps_the_acl_of_the_file_it_replaces_and_no_other(tmp_path, case):
    old, entries, default, saver = ACLS[case]
    folder = make_folder(tmp_path / "shared", saver[0] if saver else 0)
    if old is not None:
        make_file(folder / "out", *old)
        if entries:
            set_acl(folder / "out", *entries)
    if default:  # after the old file, which has none of its own
        set_acl(folder, *default, default=True)
    if old is None:
        save_as("Graph.save", folder, saver)
        # The oracle: a file open() creates beside it with the same mode.
        os.close(os.open(folder / "by open", os.O_WRONLY | os.O_CREAT, 0o666))
        assert get_acl(folder / "out") == get_acl(folder / "by open") is not None
        assert stat.S_IMODE(os.stat(folder / "out").st_mode) == stat.S_IMODE(os.stat(folder / "by open").st_mode)
        return
    old_acl, old_ids = get_acl(folder / "out"), owner_group_mode(folder / "out")
    saver_group = saver[1] if saver else 0
    readers = {f"in {groups}": (BYSTANDER, BYSTANDERS, groups)
               for groups in ([], [old[1]], [saver_group], [BYSTANDERS], [saver_group, BYSTANDERS])}
    before = {who: readable(folder, ["out"], ids)[0] for who, ids in readers.items()}
    assert save_as("Graph.save", folder, saver, limits=KILLED_AT_FIRST_WRITE) == -signal.SIGXFSZ
    (temp,) = temporaries(folder)
    kept = owner_group_mode(temp.path)[:2] == old_ids[:2]

    def check_readers(name):
        for who, ids in readers.items():
            now = readable(folder, [name], ids)[0]
            assert now <= before[who] and (now == before[who] or not kept), (name, who)

    check_readers(temp.name)
    os.remove(temp.path)
    assert save_as("Graph.save", folder, saver) == "saved"
    check_readers("out")
    if kept:
        assert get_acl(folder / "out") == old_acl and owner_group_mode(folder / "out") == old_ids
    t.Graph.load(str(folder / "out"))


# --- changes made during a save -------------------------------------------------------------------

# The old file's owner, group and mode; what another process changes on it while the save writes;
# the saver; and the saved file's (owner, group, mode) where the group cannot be kept, else None:
# then the saved file is as the old one stands at the end.
DURING = {
    "chmod 600": ((OWNER, SECRET, 0o644), "os.chmod('out', 0o600)", None, None),
    "chmod 755": ((OWNER, SECRET, 0o644), "os.chmod('out', 0o755)", None, None),
    "chgrp": ((OWNER, SECRET, 0o640), f"os.chown('out', -1, {BYSTANDERS})", None, None),
    "setfacl": ((OWNER, SECRET, 0o644), f"os.setxattr('out', 'system.posix_acl_access', {acl(*ACL_DENYING_THE_BYSTANDER)!r})",
                None, None),
    "chmod 640, the group not kept": ((SAVER, SECRET, 0o644), "os.chmod('out', 0o640)", (SAVER, SAVERS, []),
                                      (SAVER, SAVERS, 0o600)),
}


@needs_root
@pytest.mark.parametrize("case", DURING)
def test_save_keeps_a_change_made_to_the_old_file_during_the_save(tmp_path, case):
    old, change, saver, saved = DURING[case]
    folder = make_folder(tmp_path / "shared", saver[0] if saver else 0)
    make_file(folder / "out", *old)
    r = run_python(f"""
        def change():
            {change}
            st = os.stat("out")
            print(json.dumps([st.st_uid, st.st_gid, st.st_mode & 0o7777, list(os.getxattr("out", "system.posix_acl_access")
                              if "system.posix_acl_access" in os.listxattr("out") else [])]))
        th.write_file("out", b"new contents", -1, change)
    """, preamble=CHILD_IMPORTS + "import _tarvik_testing as th\n" + f"os.umask(0)\nos.chdir({str(folder)!r})\n"
        + leave_root(saver))
    assert r.returncode == 0, r.stderr[-2000:]
    *changed, changed_acl = json.loads(r.stdout)
    assert (folder / "out").read_bytes() == b"new contents" and os.listdir(folder) == ["out"]
    assert owner_group_mode(folder / "out") == (saved or tuple(changed))
    if not saved:
        assert (get_acl(folder / "out") or b"") == bytes(changed_acl)


def save_intercepted(folder, at, ids=None):
    """th.write_file("out", b"new contents") in a child working in `folder` as `ids`, with umask 0,
    whose writer asks `at` first at each call it makes (the source of a function at(call, name):
    see tests/hook/hook_saves.cpp). What it printed: "saved" or the RuntimeError's message last."""
    r = run_python(textwrap.dedent(at) + textwrap.dedent("""
        th.intercept(at)
        try:
            th.write_file("out", b"new contents")
            print("saved")
        except RuntimeError as e:
            print(e)
    """), preamble=CHILD_IMPORTS + "import _tarvik_testing as th\n" + f"os.umask(0)\nos.chdir({str(folder)!r})\n"
        + leave_root(ids))
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout.removesuffix("\n")


# The old file (owner, group, mode); what other processes change after the bytes are written, each
# at a moment of the writer's, in turn (as it is about to make a call: the temporary file's sync;
# the rename, the last look before it taken; the first look after it, when the name leads to the
# new file already, so that the change lands on that one); the saved file (owner, group, mode); and
# the syncs the save makes, the folder's included. A change the new file has to take after its sync
# costs it a second one; a change made to the new file itself costs none, and is kept.
CHMOD_600, CHGRP = "os.chmod('out', 0o600)", f"os.chown('out', -1, {BYSTANDERS})"
CHANGED_LATE = {
    "chmod 600 during the sync": ((OWNER, SECRET, 0o640), [("fsync", CHMOD_600)], (OWNER, SECRET, 0o600), 3),
    "chmod 600 just before the rename": ((OWNER, SECRET, 0o640), [("rename", CHMOD_600)], (OWNER, SECRET, 0o600), 3),
    "chgrp just before the rename": ((OWNER, SECRET, 0o640), [("rename", CHGRP)], (OWNER, BYSTANDERS, 0o640), 3),
    "chmod 600 on the new file at the first look after the rename": (
        (OWNER, SECRET, 0o640), [("rename", "pass"), ("statx", CHMOD_600)], (OWNER, SECRET, 0o600), 2),
    "chgrp just before the rename, chmod 600 on the new file after it": (
        (OWNER, SECRET, 0o640), [("rename", CHGRP), ("statx", CHMOD_600)], (OWNER, BYSTANDERS, 0o600), 3),
    "chgrp just before the rename, chmod 600 on the new file as the look after it reads it": (
        (OWNER, SECRET, 0o640), [("rename", CHGRP), ("statx", "pass"), ("statx", CHMOD_600)],
        (OWNER, BYSTANDERS, 0o600), 3),
    # The new file's own change stays, but opens it to no group that neither file let in.
    "chgrp just before the rename, chmod 640 on the new file after it": (
        (OWNER, SECRET, 0o600), [("rename", CHGRP), ("statx", "os.chmod('out', 0o640)")], (OWNER, BYSTANDERS, 0o600),
        3),
    "chgrp just before the rename, chmod g+s on the new file after it": (
        (OWNER, SECRET, 0o750), [("rename", CHGRP), ("statx", "os.chmod('out', 0o2750)")],
        (OWNER, BYSTANDERS, 0o750), 3),
}


@needs_root
@pytest.mark.parametrize("case", CHANGED_LATE)
def test_save_keeps_a_change_made_to_the_old_file_after_its_bytes_are_written(tmp_path, case):
    old, changes, saved, syncs = CHANGED_LATE[case]
    folder = make_folder(tmp_path / "shared", 0)
    make_file(folder / "out", *old)
    *calls, outcome = save_intercepted(folder, f"""
        changes = {changes!r}
        def at(call, name):
            if call == "fsync":
                print("fsync")
            if changes and call == changes[0][0]:
                exec(changes.pop(0)[1])
    """).split("\n")
    assert outcome == "saved"
    assert (folder / "out").read_bytes() == b"new contents" and os.listdir(folder) == ["out"]
    assert owner_group_mode(folder / "out") == saved
    assert calls == ["fsync"] * syncs


# The saver, and what it gets where another user's 0600 file takes the new name between the
# lookup and the rename: open() would have met that file, and root truncates it (it stays the
# other user's, with its mode), any other saver is refused.
NAME_TAKEN = {
    "root": (None, "saved"),
    "another user": ((SAVER, SAVERS, []), "Cannot open file for writing: out"),
}


@needs_root
@pytest.mark.parametrize("case", NAME_TAKEN)
def test_save_of_a_new_name_replaces_no_file_that_took_the_name_meanwhile(tmp_path, case):
    saver, outcome = NAME_TAKEN[case]
    folder = make_folder(tmp_path / "shared", 0, 0o777)
    make_file(folder / "staged", OWNER, OWNER, 0o600, b"the other user's")
    assert save_intercepted(folder, """
        def at(call, name):
            if call == "rename" and name == "out" and os.path.exists("staged"):
                os.rename("staged", "out")
    """, saver) == outcome
    assert os.listdir(folder) == ["out"] and owner_group_mode(folder / "out") == (OWNER, OWNER, 0o600)
    assert (folder / "out").read_bytes() == (b"new contents" if outcome == "saved" else b"the other user's")


# Where a new name is renamed into place on a file system that cannot be asked for an exclusive
# rename (EINVAL: NFS, CIFS): whether it makes a hard link, or the errno it refuses one with (EPERM,
# EOPNOTSUPP, and ENOSYS from a FUSE server without a link operation). The new file is saved all
# the same: under the hard link where there is one, by a plain rename otherwise.
NO_EXCLUSIVE_RENAME = {
    "a hard link": (None, ["rename", "link"]),
    "no hard link, EOPNOTSUPP": (errno.EOPNOTSUPP, ["rename", "link", "rename"]),
    "no hard link, ENOSYS": (errno.ENOSYS, ["rename", "link", "rename"]),
}


@pytest.mark.parametrize("case", NO_EXCLUSIVE_RENAME)
def test_save_of_a_new_name_without_an_exclusive_rename(tmp_path, case):
    error, expected = NO_EXCLUSIVE_RENAME[case]
    folder = tmp_path / "folder"
    folder.mkdir()
    *calls, outcome = save_intercepted(folder, f"""
        asked = []
        def at(call, name):
            if call in ("rename", "link") and name == "out":
                print(call)
                asked.append(call)
                return {errno.EINVAL} if asked == ["rename"] else {error} if call == "link" else None
    """).split("\n")
    assert outcome == "saved" and calls == expected
    assert os.listdir(folder) == ["out"] and (folder / "out").read_bytes() == b"new contents"


# --- failures told as they are --------------------------------------------------------------------

# The saver, the old file (owner, group, mode), and the errno its lookup fails with. Only a name
# that is not there is a new file: a lookup that fails otherwise may hide a file open() would
# refuse (the saver's own 0400 file) or keep (another user's, with its owner and mode).
LOOKUP_FAILS = {
    "root, another user's 0600 file, EIO": (None, (OWNER, SECRET, 0o600), errno.EIO),
    "root, another user's 0600 file, ESTALE": (None, (OWNER, SECRET, 0o600), errno.ESTALE),
    "the saver's own 0400 file, EACCES": ((SAVER, SAVERS, []), (SAVER, SAVERS, 0o400), errno.EACCES),
}


@needs_root
@pytest.mark.parametrize("case", LOOKUP_FAILS)
def test_save_whose_lookup_fails_is_refused_and_keeps_the_file(tmp_path, case):
    saver, old, error = LOOKUP_FAILS[case]
    folder = make_folder(tmp_path / "shared", saver[0] if saver else 0)
    make_file(folder / "out", *old)
    at = f"at = lambda call, name: {error} if call == 'statx' and name == 'out' else None"
    assert save_intercepted(folder, at, saver) == "Cannot open file for writing: out"
    assert os.listdir(folder) == ["out"] and owner_group_mode(folder / "out") == old
    assert (folder / "out").read_bytes() == b"old contents"


# Where the save lands: the folder's attribute and whether an old file is there. With 0 to 6
# descriptors free, the save either goes through or is refused before the rename (before the file
# is created in an append-only folder), with the old file as it was, or none, and no temporary file.
OUT_OF_DESCRIPTORS = {
    "a new file": ("", False),
    "a file replaced": ("", True),
    "an append-only folder, a new file": ("+a", False),
}


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the undefined-behaviour sanitizer checks an object's type through a pipe of its own, "
                           "and takes a failure to make one for a bad object")
@pytest.mark.parametrize("case", OUT_OF_DESCRIPTORS)
def test_save_out_of_descriptors_keeps_the_old_file_or_none(tmp_path, chattr, case):
    attribute, existing = OUT_OF_DESCRIPTORS[case]
    folder = tmp_path / "folder"
    folder.mkdir()
    for free in range(7):
        if existing:
            (folder / f"out{free}").write_bytes(b"old contents")
    if attribute:
        chattr(folder, attribute)
    r = run_python("""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
        g = t.make_grid_graph(3, 3)
        outcomes = []
        for free in range(7):
            fillers = []
            try:
                while True:
                    fillers.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            for fd in fillers[len(fillers) - free:]:
                os.close(fd)
            try:
                g.save(f"out{free}")
                outcome = "saved"
            except RuntimeError as e:
                outcome = str(e)
            for fd in fillers[:len(fillers) - free]:
                os.close(fd)
            outcomes.append(outcome)
        print(json.dumps(outcomes))
    """, preamble=CHILD_IMPORTS + f"os.chdir({str(folder)!r})\n")
    assert r.returncode == 0, r.stderr[-2000:]
    outcomes = json.loads(r.stdout)
    assert not temporaries(folder)
    for free, outcome in enumerate(outcomes):
        name = folder / f"out{free}"
        if outcome == "saved":
            t.Graph.load(str(name))
            continue
        assert outcome == f"Cannot open file for writing: out{free}", (free, outcome)
        assert (name.read_bytes() == b"old contents") if existing else not name.exists(), free
    assert outcomes[-1] == "saved"


# Where the save lands, and the errno a sync of what it has just written answers (EROFS: ext4's
# journal aborted under a mount with errors=remount-ro). Nothing there is known to be on the disk:
# "Failed to write file", with the old file kept (the new file created in place in an append-only
# folder stays, as open() would have left it).
SYNC_FAILS = {
    "a file replaced, EROFS": ("", True, errno.EROFS),
    "a new file, EROFS": ("", False, errno.EROFS),
    "an append-only folder, a new file, EROFS": ("+a", False, errno.EROFS),
    "a file replaced, EINVAL": ("", True, errno.EINVAL),
}


@needs_root
@pytest.mark.parametrize("case", SYNC_FAILS)
def test_save_whose_sync_fails_fails(tmp_path, chattr, case):
    attribute, existing, error = SYNC_FAILS[case]
    folder = tmp_path / "folder"
    folder.mkdir()
    if existing:
        (folder / "out").write_bytes(b"old contents")
    if attribute:
        chattr(folder, attribute)
    at = f"at = lambda call, name: {error} if call == 'fsync' else None"
    assert save_intercepted(folder, at) == "Failed to write file: out"
    assert not temporaries(folder)
    if existing:
        assert (folder / "out").read_bytes() == b"old contents"
    elif not attribute:
        assert not os.listdir(folder)


# --- targets no rename can replace ----------------------------------------------------------------

def mount_namespace(source, target, read_only):
    """The command prefix that bind-mounts `source` over `target` (read-only if asked) in a mount
    namespace of the child's own, which goes with it."""
    script = 'mount --bind "$1" "$2"; if [ -n "$3" ]; then mount -o remount,bind,ro "$2"; fi; shift 3; exec "$@"'
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-ec", script, "sh", str(source), str(target),
              "ro" if read_only else "")
    probe = subprocess.run([*prefix, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no bind mounts in a mount namespace here: " + probe.stderr.strip())
    return prefix


# How the target lies, whether the save writes it (in place) or is refused, and whether open() with
# O_WRONLY | O_CREAT opens it: it does exactly where the save writes, but for an existing file in an
# immutable folder, which the save refuses all the same.
IN_PLACE = {
    "a file bind-mounted over another": ("bind", True, True),
    "a file bind-mounted read-only": ("bind read-only", False, False),
    "an append-only folder, an existing file": ("+a folder", True, True),
    "an append-only folder, a new file": ("+a folder, new", True, True),
    "an append-only folder, an append-only file": ("+a folder, +a file", False, False),
    "an immutable folder, an existing file": ("+i folder", False, True),
    "an immutable folder, a new file": ("+i folder, new", False, False),
}


@needs_root
@pytest.mark.parametrize("case", IN_PLACE)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_where_no_rename_can_replace_writes_in_place_as_open_would(tmp_path, chattr, kind, case):
    layout, written, opens_too = IN_PLACE[case]
    folder, elsewhere = tmp_path / "folder", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    save, load = writer(kind)
    save(str(tmp_path / "reference"))
    new = layout.endswith("new")
    if not new:
        make_file(folder / "out", 0, 0, 0o644)
    holder, prefix = folder / "out", ()  # the file that gets the bytes
    if layout.startswith("bind"):
        holder = elsewhere / "source"
        make_file(holder, 0, 0, 0o644, b"bind-mounted contents")
        prefix = mount_namespace(holder, folder / "out", read_only=layout.endswith("read-only"))
    if "+a file" in layout:
        chattr(folder / "out", "+a")
    if layout.startswith("+"):
        chattr(folder, layout[:2])
    before = {name: (folder / name).read_bytes() for name in os.listdir(folder)}
    inode = None if new else holder.stat().st_ino
    # Asked in the same child, on a name of its own where the file is new.
    probe = "out" if not new else "probe"
    oracle = OPENS_FOR_WRITING.replace('"out", os.O_WRONLY', f'{probe!r}, os.O_WRONLY | os.O_CREAT')
    opens, outcome = save_as(kind, folder, None, limits=oracle, prefix=prefix).split("\n")
    assert opens == ("opens" if opens_too else "refused")
    assert not temporaries(folder)
    if not written:
        assert outcome == WRITERS[kind][1].format("out")
        assert {name: (folder / name).read_bytes() for name in os.listdir(folder)} == before
        return
    assert outcome == "saved"
    assert holder.read_bytes() == (tmp_path / "reference").read_bytes()
    assert inode is None or holder.stat().st_ino == inode  # the same file, written in place
    load(str(holder))


# --- nobody the old file denied opens the temporary file, at any moment -------------------------

WATCHER = """
libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE = 0x100
fd = libc.inotify_init1(os.O_NONBLOCK)
assert fd >= 0 and libc.inotify_add_watch(fd, b".", IN_CREATE) >= 0, ctypes.get_errno()
print("ready", flush=True)
seen = opened = 0
stopped = False
while not stopped:
    select.select([fd], [], [], 1.0)
    try:
        events = os.read(fd, 1 << 16)
    except BlockingIOError:
        continue
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\\0").decode()
        at += 16 + length
        if name == "stop":
            stopped = True
        elif name.startswith(".tarvik-"):
            seen += 1
            # Once as it appears, or with SPIN over and over for as long as it is there (through
            # the C library, which tries far more often than os.open with its exceptions).
            path = name.encode()
            while True:
                got = libc.open(path, os.O_RDONLY)
                if got >= 0:
                    libc.close(got)
                    opened += 1
                    break
                if not SPIN or ctypes.get_errno() == errno.ENOENT:
                    break
print(json.dumps([seen, opened]), flush=True)
"""


class Watcher:
    """A child of `ids` in `folder` that tries to open every temporary file created there (once, or
    with `spin` for as long as it exists) until `stop`, which gives (seen, opened)."""

    def __init__(self, folder, ids, spin=False):
        self.folder = folder
        args, env = python_child(WATCHER, CHILD_IMPORTS + "import ctypes, errno, select, struct\n" + f"SPIN = {spin}\n"
                                 + f"os.chdir({str(folder)!r})\n" + leave_root(ids))
        self.child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "ready\n", self.child.stderr.read()

    def stop(self):
        (self.folder / "stop").touch()
        seen, opened = json.loads(self.child.communicate(timeout=60)[0])
        os.remove(self.folder / "stop")
        return seen, opened

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.child.kill()

# The saver, the old file (owner, group, mode), its ACL, the folder's default ACL, and the watcher.
WATCHED = {
    "the old group denied, kept by root": (None, (OWNER, SECRET, 0o604), None, None, (BYSTANDER, BYSTANDERS, [SECRET])),
    "the old group denied, not kept": ((SAVER, SAVERS, []), (SAVER, SECRET, 0o604), None, None,
                                       (BYSTANDER, BYSTANDERS, [SECRET])),
    "a user an ACL entry denies": (None, (OWNER, SECRET, 0o644), ACL_DENYING_THE_BYSTANDER, None,
                                   (BYSTANDER, BYSTANDERS, [])),
    "a user the folder's default ACL names": (None, (OWNER, SECRET, 0o640), None, DEFAULT_ACL_NAMING_THE_BYSTANDER,
                                              (BYSTANDER, BYSTANDERS, [])),
}


@needs_root
@pytest.mark.parametrize("case", WATCHED)
def test_no_temporary_file_opens_for_whom_the_old_file_denied(tmp_path, case):
    saver, old, entries, default, watcher_ids = WATCHED[case]
    folder = make_folder(tmp_path / "shared", saver[0] if saver else 0)
    make_file(folder / "out", *old)
    if entries:
        set_acl(folder / "out", *entries)
    if default:
        set_acl(folder, *default, default=True)
    assert readable(folder, ["out"], watcher_ids) == [False]
    with Watcher(folder, watcher_ids) as watcher:
        r = run_python("""
            g = t.make_grid_graph(40, 40)
            for _ in range(3000):
                g.save("out")
        """, timeout=300, preamble=CHILD_IMPORTS + f"os.umask(0)\nos.chdir({str(folder)!r})\n" + leave_root(saver))
        assert r.returncode == 0, r.stderr[-2000:]
        seen, opened = watcher.stop()
    assert seen > 0 and opened == 0, (seen, opened)
    assert readable(folder, ["out"], watcher_ids) == [False]


# The old file (owner, group, mode) and its ACL, what its owner changes on it while root saves
# (narrower bits first, then another group or no ACL), and a watcher whom both the old file and the
# changed one deny: a member of the new group, or of the group the ACL denies, whom removing the ACL
# would give the old mask. It tries to open each temporary file for as long as it exists.
CHANGED_WHILE_WATCHED = {
    "chmod 600, then chgrp": ((OWNER, SECRET, 0o640), None, f"os.chmod('out', 0o600); os.chown('out', -1, {BYSTANDERS})",
                              (BYSTANDER, BYSTANDERS, [])),
    "chmod 600, then setfacl -b": (
        (OWNER, SECRET, 0o640), ("u::rw-", f"u:{SAVER}:r--", "g::---", "m::r--", "o::---"),
        "os.chmod('out', 0o600); os.removexattr('out', 'system.posix_acl_access')", (BYSTANDER, BYSTANDERS, [SECRET])),
}


@needs_root
@pytest.mark.parametrize("case", CHANGED_WHILE_WATCHED)
def test_temporary_files_stay_closed_while_a_change_made_during_the_save_is_taken(tmp_path, case):
    old, entries, change, watcher_ids = CHANGED_WHILE_WATCHED[case]
    folder = make_folder(tmp_path / "shared", 0)
    make_file(folder / "out", *old)
    restore_acl = f"os.setxattr('out', 'system.posix_acl_access', {acl(*entries)!r})" if entries else "pass"
    with Watcher(folder, watcher_ids, spin=True) as watcher:
        r = run_python(f"""
            def change():
                {change}
                time.sleep(0.002)  # the watcher is trying by the time the save takes the change
            for _ in range(150):
                os.chown("out", {old[0]}, {old[1]})
                os.chmod("out", {old[2]:#o})
                {restore_acl}
                th.write_file("out", b"new contents", -1, change)
        """, timeout=300, preamble=CHILD_IMPORTS + "import _tarvik_testing as th, time\n" + f"os.chdir({str(folder)!r})\n")
        assert r.returncode == 0, r.stderr[-2000:]
        seen, opened = watcher.stop()
    # The kernel's permission check reads the bits and the group (or the ACL) one after the other,
    # without a lock: an open() that begins before the bits are cut and reads the group after it
    # changed can combine the two, as it can on the old file while its owner makes the change. That
    # happened about once in 2,400 saves on a loaded machine, with no state the writer passes
    # through granting it; a writer that widened on the way let 104-149 of these 150 in.
    assert seen == 150 and opened <= 2, (seen, opened)
    assert owner_group_mode(folder / "out")[2] == 0o600 and readable(folder, ["out"], watcher_ids) == [False]


# --- a power cut ----------------------------------------------------------------------------------

# Runs in a child of its own mount namespace, on an ext4 image loop-mounted with a journal commit
# every second and without ext4's rename heuristic (as XFS behaves by default). A power cut is the
# file system shut down with nothing more sent to the disk (EXT4_IOC_SHUTDOWN, NOLOGFLUSH); the
# remount that follows replays the journal, and shows what the disk held.
POWER_CUT = """
import fcntl, struct, subprocess, threading, time
EXT4_IOC_SHUTDOWN, NOLOGFLUSH = 0x8004587D, 2


def mount():
    subprocess.run(["mount", "-o", "loop,commit=1,noauto_da_alloc", IMAGE, MNT], check=True)


def power_cut():
    fd = os.open(MNT, os.O_RDONLY)
    fcntl.ioctl(fd, EXT4_IOC_SHUTDOWN, struct.pack("I", NOLOGFLUSH))
    os.close(fd)


def back_on():
    subprocess.run(["umount", MNT], check=True)
    mount()


def read(path):
    try:
        return open(path, "rb").read()
    except FileNotFoundError:
        return None


def save(graph, path):
    try:
        graph.save(path)
        return True
    except RuntimeError as e:
        assert str(e).startswith("Failed to write file: "), e
        return False
"""


@pytest.fixture
def ext4_image(tmp_path):
    """An empty ext4 image and a folder to mount it on, where root may loop-mount it in a mount
    namespace of its own."""
    if os.geteuid() != 0:
        pytest.skip("loop mounts need root")
    image, mnt = tmp_path / "disk.ext4", tmp_path / "mnt"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    for command in (["mkfs.ext4", "-q", "-F", str(image)],
                    ["unshare", "-m", "--propagation", "private", "mount", "-o", "loop", str(image), str(mnt)]):
        try:
            r = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError as e:
            pytest.skip(f"{command[0]} is missing: {e}")
        if r.returncode != 0:
            pytest.skip(f"{command[0]} is not possible here: {r.stderr.strip()}")
    return image, mnt


def run_power_cut(image, mnt, code, reference):
    """Runs `code` after POWER_CUT in a child with a mount namespace of its own: IMAGE, MNT, OLD and
    NEW (the bytes of two graph files of one size) and the graphs `old` and `new` are set."""
    args, env = python_child(code, CHILD_IMPORTS + textwrap.dedent(f"""
        IMAGE, MNT = {str(image)!r}, {str(mnt)!r}
        old, new = t.make_random_graph(20000, 200000, seed=1), t.make_random_graph(20000, 200000, seed=2)
        old.save({str(reference)!r} + ".old")
        new.save({str(reference)!r} + ".new")
        OLD, NEW = open({str(reference)!r} + ".old", "rb").read(), open({str(reference)!r} + ".new", "rb").read()
        assert len(OLD) == len(NEW) and OLD != NEW
    """) + POWER_CUT)
    return subprocess.run(["unshare", "-m", "--propagation", "private", *args], env=env, capture_output=True,
                          text=True, timeout=120)


# Where the save lands on the image: the folder's attribute, whether an old file is there, and the
# path given to the save (a descriptor link to the file, opened for writing beforehand, where it
# names one; a loop device whose backing file it is, where it names one).
CUT_AFTER_RETURN = {
    "a file replaced": ("", True, "d/out"),
    "a new file": ("", False, "d/out"),
    "an append-only folder, a new file": ("+a", False, "d/out"),
    "an append-only folder, a file replaced": ("+a", True, "d/out"),
    "the file behind a descriptor link": ("", True, "/proc/self/fd/{fd}"),
    "a block device": ("", True, "{loop}"),
}


@pytest.mark.parametrize("case", CUT_AFTER_RETURN)
def test_a_save_that_returned_survives_a_power_cut(tmp_path, ext4_image, case):
    attribute, existing, given = CUT_AFTER_RETURN[case]
    r = run_power_cut(*ext4_image, f"""
        mount()
        os.chdir(MNT)
        os.mkdir("d")
        if {existing!r}:
            old.save("d/out")
        fd = os.open("d/out", os.O_WRONLY | os.O_CREAT) if "{{fd}}" in {given!r} else None
        loop = None
        if "{{loop}}" in {given!r}:
            with open("d/out", "ab") as f:
                f.write(bytes(-len(OLD) % 512))  # a loop device holds whole sectors only
            loop = subprocess.run(["losetup", "--find", "--show", "d/out"], check=True, capture_output=True,
                                  text=True).stdout.strip()
        if {attribute!r}:
            subprocess.run(["chattr", {attribute!r}, "d"], check=True)
        os.sync()
        try:
            new.save({given!r}.format(fd=fd, loop=loop))
            power_cut()
        finally:
            if loop:
                subprocess.run(["losetup", "-d", loop], check=True)
        os.chdir("/")
        if fd is not None:
            os.close(fd)
        back_on()
        got = read(MNT + "/d/out")
        got = got[:len(NEW)] if loop and got else got
        print(json.dumps(["old" if got == OLD else "new" if got == NEW else repr(got)[:60]]))
        subprocess.run(["chattr", "-a", MNT + "/d"], check=True)
    """, tmp_path / "reference")
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout) == ["new"]


def test_a_save_cut_while_it_runs_leaves_the_old_file_or_the_new(tmp_path, ext4_image):
    r = run_power_cut(*ext4_image, """
        mount()
        target = MNT + "/out"
        old.save(target)
        os.sync()
        started = time.perf_counter()
        new.save(target)
        took = time.perf_counter() - started
        outcomes = []
        # From the first bytes to just after the return: the bytes, the syncs and the rename.
        for fraction in (0.05, 0.3, 0.6, 0.8, 0.9, 0.95, 1.0, 1.2):
            old.save(target)
            os.sync()
            cut = threading.Timer(took * fraction, power_cut)
            cut.start()
            returned = save(new, target)
            cut.join()
            back_on()
            got = read(target)
            outcomes.append([fraction, returned, "old" if got == OLD else "new" if got == NEW else repr(got)[:60]])
        print(json.dumps(outcomes))
    """, tmp_path / "reference")
    assert r.returncode == 0, r.stderr[-2000:]
    for fraction, returned, got in json.loads(r.stdout):
        assert (got == "new") if returned else (got in ("old", "new")), (fraction, returned, got)


# --- names planted in an append-only shared folder ------------------------------------------------

# Another user races root's saves of new names n0, n1, ... in a sticky folder that anyone may write
# in and that has the append-only attribute, so that the saves create their files in place. The two
# go in step through a shared page: for each name, root says go, waits a little (from nothing to
# tens of microseconds, so that some plants fall between a save's lookup and its creation) and
# saves, while the other plants the name at once: a link to a file of root's, or a file of its own.
IN_STEP = """
step = mmap.mmap(os.open(STEP, os.O_RDWR), 16)
def wait_for(offset, value):
    while struct.unpack_from("q", step, offset)[0] != value:
        pass
"""
PLANTS_IN_STEP = """
print("ready", flush=True)
for i in range(ATTEMPTS):
    wait_for(0, i + 1)
    try:
        if i % 2:
            with open(f"n{i}", "x") as f:
                f.write("the planter's")
        else:
            os.symlink("../own/precious", f"n{i}")
    except FileExistsError:
        pass
    struct.pack_into("q", step, 8, i + 1)
"""
SAVES_IN_STEP = """
g = t.make_grid_graph(3, 3)
outcomes = []
for i in range(ATTEMPTS):
    struct.pack_into("q", step, 0, i + 1)
    until = time.perf_counter() + (i * 7 % 61) * 0.5e-6
    while time.perf_counter() < until:
        pass
    try:
        g.save(f"n{i}")
        outcomes.append("saved")
    except RuntimeError as e:
        outcomes.append(str(e))
    wait_for(8, i + 1)
print(json.dumps(outcomes))
"""


@needs_root
def test_save_in_an_append_only_shared_folder_writes_through_no_planted_name(tmp_path, chattr):
    tmp_path.chmod(0o755)
    own, shared = make_folder(tmp_path / "own", 0, 0o700), make_folder(tmp_path / "shared", 0, 0o1777)
    make_file(own / "precious", 0, 0, 0o600)
    make_file(tmp_path / "step", 0, 0, 0o666, bytes(16))
    chattr(shared, "+a")
    preamble = CHILD_IMPORTS + "import mmap, struct, time\n" + f"ATTEMPTS, STEP = 2000, '../step'\nos.chdir({str(shared)!r})\n"
    args, env = python_child(IN_STEP + PLANTS_IN_STEP, preamble + leave_root((OWNER, SECRET, [])))
    planter = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert planter.stdout.readline() == "ready\n", planter.stderr.read()
        r = run_python(IN_STEP + SAVES_IN_STEP, timeout=300, preamble=preamble + "os.umask(0o022)\n")
        assert r.returncode == 0, r.stderr[-2000:]
        planter.communicate(timeout=60)
    finally:
        planter.kill()
    reference = tmp_path / "reference"
    t.make_grid_graph(3, 3).save(str(reference))
    through_link = into_planted = refused = 0
    for i, outcome in enumerate(json.loads(r.stdout)):
        entry = shared / f"n{i}"
        if outcome != "saved":
            assert outcome == f"Cannot open file for writing: n{i}"
            refused += 1
        elif entry.is_symlink():
            through_link += 1
        elif entry.stat().st_uid == OWNER:
            into_planted += 1
        else:
            assert owner_group_mode(entry) == (0, 0, 0o644) and entry.read_bytes() == reference.read_bytes()
    assert (through_link, into_planted) == (0, 0), (through_link, into_planted, refused)
    assert (own / "precious").read_bytes() == b"old contents"
    assert not temporaries(shared)


# --- leases, nosymfollow mounts, root without CAP_FOWNER --------------------------------------------

# Another process holds a read lease on the file a save replaces, as a file server holds one for
# its client, and lets go when the kernel signals that someone opens it for writing.
LEASE_HOLDER = """
import fcntl, signal, sys
F_SETLEASE, F_SETSIG = 1024, 10
fd = os.open("out", os.O_RDONLY)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])  # kept pending until waited for
fcntl.fcntl(fd, F_SETSIG, signal.SIGUSR1)
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
except OSError as e:
    print(f"no lease here: {e}", flush=True)
    sys.exit()
print("held", flush=True)
signal.sigwait([signal.SIGUSR1])
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
print("let go", flush=True)
"""


@contextlib.contextmanager
def lease_held(folder, code=LEASE_HOLDER, preamble=""):
    """Another process running `code` (LEASE_HOLDER, say) in `folder` once it holds a lease on the
    file out there; skips where no lease can be had."""
    args, env = python_child(code, f"import os\n{preamble}os.chdir({str(folder)!r})\n")
    holder = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        said = holder.stdout.readline()
        if said.startswith("no lease here"):
            pytest.skip(said.strip())
        assert said == "held\n", holder.stderr.read()
        yield holder
    finally:
        holder.kill()


@pytest.mark.parametrize("folder_attribute", [None, "+a"], ids=["replaced", "written in place"])
def test_save_waits_for_a_lease_on_the_file_as_open_does(tmp_path, chattr, folder_attribute):
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "out").write_bytes(b"old contents")
    if folder_attribute:
        chattr(folder, folder_attribute)
    save, load = writer("Graph.save")
    save(str(tmp_path / "reference"))
    with lease_held(folder) as holder:
        save(str(folder / "out"))
        assert holder.communicate(timeout=60)[0] == "let go\n"
    assert (folder / "out").read_bytes() == (tmp_path / "reference").read_bytes()
    assert not temporaries(folder)
    load(str(folder / "out"))


def nosymfollow_mount(mountpoint, setup):
    """The command prefix that mounts a tmpfs with nosymfollow on `mountpoint`, in a mount namespace
    of the child's own, and runs the shell commands `setup` in it before the child."""
    script = 'mount -t tmpfs -o nosymfollow,mode=777 tmpfs "$1"; cd "$1"; eval "$2"; shift 2; exec "$@"'
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-ec", script, "sh", str(mountpoint), setup)
    probe = subprocess.run([*prefix, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no nosymfollow mounts in a mount namespace here: " + probe.stderr.strip())
    return prefix


# What lies at the saved name in a folder anyone may write in, on a mount with nosymfollow, and
# whether root's save goes through. open() follows no link there (ELOOP), whoever made it.
NOSYMFOLLOW = {
    "another user's link to a file of root's": (f"ln -s {{precious}} out; chown -h {OWNER} out", False),
    "root's own link": ("ln -s {precious} out", False),
    "a dangling link": ("ln -s {elsewhere}/new out", False),
    "no link": ("", True),
}


@needs_root
@pytest.mark.parametrize("case", NOSYMFOLLOW)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_follows_no_link_on_a_nosymfollow_mount(tmp_path, kind, case):
    setup, goes_through = NOSYMFOLLOW[case]
    elsewhere, mountpoint = make_folder(tmp_path / "elsewhere", 0, 0o700), tmp_path / "mnt"
    mountpoint.mkdir()
    make_file(elsewhere / "precious", 0, 0, 0o600)
    prefix = nosymfollow_mount(mountpoint, setup.format(precious=elsewhere / "precious", elsewhere=elsewhere))
    oracle = OPENS_FOR_WRITING.replace('"out", os.O_WRONLY', '"out", os.O_WRONLY | os.O_CREAT')
    opens, outcome = save_as(kind, mountpoint, None, limits=oracle, prefix=prefix).split("\n")
    assert opens == ("opens" if goes_through else "refused")
    assert outcome == ("saved" if goes_through else WRITERS[kind][1].format("out"))
    assert os.listdir(elsewhere) == ["precious"] and (elsewhere / "precious").read_bytes() == b"old contents"


# Root with CAP_FOWNER dropped from its effective set (a service's bounding set, a container started
# with capabilities dropped) may still give a file away, but then no longer set its bits or ACL.
DROP_CAP_FOWNER = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
class Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]
header, data = Header(0x20080522, 0), (Data * 2)()
assert libc.capget(ctypes.byref(header), data) == 0, ctypes.get_errno()
data[0].effective &= ~(1 << 3)  # CAP_FOWNER
assert libc.capset(ctypes.byref(header), data) == 0, ctypes.get_errno()
"""

# The ACL of another user's 0640 file, where it has one.
WITHOUT_CAP_FOWNER = {
    "no ACL": None,
    "an ACL": ("u::rw-", f"u:{BYSTANDER}:r--", "g::r--", "m::r--", "o::---"),
}


@needs_root
@pytest.mark.parametrize("case", WITHOUT_CAP_FOWNER)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_root_without_cap_fowner_saves_as_open_would_and_widens_no_reader(tmp_path, kind, case):
    entries = WITHOUT_CAP_FOWNER[case]
    folder = make_folder(tmp_path / "shared", 0)
    make_file(folder / "out", OWNER, SECRET, 0o640)
    if entries:
        set_acl(folder / "out", *entries)
    readers = {"the old owner": (OWNER, BYSTANDERS, []), "the old group": (SAVER, SAVERS, [SECRET]),
               "the named user": (BYSTANDER, BYSTANDERS, []), "anyone else": (SAVER, SAVERS, [])}
    before = {who: readable(folder, ["out"], ids)[0] for who, ids in readers.items()}

    def check_readers(name):
        for who, ids in readers.items():
            assert readable(folder, [name], ids)[0] <= before[who], (name, who)

    assert save_as(kind, folder, None, limits=DROP_CAP_FOWNER + textwrap.dedent(KILLED_AT_FIRST_WRITE)) == -signal.SIGXFSZ
    (temp,) = temporaries(folder)
    check_readers(temp.name)
    os.remove(temp.path)
    opens, outcome = save_as(kind, folder, None, limits=DROP_CAP_FOWNER + OPENS_FOR_WRITING).split("\n")
    assert (opens, outcome) == ("opens", "saved")
    assert os.listdir(folder) == ["out"]
    check_readers("out")
    writer(kind)[1](str(folder / "out"))


# --- links and names planted meanwhile, link budgets, the overflow id ------------------------------

# What another user keeps swapping (renameat2 RENAME_EXCHANGE) with a character device 0:0 under
# the name root saves to, in a folder anyone may write in: such a device (a whiteout) needs no
# privilege to make. Found as the device, the name must not be written through a link or into a
# file planted in its place since.
SWAPPED_WITH_A_DEVICE = {
    "a link to a file of root's": "os.symlink('../own/precious', 'spare')",
    "a file of the planter's": "open('spare', 'x').write('the planter\\'s')",
}
SWAPPER = """
libc = ctypes.CDLL(None, use_errno=True)
try:
    os.mknod("out", stat.S_IFCHR | 0o666, os.makedev(0, 0))
except OSError as e:
    print(f"no whiteout here: {e}", flush=True)
    raise SystemExit
PLANT
print("ready", flush=True)
while not os.path.exists("stop"):
    for _ in range(1000):
        libc.renameat2(-100, b"spare", -100, b"out", 2)  # AT_FDCWD, RENAME_EXCHANGE
"""


@needs_root
@pytest.mark.parametrize("case", SWAPPED_WITH_A_DEVICE)
def test_save_to_a_device_writes_through_nothing_swapped_in_for_it(tmp_path, case):
    tmp_path.chmod(0o755)
    own, shared = make_folder(tmp_path / "own", 0, 0o700), make_folder(tmp_path / "shared", 0, 0o1777)
    make_file(own / "precious", 0, 0, 0o600)
    args, env = python_child(SWAPPER.replace("PLANT", SWAPPED_WITH_A_DEVICE[case]),
                             CHILD_IMPORTS + "import ctypes, stat\n" + f"os.chdir({str(shared)!r})\n"
                             + leave_root((OWNER, SECRET, [])))
    swapper = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = swapper.stdout.readline()
        if said.startswith("no whiteout here"):
            pytest.skip(said.strip())
        assert said == "ready\n", swapper.stderr.read()
        r = run_python("""
            g = t.make_grid_graph(3, 3)
            outcomes = set()
            for _ in range(3000):
                try:
                    g.save("out")
                    outcomes.add("saved")
                except RuntimeError as e:
                    outcomes.add(str(e))
            print(json.dumps(sorted(outcomes)))
        """, timeout=300, preamble=CHILD_IMPORTS + f"os.chdir({str(shared)!r})\n")
        (shared / "stop").touch()
        swapper.communicate(timeout=60)
    finally:
        swapper.kill()
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout) == ["Cannot open file for writing: out"]
    assert (own / "precious").read_bytes() == b"old contents"
    planted = [p for p in (shared / "out", shared / "spare") if p.is_file() and not p.is_symlink()]
    assert all(p.read_bytes() == b"the planter's" for p in planted)
    assert not temporaries(shared)


def link_chain(folder, hops, through_folder_link):
    """Links l0 -> l1 -> ... -> target in `folder`, `hops` of them, each read through the folder
    link D -> . where asked. The target is an existing file."""
    os.symlink(".", folder / "D")
    for i in range(hops):
        nxt = "target" if i == hops - 1 else f"l{i + 1}"
        os.symlink(("D/" if through_folder_link else "") + nxt, folder / f"l{i}")
    (folder / "target").write_bytes(b"old contents")


# The path saved (in a folder of its own), whether each link of its chain is read through the
# folder link D, and the chain's length for each total of links the kernel would pass, at its limit
# of 40 and beyond it: the folders' links and the last name's count together, in one lookup.
LINK_BUDGETS = {
    "each link read through a folder link": ("l0", True, {40: 20, 42: 21}),
    "folder links in the path itself, then a chain": ("D/" * 30 + "l0", False, {40: 10, 41: 11}),
}


@pytest.mark.parametrize("case", LINK_BUDGETS)
def test_save_passes_no_more_links_than_one_lookup_of_open(tmp_path, case):
    given, through_folder_link, hops = LINK_BUDGETS[case]
    save, _ = writer("Graph.save")
    save(str(tmp_path / "reference"))
    for total, chain in hops.items():
        folder = tmp_path / str(total)
        folder.mkdir()
        link_chain(folder, chain, through_folder_link)
        path = str(folder / given)
        try:
            os.close(os.open(path, os.O_WRONLY))
            opens = True
        except OSError as e:
            assert e.errno == errno.ELOOP
            opens = False
        assert opens == (total <= 40)
        if opens:
            save(path)
            assert (folder / "target").read_bytes() == (tmp_path / "reference").read_bytes()
        else:
            with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
                save(path)
            assert (folder / "target").read_bytes() == b"old contents"
        assert not temporaries(folder)


# Runs a command in a user namespace whose root is the host's root and which maps the host's
# overflow id too (as rootless containers' maps usually cover 65534): argv[1] is the map, the rest
# the command. Its exit status, or the signal that ended it, is passed on.
MAPPED_NAMESPACE = """
import ctypes, os, signal, sys
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(ready_r)
    os.close(go_w)
    if ctypes.CDLL(None, use_errno=True).unshare(0x10000000) != 0:  # CLONE_NEWUSER
        os._exit(125)
    os.write(ready_w, b"x")
    if os.read(go_r, 1) != b"x":
        os._exit(125)
    os.execv(sys.argv[2], sys.argv[2:])
os.close(ready_w)
os.close(go_r)
if os.read(ready_r, 1) == b"x":
    for kind in ("uid_map", "gid_map"):
        with open(f"/proc/{pid}/{kind}", "w") as f:
            f.write(sys.argv[1])
    os.write(go_w, b"x")
status = os.waitpid(pid, 0)[1]
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def user_namespace_mapping_the_overflow_id():
    overflow = int(open("/proc/sys/kernel/overflowuid").read())
    prefix = (sys.executable, "-c", MAPPED_NAMESPACE, f"0 0 1\n{overflow} {overflow} 1\n")
    probe = subprocess.run([*prefix, "/bin/sh", "-c", "cat /proc/self/uid_map"], capture_output=True, text=True)
    if probe.returncode != 0 or len(probe.stdout.splitlines()) != 2:
        pytest.skip("no user namespaces with a map of our own here: " + probe.stderr.strip())
    return prefix


# In such a namespace, the folder's owner and mode and what lies at the saved name, both of other
# users the namespace does not map: shown as the overflow id, like a file the mapped overflow user
# owns, they are nobody's in particular. Each is refused before anything is written.
OVERFLOW_MAPPED = {
    "one unmapped user's link in another's shared folder": ((BYSTANDER, 0o1777), "link"),
    "one unmapped user's file in another's shared folder": ((BYSTANDER, 0o1777), "file"),
    "an unmapped user's file in another's sticky folder": ((BYSTANDER, 0o1770), "file"),
}


@needs_root
@pytest.mark.parametrize("case", OVERFLOW_MAPPED)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_where_the_namespace_maps_the_overflow_id_takes_it_for_nobody(tmp_path, kind, case):
    (folder_owner, folder_mode), entry = OVERFLOW_MAPPED[case]
    prefix = user_namespace_mapping_the_overflow_id()
    tmp_path.chmod(0o755)
    own, shared = make_folder(tmp_path / "own", 0, 0o700), make_folder(tmp_path / "shared", folder_owner, folder_mode)
    make_file(own / "precious", 0, 0, 0o600)
    if entry == "link":
        (shared / "out").symlink_to("../own/precious")
        os.lchown(shared / "out", OWNER, 0)
    else:
        make_file(shared / "out", OWNER, 0, 0o666)
    before = sorted(os.listdir(shared))
    outcome = save_as(kind, shared, None, limits=KILLED_AT_FIRST_WRITE, prefix=prefix)
    assert outcome == WRITERS[kind][1].format("out")
    assert sorted(os.listdir(shared)) == before
    assert (own / "precious").read_bytes() == b"old contents"
    if entry == "file":
        assert (shared / "out").read_bytes() == b"old contents"


# Root in such a namespace replaces a file whose owner or group it does not map (shown as the
# overflow id) but whose other id lets it write. Giving the new file the overflow id would hand it
# to the namespace's own overflow user or group, another than the old one: the id stays root's, and
# the bits are narrowed as for any owner or group that cannot be kept. The old file's owner, group
# and mode, and the saved file's.
OVERFLOW_NOT_HANDED_ON = {
    "an unmapped owner": ((OWNER, 0, 0o660), (0, 0, 0o660)),
    "an unmapped group": ((0, SECRET, 0o640), (0, 0, 0o600)),
}


@needs_root
@pytest.mark.parametrize("case", OVERFLOW_NOT_HANDED_ON)
@pytest.mark.parametrize("kind", ["Graph.save", "save_region_assignment"])
def test_save_where_the_namespace_maps_the_overflow_id_gives_the_file_to_no_overflow_id(tmp_path, kind, case):
    old, saved = OVERFLOW_NOT_HANDED_ON[case]
    prefix = user_namespace_mapping_the_overflow_id()
    overflow_user, overflow_group = (int(open(f"/proc/sys/kernel/overflow{w}id").read()) for w in "ug")
    folder = make_folder(tmp_path / "folder", 0)
    make_file(folder / "out", *old)
    assert save_as(kind, folder, None, prefix=prefix) == "saved"
    assert os.listdir(folder) == ["out"] and owner_group_mode(folder / "out") == saved
    assert readable(folder, ["out"], (overflow_user, overflow_group, [])) == [False]
    writer(kind)[1](str(folder / "out"))


# --- waits as open() waits ----------------------------------------------------------------------

def proc_mount(setup):
    """The command prefix that changes /proc as `setup` says in a mount namespace of the child's
    own; nothing where `setup` is empty."""
    if not setup:
        return ()
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-ec", setup + '; exec "$@"', "sh")
    probe = subprocess.run([*prefix, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("no child runs with /proc changed so here (or under the sanitizers, which need it): "
                    + probe.stderr.strip()[-300:])
    return prefix


# How /proc stands for the saver, who saves (None for root), and the path it is given, while
# another process holds a lease on the file: open() waits for the holder to let go, then writes.
# The descriptor on 99 is the file opened for reading, which leaves the lease alone.
LEASED = {
    "/proc covered by a folder the saver may not search": ("mount -t tmpfs -o mode=000 tmpfs /proc",
                                                           (SAVER, SAVERS, []), "out"),
    "/proc mounted nosymfollow": ("mount -o remount,bind,nosymfollow /proc", None, "out"),
    "no /proc": ("mount -t tmpfs tmpfs /proc", None, "out"),
    "a descriptor link to the file": ("", None, "/proc/self/fd/99"),
}


@needs_root
@pytest.mark.parametrize("case", LEASED)
def test_save_waits_for_a_lease_as_open_does_whatever_proc_is(tmp_path, case):
    setup, saver, given = LEASED[case]
    folder = make_folder(tmp_path / "folder", SAVER)
    make_file(folder / "out", SAVER, SAVERS, 0o644)
    prefix = proc_mount(setup)
    save, load = writer("Graph.save")
    save(str(tmp_path / "reference"))
    with lease_held(folder) as holder:
        outcome = save_as("Graph.save", folder, saver, name=given, prefix=prefix,
                          limits='os.dup2(os.open("out", os.O_RDONLY), 99)\n')
        assert holder.communicate(timeout=60)[0] == "let go\n"
    assert outcome == "saved"
    assert (folder / "out").read_bytes() == (tmp_path / "reference").read_bytes()
    assert sorted(os.listdir(folder)) == ["out"]
    load(str(folder / "out"))


# The saving process holds the lease itself, and its SIGIO handler lets it go: the save goes on as
# soon as the handler has run, as open() does, through /proc or without it.
OWN_LEASE = """
import fcntl
F_SETLEASE = 1024
said = []
fd = os.open("out", os.O_RDONLY)
def let_go(signum, frame):
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
    said.append("let go")
signal.signal(signal.SIGIO, let_go)
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
except OSError as e:
    print(json.dumps([f"no lease here: {e}"]))
    raise SystemExit
try:
    t.make_grid_graph(3, 3).save("out")
    said.append("saved")
except RuntimeError as e:
    said.append(str(e))
print(json.dumps(said))
"""


@needs_root
@pytest.mark.parametrize("setup", ["", "mount -t tmpfs tmpfs /proc"], ids=["through /proc", "no /proc"])
def test_save_lets_a_signal_handler_release_the_processs_own_lease(tmp_path, setup):
    prefix = proc_mount(setup)
    make_file(tmp_path / "out", 0, 0, 0o644)
    args, env = python_child(OWN_LEASE, CHILD_IMPORTS + f"os.chdir({str(tmp_path)!r})\n")
    r = subprocess.run([*prefix, *args], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    said = json.loads(r.stdout)
    if said[0].startswith("no lease here"):
        pytest.skip(said[0])
    # The handler ran while the save waited, not after it returned.
    assert said == ["let go", "saved"]
    t.Graph.load(str(tmp_path / "out"))


# Ctrl-C while a save waits: for a lease another process keeps (it sends the SIGINT as soon as the
# save starts to break the lease), or for a pipe's reader that stopped reading (a thread sends it
# once the pipe is full). The save ends with KeyboardInterrupt, as os.write would, the old file kept.
LEASE_KEEPER = LEASE_HOLDER.replace('fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)\nprint("let go", flush=True)',
                                    'os.kill(SAVER_PID, signal.SIGINT)\nprint("interrupted the saver", flush=True)\n'
                                    'sys.stdin.read()')
FULL_PIPE_WATCHER = """
import fcntl, termios, threading
r, w = os.pipe()
os.dup2(w, 98)
def interrupt_once_full():
    while struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, b"\\0" * 4))[0] < 65536:
        time.sleep(0.001)
    if ELSEWHERE:
        os.kill(os.getpid(), signal.SIGINT)
    else:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
threading.Thread(target=interrupt_once_full, daemon=True).start()
"""
# Where the SIGINT is taken by another thread of the saver (the saving one blocks it, as any thread
# busy when it comes may miss it), the wait is interrupted by nothing: the handler runs all the
# same while the save waits, as the interpreter's flag says it is due.
ELSEWHERE = """
import threading
threading.Thread(target=threading.Event().wait, daemon=True).start()
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
"""
# The path saved, and whether another thread takes the signal.
INTERRUPTED = {
    "waiting for a lease another process keeps": ("out", False),
    "writing into a pipe nobody reads": ("/proc/self/fd/98", False),
    "waiting for a lease, the signal taken by another thread": ("out", True),
    "writing into a pipe nobody reads, the signal taken by another thread": ("/proc/self/fd/98", True),
}


@pytest.mark.parametrize("case", INTERRUPTED)
def test_ctrl_c_ends_a_waiting_save_and_keeps_the_old_file(tmp_path, case):
    given, elsewhere = INTERRUPTED[case]
    (tmp_path / "out").write_bytes(b"old contents")
    leased = given == "out"
    args, env = python_child(f"""
        if {elsewhere!r}:
            exec({ELSEWHERE!r})
        if {leased!r}:
            print("ready", flush=True)
            sys.stdin.readline()
        try:
            g.save({given!r})
            print("saved", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    """, CHILD_IMPORTS + "import struct, sys, time\ng = t.make_random_graph(3000, 30000)\n"
        + f"os.chdir({str(tmp_path)!r})\nELSEWHERE = {elsewhere!r}\n" + ("" if leased else FULL_PIPE_WATCHER))
    saver = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        with contextlib.ExitStack() as stack:
            if leased:
                assert saver.stdout.readline() == "ready\n", saver.stderr.read()
                keeper = stack.enter_context(lease_held(tmp_path, LEASE_KEEPER, f"SAVER_PID = {saver.pid}\n"))
            out, err = saver.communicate("go\n", timeout=60)
            assert saver.returncode == 0, err[-2000:]
            assert out == "KeyboardInterrupt\n"
            if leased:
                assert keeper.communicate("", timeout=60)[0] == "interrupted the saver\n"
    finally:
        saver.kill()
    assert (tmp_path / "out").read_bytes() == b"old contents"
    assert not temporaries(tmp_path)


# A daemon thread's save still waiting for a pipe's reader that never reads, while the main thread
# ends after a while: the interpreter, which ends such a thread (pthread_exit) once it asks for the
# lock, exits with status 0 every time; the save waits on until the process exits, as a thread
# blocked in os.write does.
def test_a_save_waiting_in_a_daemon_thread_lets_the_interpreter_exit():
    for ending in (0.1, 0.15, 0.2, 0.25, 0.3):
        r = run_python(f"""
            r, w = os.pipe()
            saver = threading.Thread(target=g.save, args=(f"/proc/self/fd/{{w}}",), daemon=True)
            saver.start()
            time.sleep({ending})
            assert saver.is_alive()
            print("ending", flush=True)
        """, preamble=CHILD_IMPORTS + "import threading, time\ng = t.make_random_graph(3000, 30000)\n")
        assert (r.returncode, r.stdout) == (0, "ending\n"), (ending, r.returncode, r.stderr[-2000:])


# A daemon thread waiting for a lease holder that never lets go (a save of the file, or a load of
# it, whose reader waits as a save does), while the main thread ends: the interpreter exits with
# status 0 without waiting out the lease, and the file is left as it was.
LEASE_WAITS = {
    "a save": "t.make_grid_graph(3, 4).save",
    "a load": "lambda p: t.load_osm_graph(p, {'primary': 50.0})",
}


@pytest.mark.parametrize("case", LEASE_WAITS)
def test_a_lease_wait_in_a_daemon_thread_lets_the_interpreter_exit(tmp_path, case):
    path = osm_file(tmp_path)
    before = (tmp_path / "m.osm").read_bytes()
    holder = hold_lease(path, 3600)
    try:
        r = run_python(f"""
            waiter = threading.Thread(target={LEASE_WAITS[case]}, args=({path!r},), daemon=True)
            waiter.start()
            time.sleep(0.3)
            print("ending", waiter.is_alive(), flush=True)
        """, preamble=CHILD_IMPORTS + "import threading, time\n")
    finally:
        holder.kill()
        holder.wait()
    assert (r.returncode, r.stdout) == (0, "ending True\n"), r.stderr[-2000:]
    assert (tmp_path / "m.osm").read_bytes() == before  # once the holder is gone: no lease to wait for


# Daemon threads still inside calls of the library while the main thread ends: in a call that
# released the interpreter lock and returns (or raises) meanwhile (one with reader threads of its
# own among them), in a save or a load waiting for a lease holder that never lets go (the load's
# binding keeps the lock otherwise) or for a pipe's reader. The interpreter exits with status 0
# every time: such a thread waits without the lock until the process exits, as a thread in
# os.write does, also where a C exit handler (reading stdin until a sleeper closes it) keeps exit()
# running half a second after finalization. The thread that finalizes the interpreter is no such
# thread: a finalizer that saves as the exit clears the main module's names (into a pipe whose
# reader comes half a second late, too) takes the lock back and ends as any other call does.
DAEMON_PREAMBLE = CHILD_IMPORTS + """
import ctypes, subprocess, threading, time
g = t.make_random_graph(3000, 30000)
def daemon(call, *args, loop=False):
    def run():
        while True:
            try:
                call(*args)
            except Exception:
                pass
            if not loop:
                return
    threading.Thread(target=run, daemon=True).start()
def exit_kept_running(seconds):
    r, w = os.pipe()
    subprocess.Popen(["sleep", str(seconds)], stdout=w)
    os.close(w)
    os.dup2(r, 0)
    libc = ctypes.CDLL(None)
    libc.on_exit(ctypes.cast(libc.getchar, ctypes.c_void_p), None)
class SavedAtExit:
    def __init__(self, path):
        self.graph, self.path = g, path
    def __del__(self):
        self.graph.save(self.path)
"""
DAEMON_WORKLOADS = {
    "a dijkstra loop": "daemon(t.dijkstra, g, 0, loop=True)",
    "a dijkstra loop that raises": "daemon(t.dijkstra, g, 10**6, loop=True)",
    "a save loop": "daemon(g.save, 'out', loop=True)",
    "an OpenStreetMap load loop": "daemon(t.load_osm_graph, 'm.osm', {'primary': 50.0}, loop=True)",
    "a save waiting for a lease holder": "daemon(g.save, 'leased')",
    "a load waiting for a lease holder": "daemon(t.Graph.load, 'leased')",
    "a save waiting for a lease holder, exit() kept running": "daemon(g.save, 'leased')\nexit_kept_running(0.5)",
    "a save waiting for a pipe's reader, exit() kept running": ("r, w = os.pipe()\n"
                                                                 "daemon(g.save, f'/proc/self/fd/{w}')\n"
                                                                 "exit_kept_running(0.5)"),
    "a save in a finalizer the exit runs": "kept = SavedAtExit('final')",
    "a save into a late pipe's reader in a finalizer the exit runs": (
        "r, w = os.pipe()\n"
        "subprocess.Popen(['sh', '-c', 'sleep 0.5; cat > /dev/null'], stdin=r)\n"
        "kept = SavedAtExit(f'/proc/self/fd/{w}')"),
}


@pytest.mark.parametrize("case", DAEMON_WORKLOADS)
def test_the_interpreter_exits_cleanly_with_daemon_threads_inside_calls(tmp_path, case):
    t.make_grid_graph(3, 4).save(str(tmp_path / "leased"))
    osm_file(tmp_path)
    holder = hold_lease(tmp_path / "leased", 3600)
    args, env = python_child(DAEMON_WORKLOADS[case] + "\ntime.sleep(0.2)\nprint('ending', flush=True)\n",
                             DAEMON_PREAMBLE + f"os.chdir({str(tmp_path)!r})\n")
    runs = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True) for _ in range(10)]
    try:
        ended = [run.communicate(timeout=30) + (run.returncode,) for run in runs]
    finally:
        for run in runs:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        holder.kill()
        holder.wait()
    assert [(out, err, code) for out, err, code in ended] == [("ending\n", "", 0)] * 10, ended


# The same unwinding, through the writer alone: a thread ended (pthread_exit) where its save into a
# pipe nobody reads waits and asks the signal check. The writer lets the unwind go on, and the
# process with it.
def test_a_thread_ended_while_its_save_waits_unwinds_through_the_writer():
    r = run_python("""
        r, w = os.pipe()
        print(th.save_in_a_thread_ended_while_it_waits(f"/proc/self/fd/{w}", 1 << 20))
    """, preamble=CHILD_IMPORTS + "import _tarvik_testing as th\n")
    assert (r.returncode, r.stdout) == (0, "False\n"), r.stderr[-2000:]
