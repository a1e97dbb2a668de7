"""Runs Python code in a child process that sees the same modules as the tests, and reads back what
it printed last as JSON: memory figures (`resource.getrusage` peaks) are the child's own, not those
of a test process that has run other tests before."""
import json
import os
import subprocess
import sys

# Peak resident size so far, in bytes (Linux reports kilobytes); for the child's code to use.
PEAK = "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024"


def run_child(code, *args, timeout=300):
    """The JSON value the child printed on its last line of output; `args` are its sys.argv[1:]."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", "import resource\n" + code, *map(str, args)], capture_output=True,
                         text=True, env=env, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.splitlines()[-1])
