#!/usr/bin/env bash
# Starts or stops the Firebase Auth emulator (firebase-tools 15.38.1) for the tests.
#   auth.sh start <dir> [port]   start on free ports (its own the given one), wait until it
#                                answers, write <dir>/auth.host = 127.0.0.1:PORT
#   auth.sh stop <dir>    stop the emulator's whole process group
# Its working folder is <dir>/auth, its output <dir>/auth.log; it keeps nothing on disk, so a
# restart comes up without users. A start without a port while it runs keeps it (ctest --repeat
# starts fixtures again); one on a given port is a restart.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
# shellcheck source=firebase-lib.sh
. "$here/firebase-lib.sh"

config='{"emulators":{"auth":{"host":"127.0.0.1","port":PORT},"hub":{"host":"127.0.0.1","port":HUB},"logging":{"host":"127.0.0.1","port":LOG},"ui":{"enabled":false},"singleProjectMode":true}}'

case "${1:-}:${2:-}" in
  start:?*)
    [ -n "${3:-}" ] || peer_keep_running "$2" auth
    firebase_workdir "$2" auth >/dev/null
    firebase_start "$2" auth 15.38.1 auth "$config" "${3:-}"
    ;;
  stop:?*) peer_stop "$2" auth 5 ;;
  *)
    echo "usage: $0 start|stop <dir> [port]" >&2
    exit 2
    ;;
esac
