#!/usr/bin/env bash
# zv-install: test
# Installs the Firebase emulators the tests run (outside the clone, reused by later runs):
#   ~/.cache/zelvane/firebase-tools/15.38.1   firebase-tools for the Auth emulator
#   ~/.cache/zelvane/firebase-tools/13.35.1   firebase-tools for the Storage emulator (the last
#                                             line that still runs on Java 17)
#   ~/.cache/zelvane/firebase-emulators/      the Storage emulator's rules runtime: our own
#                                             allow-all stand-in (tests/peers/rules-runtime/),
#                                             compiled here, at the path the emulator starts
# Safe to run again: each piece is skipped when it is already in place.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
cache=${ZV_CACHE_DIR:-$HOME/.cache/zelvane}
tools=$cache/firebase-tools
emulators=$cache/firebase-emulators
runtime_src=$top/tests/peers/rules-runtime/AllowAllRulesRuntime.java
# The file name the Storage emulator of firebase-tools 13.35.1 looks for.
runtime_jar=$emulators/cloud-storage-rules-runtime-v1.1.3.jar

die() {
  echo "[firebase-tools] $*" >&2
  exit 1
}

install_tools() {
  local version=$1 dest=$tools/$1
  if [ -e "$dest/.complete" ] && [ -x "$dest/node_modules/.bin/firebase" ]; then
    return 0
  fi
  command -v npm >/dev/null || die "npm is not installed: it is needed once to install firebase-tools@$version into $dest"
  echo "[firebase-tools] installing firebase-tools@$version into $dest (a few minutes the first time)"
  rm -rf "$dest"
  mkdir -p "$dest" || die "cannot create $dest"
  if ! npm install --prefix "$dest" --no-audit --no-fund --no-save --loglevel=error \
      "firebase-tools@$version" >"$dest/npm-install.log" 2>&1; then
    tail -n 20 "$dest/npm-install.log" >&2 || true
    die "npm install of firebase-tools@$version failed (log: $dest/npm-install.log)"
  fi
  [ -x "$dest/node_modules/.bin/firebase" ] || die "firebase-tools@$version installed without its firebase command"
  touch "$dest/.complete"
}

build_rules_runtime() {
  [ -r "$runtime_src" ] || die "missing $runtime_src"
  local sum
  sum=$(sha256sum "$runtime_src" | cut -d' ' -f1)
  if [ -s "$runtime_jar" ] && [ "$(cat "$runtime_jar.src-sha256" 2>/dev/null)" = "$sum" ]; then
    return 0
  fi
  command -v javac >/dev/null || die "javac is not installed: it builds the Storage emulator's rules runtime stand-in"
  command -v jar >/dev/null || die "jar is not installed: it packages the Storage emulator's rules runtime stand-in"
  mkdir -p "$emulators" || die "cannot create $emulators"
  local work
  work=$(mktemp -d "$emulators/.build.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  javac --release 17 -d "$work/classes" "$runtime_src" || die "compiling $runtime_src failed"
  jar --create --file "$work/runtime.jar" --main-class AllowAllRulesRuntime -C "$work/classes" . ||
    die "packaging the rules runtime failed"
  mv "$work/runtime.jar" "$runtime_jar"
  echo "$sum" >"$runtime_jar.src-sha256"
  echo "[firebase-tools] rules runtime stand-in built at $runtime_jar"
}

install_tools 15.38.1
install_tools 13.35.1
build_rules_runtime
