#!/usr/bin/env bash
# The layer check on a small sample tree: a backward include and a site folder including
# another site's fail with their file:line and the rule, includes that point down pass; then
# the real tree passes.
set -euo pipefail
script=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/core" "$tree/browser/chatgpt" "$tree/browser/claude" "$tree/cli"
cat > "$tree/scripts/layers.txt" <<'TABLE'
# sample
core:
browser: core
browser/chatgpt: core browser
browser/claude: core browser
cli: core browser browser/chatgpt browser/claude
TABLE
printf '#include "core/a.hpp"\n#include <vector>\n' > "$tree/core/b.cpp"
printf '#include "core/a.hpp"\n' > "$tree/browser/d.cpp"
printf '#include "core/a.hpp"\n#include "browser/d.hpp"\n' > "$tree/browser/chatgpt/c.hpp"
printf '#include "browser/d.hpp"\n' > "$tree/browser/claude/f.cpp"
printf '#include "browser/chatgpt/c.hpp"\n#include "browser/claude/f.hpp"\n' > "$tree/cli/e.cpp"
fail() { echo "FAIL: $*"; exit 1; }

bash "$script" "$tree" || fail "a tree whose includes point down was refused"

# Backward: core reaching up into browser, and the shared browser folder into a site folder
# above it; sideways: one site folder into another's.
printf '// x\n#include "browser/d.hpp"\n' >> "$tree/core/b.cpp"
printf '#include "browser/chatgpt/c.hpp"\n' >> "$tree/browser/d.cpp"
printf '#include "browser/chatgpt/c.hpp"\n' >> "$tree/browser/claude/f.cpp"
set +e
out=$(bash "$script" "$tree")
rc=$?
set -e
[ $rc -eq 1 ] || fail "backward includes gave exit $rc"
echo "$out" | grep -qx 'core/b.cpp:4: core may not include browser ("browser/d.hpp"); core: nothing outside itself' ||
  fail "no core line in: $out"
echo "$out" | grep -qx 'browser/d.cpp:2: browser may not include browser/chatgpt ("browser/chatgpt/c.hpp"); browser: core' ||
  fail "no browser line in: $out"
echo "$out" | grep -qx 'browser/claude/f.cpp:2: browser/claude may not include browser/chatgpt ("browser/chatgpt/c.hpp"); browser/claude: core browser' ||
  fail "no site line in: $out"
[ "$(echo "$out" | wc -l)" -eq 3 ] || fail "expected three lines: $out"

# The real tree.
bash "$script" || fail "the tree itself breaks its layers"
echo "ok"
