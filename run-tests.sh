#!/usr/bin/env bash
# Runs the whole test suite. Sets up what is missing first (idempotent, incremental).
#   ./run-tests.sh               normal build, all tests
#   ./run-tests.sh --sanitize    AddressSanitizer + UndefinedBehaviorSanitizer build, all tests
#   extra arguments go to pytest (e.g. ./run-tests.sh -k dijkstra)
source "$(dirname "$0")/scripts/env.sh"
ensure_apt
ensure_venv
if [ "${1:-}" = "--sanitize" ]; then
    shift
    BUILD="$ROOT/build-sanitize"
    build_native "$BUILD" "-DTARVIK_SANITIZE=ON"
    asan=$(g++ -print-file-name=libasan.so); ubsan=$(g++ -print-file-name=libubsan.so)
    export LD_PRELOAD="$asan:$ubsan"
    # Python itself leaks by design at exit; leak reports would drown real faults.
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
    export PYTHONMALLOC=malloc
else
    build_native "$BUILD"
    use_build_on_path "$BUILD"
fi
cd "$ROOT"
exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
