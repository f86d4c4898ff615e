#!/usr/bin/env bash
# What an idle paired worker costs beside the browser it drives: CPU seconds per minute and
# memory (PSS, whole process tree) of `zelvane --serve` on the emulators (its heartbeat, queue
# listener and loops running), and of headless Chromium on a worker profile with one tab,
# sampled alike over the same minutes.
#   bash bench/idle_worker.sh [build-dir] [minutes]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
minutes=${2:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
emu="$root/tests/peers/emulators"
tmp=$(mktemp -d)
worker=""
browser=""
cleanup() {
  [ -n "$worker" ] && kill -INT "$worker" 2>/dev/null && wait "$worker" 2>/dev/null || true
  [ -n "$browser" ] && kill "$browser" 2>/dev/null && wait "$browser" 2>/dev/null || true
  bash "$emu/auth.sh" stop "$tmp/emu" >/dev/null 2>&1 || true
  bash "$emu/firestore.sh" stop "$tmp/emu" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

bash "$emu/firestore.sh" start "$tmp/emu" >/dev/null
bash "$emu/auth.sh" start "$tmp/emu" >/dev/null
export FIRESTORE_EMULATOR_HOST=$(cat "$tmp/emu/firestore.host")
export FIREBASE_AUTH_EMULATOR_HOST=$(cat "$tmp/emu/auth.host")
export PROJECT_ID=demo-bench WEB_API_KEY=demo-key HOME="$tmp/home"

# A paired device: a device user's refresh token in the keystore's file, the device settings.
token=$(curl -fsS -X POST -H 'Content-Type: application/json' -d '{"returnSecureToken":true}' \
  "http://$FIREBASE_AUTH_EMULATOR_HOST/identitytoolkit.googleapis.com/v1/accounts:signUp?key=any" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["refreshToken"])')
mkdir -p "$HOME/.zelvane"
chmod 700 "$HOME/.zelvane"
install_id=$(cat /proc/sys/kernel/random/uuid)
printf '%s' "$install_id" > "$HOME/.zelvane/install_id"
printf '{"%s": "%s"}' "$install_id" "$token" > "$HOME/.zelvane/keystore.json"
printf '{"deviceId": "bench-device", "pairedUid": "bench-owner"}' > "$HOME/.zelvane/research_config.json"
# The device document the web app created at pairing (the heartbeat updates it).
curl -fsS -X POST -H 'Authorization: Bearer owner' -H 'Content-Type: application/json' \
  -d '{"fields": {"status": {"stringValue": "active"}, "workerCount": {"integerValue": "1"}}}' \
  "http://$FIRESTORE_EMULATOR_HOST/v1/projects/$PROJECT_ID/databases/(default)/documents/devices?documentId=bench-device" >/dev/null

# The program in a folder of its own, so that its `queues` is the benchmark's.
mkdir -p "$tmp/bin"
cp "$build/bin/zelvane" "$build"/bin/libzv_*.so "$tmp/bin/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$tmp/bin/zelvane" --serve --port "$port" > "$tmp/worker.log" 2>&1 &
worker=$!
for _ in $(seq 600); do
  curl -fsS -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
grep -q "Heartbeat started" "$tmp/worker.log" || { echo "the worker did not start its heartbeat:" >&2; cat "$tmp/worker.log" >&2; exit 1; }

chromium=${ZV_TEST_CHROMIUM:-}
[ -z "$chromium" ] && [ -x /usr/lib/chromium/chromium ] && chromium=/usr/lib/chromium/chromium
[ -z "$chromium" ] && chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || { echo "no Chromium found" >&2; exit 1; }
"$chromium" --headless=new --no-sandbox --no-first-run --no-default-browser-check --remote-debugging-port=0 \
  --user-data-dir="$tmp/profile" about:blank > "$tmp/browser.log" 2>&1 &
browser=$!

# The pids of a process and all of its descendants.
tree() {
  local all
  all=$(ps -e -o pid=,ppid=)
  local -a todo=("$1") out=()
  while [ ${#todo[@]} -gt 0 ]; do
    local p=${todo[0]}
    todo=("${todo[@]:1}")
    out+=("$p")
    for c in $(awk -v p="$p" '$2 == p {print $1}' <<<"$all"); do todo+=("$c"); done
  done
  echo "${out[@]}"
}
# CPU ticks (user + system) of the tree, and its PSS in kB.
ticks() {
  local sum=0
  for p in $(tree "$1"); do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$sum"
}
pss_kb() {
  local sum=0
  for p in $(tree "$1"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    sum=$((sum + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo "$sum"
}

kill -0 "$worker" && kill -0 "$browser" || { echo "not running" >&2; tail -n 5 "$tmp/worker.log" "$tmp/browser.log" >&2; exit 1; }
sleep 30  # both settle: the browser's first page, the worker's first heartbeats
hz=$(getconf CLK_TCK)
w0=$(ticks "$worker") b0=$(ticks "$browser")
wpss=0 bpss=0
for _ in $(seq "$minutes"); do
  sleep 60
  wpss=$((wpss + $(pss_kb "$worker")))
  bpss=$((bpss + $(pss_kb "$browser")))
done
w1=$(ticks "$worker") b1=$(ticks "$browser")
kill -0 "$worker" && kill -0 "$browser" || { echo "ended while sampled" >&2; tail -n 5 "$tmp/worker.log" "$tmp/browser.log" >&2; exit 1; }
row() {
  awk -v n="$1" -v t="$2" -v hz="$hz" -v m="$minutes" -v pss="$3" \
    'BEGIN {printf "| %s | %.2f | %.1f MB |\n", n, t / hz / m, pss / m / 1024}'
}
echo "| process (tree) | CPU s per minute | PSS (mean of $minutes samples) |"
echo "|---|---|---|"
row "zelvane --serve, idle, paired (worker 1)" $((w1 - w0)) "$wpss"
row "headless Chromium, worker profile, one tab" $((b1 - b0)) "$bpss"
