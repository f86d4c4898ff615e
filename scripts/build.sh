#!/usr/bin/env bash
# Installs what building needs, configures and builds into build/ (or $ZV_BUILD_DIR): the
# program, its libraries and the plug-ins. ZV_BUILD_TESTS=ON (scripts/test.sh sets it) builds
# the tests and benchmarks too.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh" build
tests=${ZV_BUILD_TESTS:-OFF}
cmake -S "$top" -B "$build" -G Ninja ${ZV_CMAKE_ARGS:-} -DZV_BUILD_TESTS="$tests" -DZV_BUILD_BENCH="$tests"
cmake --build "$build" --parallel "$(nproc)"
