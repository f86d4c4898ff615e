#!/usr/bin/env bash
# Packs a built tree as the release archive that zv-apps installs:
#   zelvane-<version>-linux-<arch>.tar.gz, holding zelvane-<version>/ with VERSION, install.sh
#   and bin/ (the launcher, the core, the libraries it opens on first use, the plug-ins, the env
#   file template and zv-apps), every program and library without its debug information;
#   zelvane-<version>-linux-<arch>.debug.tar.gz beside it, holding that debug information as
#   bin/<file>.debug for the maintainers (each stripped file names its own by a debug link).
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
# The debug information goes to its own archive: users download the program alone.
mkdir -p "$stage/debug/$name/bin"
for f in "$stage/$name/bin"/*; do
  [ -f "$f" ] && [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  base=$(basename "$f")
  objcopy --only-keep-debug "$f" "$stage/debug/$name/bin/$base.debug"
  objcopy --strip-debug --strip-unneeded --remove-section=.gnu_debuglink \
    --add-gnu-debuglink="$stage/debug/$name/bin/$base.debug" "$f" "$f.stripped"
  chmod --reference="$f" "$f.stripped"
  mv -f "$f.stripped" "$f"
done
arch=$(uname -m)
archive=$out/$name-linux-$arch.tar.gz
debug=$out/$name-linux-$arch.debug.tar.gz
tar -C "$stage" --owner=0 --group=0 -cf - "$name" | gzip -6 > "$archive.tmp"
tar -C "$stage/debug" --owner=0 --group=0 -cf - "$name" | gzip -1 > "$debug.tmp"
mv -f "$debug.tmp" "$debug"
mv -f "$archive.tmp" "$archive"
echo "$archive"
sha256sum "$archive" | cut -d' ' -f1
