#!/usr/bin/env bash
# Starts or stops Google's Firestore emulator for the tests.
#   firestore.sh start <dir> [port]   start on a free port (or the given one), wait until it
#                                     answers, write <dir>/firestore.host = 127.0.0.1:PORT
#   firestore.sh stop <dir>           stop the emulator's whole process group
# The emulator runs in a session of its own; <dir>/firestore.pgid holds the group id and
# <dir>/firestore.log its output. It keeps nothing on disk, so stopping kills it at once. A start
# without a port while the emulator runs keeps it (ctest --repeat starts fixtures again).
set -euo pipefail

kind=firestore
jar=${ZV_FIRESTORE_EMULATOR_JAR:-/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop <dir> [port]" >&2
  exit 2
fi

case "$cmd" in
  start)
    [ -r "$jar" ] || peer_die "Firestore emulator not found at $jar (install the Cloud SDK's cloud-firestore-emulator component or set ZV_FIRESTORE_EMULATOR_JAR)"
    command -v java >/dev/null || peer_die "java is not installed; the Firestore emulator needs a Java runtime"
    mkdir -p "$dir"
    want_port=${3:-}
    # A start on a port of the caller's choosing is a restart; any other keeps a running peer.
    [ -n "$want_port" ] || peer_keep_running "$dir" "$kind"
    peer_stop "$dir" "$kind" 0
    for attempt in 1 2 3 4 5; do
      port=${want_port:-$(peer_free_port)}
      peer_spawn "$dir" "$kind" java -Duser.language=en -cp "$jar" \
        com.google.cloud.datastore.emulator.firestore.CloudFirestore start \
        --host=127.0.0.1 --port="$port" --project_id=demo-test
      if peer_wait_http "$dir" "$kind" "$port" / 60; then
        peer_publish "$dir" "$kind" "127.0.0.1:$port"
        exit 0
      fi
      peer_stop "$dir" "$kind" 0
      # A port taken by someone else between the choice and the bind: try another one.
      if [ -n "$want_port" ]; then break; fi
      echo "[peer] $kind did not come up on port $port (attempt $attempt), trying another" >&2
    done
    echo "[peer] $kind emulator did not start; last output:" >&2
    tail -n 30 "$dir/$kind.log" >&2 || true
    exit 1
    ;;
  stop)
    peer_stop "$dir" "$kind" 0
    ;;
  *)
    echo "usage: $0 start|stop <dir> [port]" >&2
    exit 2
    ;;
esac
