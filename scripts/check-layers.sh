#!/usr/bin/env bash
# Fails when a source file includes a header of a folder its layer may not use, printing
# "file:line: rule" for each. The table is scripts/layers.txt of the tree checked.
# Usage: scripts/check-layers.sh [tree]   (default: this checkout)
set -euo pipefail
top=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
table=$top/scripts/layers.txt
[ -f "$table" ] || { echo "check-layers: no $table" >&2; exit 2; }
cd "$top"
folders=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/:.*//' "$table")
dirs=()
for f in $folders; do [ -d "$f" ] && dirs+=("$f"); done
[ ${#dirs[@]} -gt 0 ] || exit 0
# Every quoted include of every source file, as "file:line:path".
{ grep -rHnE --include='*.cpp' --include='*.hpp' --include='*.h' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "${dirs[@]}" || true; } |
  awk -v table="$table" '
  BEGIN {
    while ((getline line < table) > 0) {
      sub(/#.*/, "", line)
      if (line !~ /:/) continue
      key = line; sub(/:.*/, "", key); gsub(/[[:space:]]/, "", key)
      rest = line; sub(/^[^:]*:/, "", rest)
      keys[key] = 1
      allowed[key] = rest
      n = split(rest, a, /[[:space:]]+/)
      for (i = 1; i <= n; i++) if (a[i] != "") ok[key, a[i]] = 1
    }
    bad = 0
  }
  # The longest table folder that prefixes path p (or "" when none does).
  function owner(p,   best, k) {
    best = ""
    for (k in keys) if (index(p, k "/") == 1 && length(k) > length(best)) best = k
    return best
  }
  seen[$0]++ { next }  # a nested folder is scanned with its parent too
  {
    file = $0; sub(/:.*/, "", file)
    rest = substr($0, length(file) + 2)
    lineno = rest; sub(/:.*/, "", lineno)
    inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    from = owner(file)
    to = owner(inc)
    if (from == "" || to == "" || to == from || ok[from, to] || ok[from, inc]) next
    rule = allowed[from]; gsub(/^[[:space:]]+|[[:space:]]+$/, "", rule)
    printf "%s:%s: %s may not include %s (\"%s\"); %s: %s\n", file, lineno, from, to, inc,
           from, (rule == "" ? "nothing outside itself" : rule)
    bad = 1
  }
  END { exit bad }'
