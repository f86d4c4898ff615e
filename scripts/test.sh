#!/usr/bin/env bash
# Builds and runs every test. Extra arguments go to ctest (for example: -L unit).
# The tests start the peers they need (emulators, Chromium, Xvfb) through CTest fixtures.
# ZV_ASAN_BROWSER=1 (CI sets it) also runs, under AddressSanitizer and UBSan from a second
# build folder that builds only those tests: the browser tests (the layer, sessions, hotspots,
# the computer-use loop, tab input, Claude's artifact and session), the loop's and run
# control's (threads read run-control values while the loop writes them; the follow-ups and
# the browser pause are coroutines over live pages) and the decision cards' (the AI copy
# upgrade's tasks).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZV_BUILD_DIR:-$top/build}
bash "$top/scripts/check-layers.sh"
# One build and ctest run in this folder at a time: scripts/sweep.sh takes the same lock.
mkdir -p "$build"
exec 9>"$build/.sweep.lock"
if ! flock -n 9; then
  echo "[test] another test run or sweep holds $build: wait for it to end" >&2
  exit 2
fi
# What the tests' peers need (Chromium, ffmpeg, Xvfb, the emulators); build.sh adds the rest.
bash "$top/scripts/install-deps.sh" test
ZV_BUILD_TESTS=ON bash "$top/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --resource-spec-file "$build/resources.json" "$@"
if [ "${ZV_ASAN_BROWSER:-0}" = 1 ]; then
  asan=${ZV_ASAN_BUILD_DIR:-$build-asan}
  cmake -S "$top" -B "$asan" -G Ninja ${ZV_CMAKE_ARGS:-} -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
  cmake --build "$asan" --parallel "$(nproc)" --target cdp_test cdp_unit_test \
    browser_session_test browser_hotspot_test browser_hotspot_page_test browser_cua_loop_test \
    browser_input_tabs_test browser_claude_artifact_test browser_claude_session_test core_foundation_test \
    control_surface_test control_state_test control_decisions_test control_followup_test \
    control_browser_pause_test control_signin_browser_test control_login_pause_test
  cd "$asan"
  # asio's recycling allocator frees with operator delete what another translation unit got
  # from aligned_alloc: the same heap underneath, so that one report is switched off.
  ASAN_OPTIONS=alloc_dealloc_mismatch=0 ctest --output-on-failure -j"$(nproc)" \
    -R "^(cdp_(unit_)?|browser_(session_|hotspot_(page_)?|cua_loop_|input_tabs_|claude_(artifact|session)_)|core_foundation_|control_(surface|state|decisions|followup|browser_pause|signin_browser|login_pause)_)test[.]"
fi
