# Sourced by the project scripts: finds Python 3.10, prepares .venv and the system packages.
# Idempotent: every step is skipped when its result is already there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
BUILD="${TARVIK_BUILD_DIR:-$ROOT/build}"
# Several checkouts side by side share one compiler cache when paths are hashed relative to here.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}"

# Each set-up stage says what it does as it begins, and how long it took when it ends.
now_us() { local t="${EPOCHREALTIME//[.,]/}"; echo "${t#0}"; }
SETUP_T0=$(now_us)
seconds_since() {
    local us=$(( $(now_us) - $1 ))
    if (( us < 60000000 )); then
        printf '%d.%d s' $(( us / 1000000 )) $(( us / 100000 % 10 ))
    else
        printf '%d min %02d s' $(( us / 60000000 )) $(( us / 1000000 % 60 ))
    fi
}
stage() { STAGE="$1"; STAGE_T0=$(now_us); echo "setup: $STAGE${2:+ ($2)} ..."; }
stage_done() { echo "setup: $STAGE: $1 ($(seconds_since "$STAGE_T0"))"; }

APT_PACKAGES="build-essential cmake libeigen3-dev libspectra-dev nlohmann-json3-dev libosmium2-dev \
libprotozero-dev zlib1g-dev libbz2-dev libexpat1-dev"

ensure_apt() {
    stage "system packages" "compiler, CMake, library headers"
    local missing=() sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    for p in $APT_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "setup: installing with apt-get: ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    # ccache is optional (it only speeds up rebuilds): tried where no password is asked for.
    if ! command -v ccache >/dev/null 2>&1; then
        [ -z "$sudo" ] || sudo="sudo -n"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq ccache >/dev/null 2>&1 || true
    fi
    if ((${#missing[@]})); then stage_done "installed ${#missing[@]}"; else stage_done "all present"; fi
}

find_python310() {
    local cand
    # The pyenv shim answers for python3.10 only when a 3.10 version is selected, so ask it explicitly.
    for cand in "$(command -v python3.10 2>/dev/null || true)"; do
        if [ -n "$cand" ] && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
            echo "$cand"; return 0
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        local v
        v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
        if [ -n "$v" ]; then
            cand="$(pyenv root)/versions/$v/bin/python3.10"
            [ -x "$cand" ] && { echo "$cand"; return 0; }
        fi
    fi
    for cand in /usr/bin/python3.10 /usr/local/bin/python3.10; do
        [ -x "$cand" ] && { echo "$cand"; return 0; }
    done
    return 1
}

ensure_venv() {
    stage "Python environment" "Python 3.10 and the packages of requirements-dev.txt in .venv"
    local did="present"
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
        local py
        if ! py=$(find_python310); then
            echo "setup: no Python 3.10 interpreter found (tried python3.10 on PATH and pyenv versions)." >&2
            echo "setup: install Python 3.10 (for example 'pyenv install 3.10') and run this again." >&2
            exit 1
        fi
        echo "setup: creating .venv with $py"
        rm -rf "$VENV"
        "$py" -m venv "$VENV"
        did="created"
    fi
    local stamp="$VENV/.requirements.stamp"
    if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/requirements-dev.txt" "$stamp"; then
        echo "setup: installing the Python packages of requirements-dev.txt with pip"
        "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
        # The local package mirrors announce missing folders on every call; keep real errors only.
        "$VENV/bin/python" -m pip install -q -r "$ROOT/requirements-dev.txt" 2> >(grep -v "WARNING: Location" >&2)
        cp "$ROOT/requirements-dev.txt" "$stamp"
        did="$did, packages installed"
    fi
    stage_done "$did"
}

# At most two builds at a time per machine: several checkouts compiling pybind11 units at once
# exhaust memory long before they use the cores.
build_slot() {
    local lock="${TARVIK_BUILD_LOCK:-/tmp/tarvik-build}" rc said=""
    while :; do
        for slot in "$lock.lock" "$lock.2.lock"; do
            flock -n -E 75 "$slot" "$@" && return 0
            rc=$?
            [ "$rc" = 75 ] || return "$rc"
        done
        [ -n "$said" ] || echo "setup: waiting for a build slot (two other builds are running)"
        said=1
        sleep 2
    done
}

# Configure once, then build incrementally. Puts the build folder on the venv's path so that
# `import _tarvik` (and the test-only `_tarvik_testing`) resolve to the fresh build.
build_native() {
    local build="${1:-$BUILD}" extra="${2:-}"
    local jobs; jobs=$(nproc 2>/dev/null || echo 2)
    stage "native build" "CMake into ${build#"$ROOT"/}/, $jobs jobs"
    if [ ! -f "$build/CMakeCache.txt" ]; then
        echo "setup: configuring ${build#"$ROOT"/}/ (first build)"
        local launcher=""
        command -v ccache >/dev/null 2>&1 && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
        cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
            -DPython_EXECUTABLE="$VENV/bin/python" \
            -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" \
            -DTARVIK_BUILD_TESTING_MODULE=ON $launcher $extra >/dev/null
    fi
    # The build tool's own progress lines as they come; the whole output goes to the log.
    local rc=0
    build_slot cmake --build "$build" -j "$jobs" 2>&1 | tee "$build/last-build.log" \
        | { grep --line-buffered -E '^(\[ *[0-9]+%\] (Building|Linking)|setup: )' || true; } || rc=$?
    if [ "$rc" != 0 ]; then
        grep -E 'error|Error' -A3 "$build/last-build.log" | head -80 >&2
        echo "build failed: full log in $build/last-build.log" >&2
        exit 1
    fi
    grep -E 'warning:' "$build/last-build.log" | sort -u | head -40 || true
    if grep -qE '^\[ *[0-9]+%\] (Building|Linking)' "$build/last-build.log"; then
        stage_done "built"
    else
        stage_done "up to date"
    fi
}

use_build_on_path() {
    local build="$1"
    local site; site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    echo "$build" > "$site/tarvik-build.pth"
}
