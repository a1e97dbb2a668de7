#!/usr/bin/env bash
# Sets everything up (system packages, Python 3.10 venv, native build) and runs the demonstration.
source "$(dirname "$0")/scripts/env.sh"
ensure_apt
ensure_venv
build_native "$BUILD"
use_build_on_path "$BUILD"
exec "$VENV/bin/python" "$ROOT/scripts/demo.py"
