"""Whether a call gives up the interpreter lock while it runs, decided without timing.

A helper thread takes a time stamp, pauses in time.sleep (which lets go of the lock), and again.
While a probe is open the switch interval is set far beyond any call, and the cyclic collector is
off (a finaliser could block on I/O and so let go of the lock), so the main thread never hands the
lock over on its own: the helper can take a stamp only while the main thread waits for it (the
handshake before every call) or while a native call runs without the lock. Hence

  * a stamp strictly between the two clock readings that frame a call proves that the call let go
    of the lock, whatever the machine's load; a call that keeps it can never show one;
  * a call that releases may still show none when the helper got no CPU during it, so such a call
    is repeated (a bounded number of times) until one run shows a stamp;
  * a call that must keep the lock shows no stamp on any run; to know that this is not so only
    because the call is too short to notice, the same probe must see a stamp during a plain sleep
    (which lets go of the lock) of a quarter of the shortest run.
"""
import gc
import sys
import threading
import time
from dataclasses import dataclass
from typing import Any

ATTEMPTS = 20
PAUSE = 0.0005  # between the helper's stamps, so that the main thread takes the lock back at once
SWITCH_INTERVAL = 1000.0  # seconds: no call comes near it, however loaded the machine
CHURN_ROUNDS = 20  # changes of shared state a helper makes between two stamps
HANDSHAKE_TIMEOUT = 120.0  # only against a hang: the helper is waited for, not timed


@dataclass
class Run:
    result: Any
    start: float
    end: float
    stamps: int  # the helper's stamps strictly inside (start, end)


class LockProbe:
    """Context manager running the stamping thread. `work`, when given, runs in the helper thread
    before each stamp (to change shared state while a call runs)."""

    def __init__(self, work=None):
        self._work = work
        self._stamps = []
        self._ticked = threading.Event()
        self._stop = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._tick, daemon=True)

    def _tick(self):
        try:
            while not self._stop.is_set():
                if self._work is not None:
                    self._work()
                self._stamps.append(time.perf_counter())
                self._ticked.set()
                time.sleep(PAUSE)
        except BaseException as e:  # handed to the main thread, which waits for the next stamp
            self._error = e
            self._ticked.set()

    def _wait_for_a_stamp(self):
        self._ticked.clear()
        if self._error is None:
            assert self._ticked.wait(HANDSHAKE_TIMEOUT), "the stamping thread never ran"
        if self._error is not None:
            raise self._error

    def __enter__(self):
        self._old_interval = sys.getswitchinterval()
        self._gc_was_enabled = gc.isenabled()
        gc.disable()
        sys.setswitchinterval(SWITCH_INTERVAL)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        sys.setswitchinterval(self._old_interval)
        if self._gc_was_enabled:
            gc.enable()

    def run(self, call):
        """One call, begun right after a fresh stamp (the helper is running)."""
        self._wait_for_a_stamp()
        seen = len(self._stamps)
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
        self._wait_for_a_stamp()  # every stamp of the call's time is in the list
        stamps = sum(start < s < end for s in self._stamps[seen:])
        return Run(result, start, end, stamps)

    def runs_until_released(self, call, min_runs=1, min_stamps=1):
        """Runs `call` until a run showed `min_stamps` stamps and `min_runs` were made, at most
        ATTEMPTS times; fails when no run showed them. Returns the runs."""
        runs = []
        while len(runs) < max(min_runs, ATTEMPTS):
            runs.append(self.run(call))
            if len(runs) >= min_runs and any(r.stamps >= min_stamps for r in runs):
                return runs
        raise AssertionError(f"the interpreter lock was never seen free during {len(runs)} calls "
                             f"(stamps inside each: {[r.stamps for r in runs]})")

    def runs_holding(self, call, runs=1):
        """Runs `call` `runs` times; fails when the helper stamped inside any of them, or when
        sleeping a quarter of the shortest run would not have shown a stamp either (the call is
        then too short for the check to mean anything)."""
        done = [self.run(call) for _ in range(runs)]
        assert [r.stamps for r in done] == [0] * runs, "the call let the interpreter lock go"
        quarter = min(r.end - r.start for r in done) / 4
        self.runs_until_released(lambda: time.sleep(quarter))
        return done


def assert_releases(call, **kw):
    with LockProbe() as probe:
        return probe.runs_until_released(call, **kw)


def assert_holds(call, **kw):
    with LockProbe() as probe:
        return probe.runs_holding(call, **kw)
