#!/usr/bin/env bash
# Sets everything up (system packages, Python 3.10 venv, native build) and runs the demonstration:
# the README's quick start, on a generated town or on the OpenStreetMap extract named as the first
# argument. Idempotent: a second run skips what is there and only runs the demonstration again.
source "$(dirname "$0")/scripts/env.sh"
ensure_apt
ensure_venv
build_native "$BUILD"
use_build_on_path "$BUILD"
stage "demonstration" "the README's quick start, by scripts/demo.py"
"$VENV/bin/python" "$ROOT/scripts/demo.py" "$@"
stage_done "done"
echo "setup: ready in $(seconds_since "$SETUP_T0"): .venv/bin/python imports _tarvik; ./run-tests.sh runs the tests"
