#!/usr/bin/env bash
# Packs a built tree as the release archive that zv-apps installs:
#   zelvane-<version>-linux-<arch>.tar.gz, holding zelvane-<version>/ with VERSION, install.sh
#   and bin/ (the launcher, the core, the libraries it opens on first use, the plug-ins, the env
#   file template and zv-apps).
# Then prints the archive's path and its sha256 (the digest the package index lists).
#   bash scripts/package.sh [build folder] [output folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$build/dist}
version=$(sed -n 's/^project(zelvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name=zelvane-$version
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# One install at a time from a build folder (it writes its manifest there).
flock "$build/.package.lock" cmake --install "$build" --prefix "$stage/$name" --component zelvane >/dev/null
printf '%s\n' "$version" > "$stage/$name/VERSION"
archive=$out/$name-linux-$(uname -m).tar.gz
tar -C "$stage" --owner=0 --group=0 -cf - "$name" | gzip -1 > "$archive.tmp"
mv -f "$archive.tmp" "$archive"
echo "$archive"
sha256sum "$archive" | cut -d' ' -f1
