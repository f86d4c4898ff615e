#!/bin/sh
# Installs Zelvane for this user: puts zv-apps in <apps>/zv-apps/bin (linked from
# ~/.local/bin), then has it install the program from the archive given (by default the one
# this folder was unpacked from, beside it).
#   sh zelvane-<version>/install.sh [zelvane-<version>-linux-<arch>.tar.gz]
# <apps> is $ZV_APPS_HOME, else ~/.local/share/zv-apps.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
version=$(cat "$here/VERSION")
archive=${1:-$here/../zelvane-$version-linux-$(uname -m).tar.gz}
[ -f "$archive" ] || { echo "install.sh: no archive at $archive" >&2; exit 1; }
apps=${ZV_APPS_HOME:-$HOME/.local/share/zv-apps}
mkdir -p "$apps/zv-apps/bin" "$HOME/.local/bin"
cp "$here/bin/zv-apps" "$apps/zv-apps/bin/.zv-apps.new"
chmod 755 "$apps/zv-apps/bin/.zv-apps.new"
mv -f "$apps/zv-apps/bin/.zv-apps.new" "$apps/zv-apps/bin/zv-apps"
ln -sfn "$apps/zv-apps/bin/zv-apps" "$HOME/.local/bin/zv-apps"
"$apps/zv-apps/bin/zv-apps" install "$archive"
case ":$PATH:" in
  *":$HOME/.local/bin:"*) ;;
  *) echo "Add $HOME/.local/bin to your PATH to run zelvane and zv-apps by name." ;;
esac
