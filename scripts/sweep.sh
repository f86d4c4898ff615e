#!/usr/bin/env bash
# Runs every test but the end-to-end label N times (default 3) in one ctest run, as many at once
# as there are cores, each row until its first failure; then names each row that failed, on
# which of its runs, with its output (the whole of it in build/sweep/<row>.log). With --e2e, the
# end-to-end label runs once after it, in the same build folder (never beside it: the peers and
# their locks hold only inside one ctest run). With --load K, K busy loops run while the rows
# repeat (not during the e2e label), so that a row is tried on a loaded machine too. N, --e2e and --load K come first, in
# any order; the other arguments go to ctest (for example -R serve_ or -E cli_resurrect_test).
#   bash scripts/sweep.sh [N] [--e2e] [--load K] [ctest arguments...]
# Builds nothing: run scripts/test.sh (or build the tests) first. Exit status 0 only when no
# row failed. It holds the build folder's lock, as scripts/test.sh does, so no two ctest runs
# meet in one build folder.
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZV_BUILD_DIR:-$top/build}
runs=3
e2e=0
load=0
while [ $# -gt 0 ]; do
  case $1 in
    --e2e) e2e=1; shift ;;
    --load)
      if ! [[ ${2:-} =~ ^[0-9]+$ ]]; then
        echo "[sweep] --load takes a number of busy loops" >&2
        exit 2
      fi
      load=$2; shift 2 ;;
    *)
      if [[ $1 =~ ^[0-9]+$ ]]; then
        runs=$1; shift
      else
        break
      fi ;;
  esac
done
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "[sweep] no tests are built in $build: run bash scripts/test.sh first" >&2
  exit 2
fi
cd "$build" || exit 2
# One ctest run in this folder at a time, this one included (scripts/test.sh takes it too).
exec 9>"$build/.sweep.lock"
if ! flock -n 9; then
  echo "[sweep] another sweep or test run holds $build" >&2
  exit 2
fi
loaders=()
stop_load() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${loaders[@]}"; do wait "$pid" 2>/dev/null; done
  loaders=()
}
trap stop_load EXIT
for (( i = 0; i < load; i++ )); do
  ( exec 9>&-; while :; do :; done ) &
  loaders+=("$!")
done
out=$build/sweep
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
ctest --repeat until-fail:"$runs" -j"$(nproc)" --resource-spec-file "$build/resources.json" -LE e2e --output-junit "$out/junit.xml" "$@" 2>&1 | tee "$out/log"
rc=${PIPESTATUS[0]}
# ctest's own summary names the rows that failed: "  12 - name (Failed)".
mapfile -t failed < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]\+ - \(.*\) ([^()]*)$/\1/p' "$out/log")
echo
stop_load
echo "[sweep] $runs runs of each row but the e2e label in $(( $(date +%s) - start )) s$( [ "$load" -gt 0 ] && echo " beside $load busy loops"): ${#failed[@]} row(s) failed"
for name in "${failed[@]}"; do
  # Each of its runs ends in a line "Test #k: <name> .... Passed|***Failed|...".
  ran=$(awk -v n="$name" 'index($0, ": " n " .") && /Test +#[0-9]+:/ {c++} END {print c + 0}' "$out/log")
  echo
  echo "=== $name: failed on run $ran of $runs ($(( ran - 1 )) passed before it)"
  whole=$out/$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_').log
  xmllint --xpath "string(//testcase[@name='$name']/system-out)" "$out/junit.xml" 2>/dev/null > "$whole"
  tail -n 200 "$whole"
  echo "[sweep] the whole output of $name: $whole"
done
if [ "$rc" -ne 0 ] && [ "${#failed[@]}" -eq 0 ]; then
  echo "[sweep] ctest ended with status $rc without naming a failed row (see $out/log)"
fi
if [ "$e2e" = 1 ]; then
  echo
  echo "[sweep] the e2e label, once"
  ctest -L e2e -j"$(nproc)" --resource-spec-file "$build/resources.json" --output-on-failure 2>&1 | tee "$out/e2e.log"
  e2e_rc=${PIPESTATUS[0]}
  [ "$rc" -ne 0 ] || rc=$e2e_rc
fi
exit "$rc"
