# Shared part of the scripts that run emulators from the npm package firebase-tools (sourced
# after lib.sh). The installs live outside the clone (scripts/install.d/30-firebase-tools.sh).

firebase_cache=${ZV_CACHE_DIR:-$HOME/.cache/zelvane}

# firebase_workdir <dir> <kind>: stops a previous instance and gives the emulator an empty
# working folder <dir>/<kind> (printed), for the files its firebase.json names.
firebase_workdir() {
  local dir=$1 kind=$2
  mkdir -p "$dir"
  peer_stop "$dir" "$kind" 5
  rm -rf "${dir:?}/$kind"
  mkdir -p "$dir/$kind/config" "$dir/$kind/tmp"
  printf '%s\n' "$dir/$kind"
}

# firebase_wait_ready <dir> <kind> <port> <seconds>: waits until the suite reports itself ready
# and the emulator's port answers (the port alone could be someone else's); fails early when the
# process has gone.
firebase_wait_ready() {
  local dir=$1 kind=$2 port=$3 secs=$4
  local deadline=$((SECONDS + secs))
  while ((SECONDS < deadline)); do
    peer_alive "$dir" "$kind" || return 1
    if grep -q "All emulators ready" "$dir/$kind.log" 2>/dev/null; then
      peer_wait_http "$dir" "$kind" "$port" / 10
      return
    fi
    sleep 0.1
  done
  return 1
}

# firebase_start <dir> <kind> <version> <emulator> <config-json-with-PORT-HUB-LOG> [port]
# Runs in the folder that firebase_workdir prepared. Writes <dir>/<kind>/firebase.json with free
# ports filled in (the emulator's own the given one, for a restart where it was), starts
# `firebase emulators:start --only <emulator>` in a session of its own, kept off the network,
# waits until the emulator's port answers and publishes 127.0.0.1:PORT. Tries other ports when
# one was taken in the meantime.
firebase_start() {
  local dir=$1 kind=$2 version=$3 emulator=$4 template=$5 want_port=${6:-}
  local bin=$firebase_cache/firebase-tools/$version/node_modules/.bin/firebase
  [ -x "$bin" ] || peer_die "firebase-tools@$version is not installed at $bin: run scripts/install-deps.sh (or scripts/install.d/30-firebase-tools.sh)"
  command -v node >/dev/null || peer_die "node is not installed; the $kind emulator needs Node.js"
  local work=$dir/$kind attempt port hub log
  for attempt in 1 2 3 4 5; do
    port=${want_port:-$(peer_free_port)}
    hub=$(peer_free_port)
    log=$(peer_free_port)
    if [ "$port" = "$hub" ] || [ "$port" = "$log" ] || [ "$hub" = "$log" ]; then continue; fi
    printf '%s\n' "$template" | sed -e "s/PORT/$port/" -e "s/HUB/$hub/" -e "s/LOG/$log/" >"$work/firebase.json"
    (
      cd "$work"
      # No stray fetch leaves the machine: any outbound request fails at once on loopback.
      # A temporary folder of its own keeps the hub's locator file and the stored blobs apart
      # from every other emulator on the machine.
      export TMPDIR=$work/tmp XDG_CONFIG_HOME=$work/config NO_UPDATE_NOTIFIER=1 CI=true \
        HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 \
        https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 \
        NO_PROXY=127.0.0.1,localhost,::1 no_proxy=127.0.0.1,localhost,::1 \
        FIREBASE_EMULATORS_PATH=$firebase_cache/firebase-emulators
      peer_spawn "$dir" "$kind" "$bin" emulators:start --only "$emulator" --project demo-test \
        --config "$work/firebase.json"
    )
    if firebase_wait_ready "$dir" "$kind" "$port" 90; then
      peer_publish "$dir" "$kind" "127.0.0.1:$port"
      return 0
    fi
    peer_stop "$dir" "$kind" 0
    if grep -qi "port taken\|already in use\|is not open\|EADDRINUSE" "$dir/$kind.log" 2>/dev/null; then
      echo "[peer] $kind: a port was taken (attempt $attempt), trying others" >&2
      continue
    fi
    break
  done
  echo "[peer] $kind emulator did not start; last output:" >&2
  tail -n 30 "$dir/$kind.log" >&2 || true
  return 1
}
