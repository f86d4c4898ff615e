#!/usr/bin/env bash
# Installs what building and testing Zelvane needs, from Debian's packages; safe to run again.
# Packages: scripts/packages.txt. Extra steps (npm peers, generated sources): scripts/install.d/*.sh.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Tools this machine may already have from elsewhere (Node.js, a JDK): only when their
# commands are missing are Debian's packages installed.
command -v npm >/dev/null || missing+=(nodejs npm)
command -v javac >/dev/null || missing+=(openjdk-17-jdk-headless)
if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for step in "$here"/install.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
echo "[install-deps] ready"
