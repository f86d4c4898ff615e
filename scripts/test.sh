#!/usr/bin/env bash
# Builds and runs every test. Extra arguments go to ctest (for example: -L unit).
# The tests start the peers they need (emulators, Chromium, Xvfb) through CTest fixtures.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZV_BUILD_DIR:-$top/build}
bash "$top/scripts/check-layers.sh"
bash "$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
