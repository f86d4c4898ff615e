#!/usr/bin/env bash
# Starts or stops the Firebase Storage emulator (firebase-tools 13.35.1, the last line that
# runs on Java 17) for the tests. Its rules runtime is our allow-all stand-in, so every request
# is permitted; the object store and the REST API are the emulator's own.
#   storage.sh start <dir>   start on free ports, wait until it answers, write
#                            <dir>/storage.host = 127.0.0.1:PORT
#   storage.sh stop <dir>    stop the emulator's whole process group
# Its working folder is <dir>/storage, its output <dir>/storage.log; objects live in memory.
# A start while it runs keeps it (ctest --repeat starts fixtures again).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
. "$here/lib.sh"
# shellcheck source=firebase-lib.sh
. "$here/firebase-lib.sh"

config='{"emulators":{"storage":{"host":"127.0.0.1","port":PORT},"hub":{"host":"127.0.0.1","port":HUB},"logging":{"host":"127.0.0.1","port":LOG},"ui":{"enabled":false},"singleProjectMode":true},"storage":{"rules":"storage.rules"}}'
runtime=$firebase_cache/firebase-emulators/cloud-storage-rules-runtime-v1.1.3.jar

case "${1:-}:${2:-}" in
  start:?*)
    peer_keep_running "$2" storage
    [ -s "$runtime" ] || peer_die "the Storage rules runtime stand-in is missing at $runtime: run scripts/install-deps.sh (or scripts/install.d/30-firebase-tools.sh)"
    command -v java >/dev/null || peer_die "java is not installed; the Storage emulator needs a Java runtime"
    work=$(firebase_workdir "$2" storage)
    # The emulator insists on a rules file; the stand-in runtime permits everything anyway.
    printf '%s\n' "rules_version = '2';" "service firebase.storage {" \
      "  match /b/{bucket}/o {" "    match /{allPaths=**} { allow read, write: if true; }" "  }" "}" \
      >"$work/storage.rules"
    firebase_start "$2" storage 13.35.1 storage "$config"
    ;;
  stop:?*) peer_stop "$2" storage 5 ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
