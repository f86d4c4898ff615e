# Shared helpers of the emulator scripts (sourced, not run). Every peer binds 127.0.0.1 only,
# runs in a session of its own and is stopped by killing its whole process group.

peer_die() {
  echo "[peer] $*" >&2
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
# Below the kernel's ephemeral range (32768 up): a port given to a listener on port 0 or to an
# outgoing connection can never be one a peer stopped and is starting again on.
peer_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# peer_spawn <dir> <kind> <argv...>: starts argv in a new session with its output in
# <dir>/<kind>.log; <dir>/<kind>.pgid receives the session's (and group's) id.
peer_spawn() {
  local dir=$1 kind=$2
  shift 2
  rm -f "$dir/$kind.pgid" "$dir/$kind.host"
  setsid bash -c 'echo $$ > "$0"; exec "$@"' "$dir/$kind.pgid" "$@" \
    >"$dir/$kind.log" 2>&1 </dev/null &
  local i
  for i in $(seq 1 100); do
    [ -s "$dir/$kind.pgid" ] && return 0
    sleep 0.02
  done
  peer_die "$kind: the process did not start"
}

peer_alive() {
  local dir=$1 kind=$2
  [ -s "$dir/$kind.pgid" ] && kill -0 -- "-$(cat "$dir/$kind.pgid")" 2>/dev/null
}

# peer_wait_http <dir> <kind> <port> <path> <seconds>: waits until an HTTP GET of path on the
# port gets any answer; fails early when the process has gone.
peer_wait_http() {
  local dir=$1 kind=$2 port=$3 path=$4 secs=$5
  local deadline=$((SECONDS + secs)) reply
  while ((SECONDS < deadline)); do
    peer_alive "$dir" "$kind" || return 1
    reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" &&
      printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&3 &&
      timeout 2 head -c 12 <&3) 2>/dev/null || true)
    case "$reply" in HTTP/*) return 0 ;; esac
    sleep 0.1
  done
  return 1
}

# peer_running <dir> <kind>: true when the peer this folder started still runs and answers on
# the address it published. `ctest --repeat` runs a fixture's start again while the tests that
# need it are running: a start that finds its peer running keeps it, so no test loses its peer
# (and its address) halfway.
peer_running() {
  local dir=$1 kind=$2 host
  [ -s "$dir/$kind.host" ] && peer_alive "$dir" "$kind" || return 1
  host=$(cat "$dir/$kind.host")
  peer_wait_http "$dir" "$kind" "${host##*:}" / 5
}

# peer_keep_running <dir> <kind>: ends the start script with success when the peer runs.
peer_keep_running() {
  local dir=$1 kind=$2
  if peer_running "$dir" "$kind"; then
    echo "[peer] $kind on $(cat "$dir/$kind.host") (already running)"
    exit 0
  fi
}

# peer_publish <dir> <kind> <host:port>: the file that tests read to find the peer.
peer_publish() {
  local dir=$1 kind=$2 host=$3
  printf '%s\n' "$host" >"$dir/$kind.host.tmp"
  mv "$dir/$kind.host.tmp" "$dir/$kind.host"
  echo "[peer] $kind on $host"
}

# peer_stop <dir> <kind> [grace]: ends the peer's process group (TERM, then KILL after
# `grace` seconds, default 10; 0 kills at once) and removes its files; nothing to do when it
# is not running.
peer_stop() {
  local dir=$1 kind=$2 grace=${3:-10} pgid i
  rm -f "$dir/$kind.host"
  [ -s "$dir/$kind.pgid" ] || return 0
  pgid=$(cat "$dir/$kind.pgid")
  if ((grace > 0)) && kill -TERM -- "-$pgid" 2>/dev/null; then
    for i in $(seq 1 $((grace * 20))); do
      kill -0 -- "-$pgid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  kill -KILL -- "-$pgid" 2>/dev/null || true
  # Until the group is gone: a restart on the same port binds it only once the old process has
  # let go, and a loaded machine can take seconds to end a large one.
  for i in $(seq 1 1500); do
    kill -0 -- "-$pgid" 2>/dev/null || break
    sleep 0.02
  done
  rm -f "$dir/$kind.pgid"
}
