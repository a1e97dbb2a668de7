"""Code run in a fresh interpreter that prints JSON on its last line, and what the tests read from
it: memory figures (`resource.getrusage` peaks) are the child's own, not those of a test process
that has run other tests before."""
import json
import os
import subprocess

from test_hardening import python_child

# Peak resident size so far, in bytes (Linux reports kilobytes); for the child's code to use.
PEAK = "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024"
# The address sanitizer reserves terabytes of address space and keeps freed blocks a while: under it
# neither a bound on the address space nor a peak says anything about the code.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_child(code, timeout=300):
    """The JSON value the child printed on its last line of output."""
    args, env = python_child(code, "import resource")
    out = subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.splitlines()[-1])
