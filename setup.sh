#!/usr/bin/env bash
# Sets everything up (system packages, Python 3.10 venv, native build) and runs the demonstration
# (on a generated road grid, or on the OpenStreetMap extract named as the first argument).
source "$(dirname "$0")/scripts/env.sh"
ensure_apt
ensure_venv
build_native "$BUILD"
use_build_on_path "$BUILD"
exec "$VENV/bin/python" "$ROOT/scripts/demo.py" "$@"
