#!/usr/bin/env bash
# Installs what building needs, configures and builds into build/ (or $ZV_BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$build" -G Ninja ${ZV_CMAKE_ARGS:-}
cmake --build "$build" --parallel "$(nproc)"
