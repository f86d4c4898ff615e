#!/usr/bin/env bash
# Installs what building Zelvane needs, and with "test" (or no argument) also what its tests'
# peers need, from Debian's packages and the npm registry; safe to run again.
#   scripts/install-deps.sh build   packages.txt, the tools the program runs (packages-runtime.txt),
#                                   npm, and the steps marked "zv-install: build"
#   scripts/install-deps.sh test    the above plus packages-test.txt, a JDK, and the steps
#                                   marked "zv-install: test" (emulators, rules runtime)
# One run at a time per machine: a lock in the cache folder, since the steps replace folders
# there that a second run would otherwise delete under the first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
what=${1:-test}
case "$what" in
build | test) ;;
*)
  echo "usage: $0 [build|test]" >&2
  exit 2
  ;;
esac

cache=${ZV_CACHE_DIR:-$HOME/.cache/zelvane}
mkdir -p "$cache"
exec 9>"$cache/install-deps.lock"
if ! flock -n 9; then
  echo "[install-deps] another install is running; waiting for it"
  flock 9
fi

lists=("$here/packages.txt" "$here/packages-runtime.txt")
[ "$what" = test ] && lists+=("$here/packages-test.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -Ev '^\s*(#|$)' | tr -d ' \t')
missing=()
optional=()  # names ending in "?": installed only where the distribution has them
for p in "${wanted[@]}"; do
  name=${p%\?}
  if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
    if [ "$name" != "$p" ]; then optional+=("$name"); else missing+=("$name"); fi
  fi
done
# Tools this machine may already have from elsewhere (Node.js, a JDK): only when their
# commands are missing are Debian's packages installed. npm fetches the Firestore .proto files.
command -v npm >/dev/null || missing+=(nodejs npm)
if [ "$what" = test ]; then
  command -v javac >/dev/null || missing+=(openjdk-17-jdk-headless)
fi
if ((${#missing[@]} + ${#optional[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  for name in "${optional[@]}"; do
    policy=$(apt-cache policy "$name" 2>/dev/null || true)
    if grep -Eq 'Candidate: [^(]' <<<"$policy"; then
      missing+=("$name")
    else
      echo "[install-deps] $name is not packaged here; skipped"
    fi
  done
fi
if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for step in "$here"/install.d/*.sh; do
  [ -e "$step" ] || continue
  kind=$(sed -n 's/^# zv-install: *//p' "$step" | head -n1)
  if [ "$kind" = build ] || [ "$what" = test ]; then
    bash "$step"
  fi
done
echo "[install-deps] ready ($what)"
