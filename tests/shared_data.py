"""Where the real data for tests and benchmarks lives, on any machine.

The folder named by the environment variable TARVIK_DATA, else `shared/data` beside the checkout
(<checkout>/../shared/data). A test that needs a file there skips with a reason that names the
variable and the missing file; a benchmark asks `data_path` and falls back to generated input.
"""
import os
import pathlib

VARIABLE = "TARVIK_DATA"
CHECKOUT = pathlib.Path(__file__).resolve().parents[1]


def data_dir():
    """The shared data folder: $TARVIK_DATA, else ../shared/data beside the checkout."""
    named = os.environ.get(VARIABLE)
    return pathlib.Path(named) if named else CHECKOUT.parent / "shared" / "data"


def data_path(*parts):
    """A path (str) inside the shared data folder; it may not exist."""
    return str(data_dir().joinpath(*parts))


def missing_reason(*paths):
    """The skip reason for the first of `paths` that does not exist, or None when all exist."""
    for p in paths:
        if not os.path.exists(p):
            return (f"real data absent: {p} (set {VARIABLE} to the shared data folder; "
                    f"without it, ../shared/data beside the checkout is used)")
    return None


def requires(*paths):
    """A pytest mark that skips the test unless every one of `paths` exists."""
    import pytest
    reason = missing_reason(*paths)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


def need(path):
    """`path` when it exists; otherwise the calling test skips with the missing file in its reason."""
    import pytest
    reason = missing_reason(path)
    if reason:
        pytest.skip(reason)
    return path
