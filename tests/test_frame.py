"""Module entry, module attributes and binding conventions shared by every class."""
import decimal
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _tarvik as t


def test_module_docstring_and_flags():
    assert t.__doc__ == "Tarvik: Graph Routing and Vulnerability Analysis Library"
    assert t.HAS_ARROW is False
    assert t.HAS_OPENMP is True


def test_thread_cap_docstrings():
    assert "Maximum number of threads the parallel kernels may use." in t.max_threads.__doc__
    assert ("Cap the threads used by the parallel kernels (>=1). Useful for reproducible runs and to avoid "
            "oversubscription under a process pool.") in t.set_max_threads.__doc__


@pytest.fixture
def restore_threads():
    before = t.max_threads()
    yield
    t.set_max_threads(before)


@pytest.mark.parametrize("value, expected", [
    (0, 1), (-5, 1), (True, 1), (False, 1), (3, 3), (decimal.Decimal(2), 2),
])
def test_set_max_threads_clamps_to_one(restore_threads, value, expected):
    t.set_max_threads(value)
    assert t.max_threads() == expected


def test_set_max_threads_keyword(restore_threads):
    t.set_max_threads(n=3)
    assert t.max_threads() == 3


@pytest.mark.parametrize("bad", [2.0, "2", 2**31, -(2**31) - 1, None])
def test_set_max_threads_rejects_non_int_and_keeps_setting(restore_threads, bad):
    t.set_max_threads(2)
    with pytest.raises(TypeError):
        t.set_max_threads(bad)
    assert t.max_threads() == 2


def test_max_threads_takes_no_arguments():
    with pytest.raises(TypeError):
        t.max_threads(1)


def test_classes_have_no_instance_dict_and_belong_to_module(triangle):
    for obj in (triangle, t.Coord(), t.Polygon()):
        with pytest.raises(AttributeError):
            obj.not_a_field = 1
        assert type(obj).__module__ == "_tarvik"


def test_enum_values_not_exported_and_no_stray_names():
    # Only classes, functions and the three own attributes live in the module namespace.
    for name in dir(t):
        if name.startswith("__"):
            continue
        obj = getattr(t, name)
        assert isinstance(obj, type) or callable(obj) or name in ("HAS_ARROW", "HAS_OPENMP"), name


def test_importing_under_another_interpreter_is_refused(tmp_path):
    """The module built for 3.10 refuses a 3.11 interpreter with the version-mismatch text."""
    other = None
    for cand in [shutil.which("python3.11"), *sorted(Path(os.path.expanduser("~/.pyenv/versions")).glob("3.11*/bin/python3.11"))]:
        if cand and subprocess.run([str(cand), "-c", "pass"], capture_output=True).returncode == 0:
            other = str(cand)
            break
    if other is None:
        pytest.skip("no Python 3.11 interpreter on this machine")
    shutil.copy(t.__file__, tmp_path / "_tarvik.so")
    code = (
        "import sys\n"
        "try:\n"
        "    import _tarvik\n"
        "except ImportError as e:\n"
        "    print('IMPORTERROR:' + str(e)); print('VERSION:' + sys.version)\n"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    env.pop("PYTHONHOME", None)
    out = subprocess.run([other, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path)
    lines = dict(l.split(":", 1) for l in out.stdout.splitlines() if ":" in l and l.split(":", 1)[0] in ("IMPORTERROR", "VERSION"))
    assert "IMPORTERROR" in lines, out.stdout + out.stderr
    version = out.stdout.split("VERSION:", 1)[1].rstrip("\n")
    message = out.stdout.split("IMPORTERROR:", 1)[1].split("\nVERSION:", 1)[0]
    if "undefined symbol" in message:
        pytest.skip("the dynamic loader refused the file before the version check ran: " + message)
    assert message == ("Python version mismatch: module was compiled for Python 3.10, but the interpreter "
                       "version is incompatible: " + version + ".")


def test_module_is_python_310_only():
    assert sys.version_info[:2] == (3, 10)
