#!/usr/bin/env bash
# The layer check on a small sample tree: a backward include fails with its file:line and the
# rule, includes that point down pass; then the real tree passes.
set -euo pipefail
script=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/core" "$tree/cloud/firestore" "$tree/cli"
cat > "$tree/scripts/layers.txt" <<'TABLE'
# sample
core:
cloud/firestore: core
cloud: core cloud/firestore
cli: core cloud/firestore cloud
TABLE
printf '#include "core/a.hpp"\n#include <vector>\n' > "$tree/core/b.cpp"
printf '#include "core/a.hpp"\n#include "cloud/firestore/c.hpp"\n' > "$tree/cloud/d.cpp"
printf '#include "core/a.hpp"\n' > "$tree/cloud/firestore/c.hpp"
printf '#include "cloud/d.hpp"\n#include "cloud/firestore/c.hpp"\n' > "$tree/cli/e.cpp"
fail() { echo "FAIL: $*"; exit 1; }

bash "$script" "$tree" || fail "a tree whose includes point down was refused"

# Backward: core reaching up into cloud, and the platform layer into the folder above it.
printf '// x\n#include "cloud/d.hpp"\n' >> "$tree/core/b.cpp"
printf '#include "cloud/d.hpp"\n' >> "$tree/cloud/firestore/c.hpp"
set +e
out=$(bash "$script" "$tree")
rc=$?
set -e
[ $rc -eq 1 ] || fail "backward includes gave exit $rc"
echo "$out" | grep -qx 'core/b.cpp:4: core may not include cloud ("cloud/d.hpp"); core: nothing outside itself' ||
  fail "no core line in: $out"
echo "$out" | grep -qx 'cloud/firestore/c.hpp:2: cloud/firestore may not include cloud ("cloud/d.hpp"); cloud/firestore: core' ||
  fail "no cloud/firestore line in: $out"
[ "$(echo "$out" | wc -l)" -eq 2 ] || fail "expected two lines: $out"

# The real tree.
bash "$script" || fail "the tree itself breaks its layers"
echo "ok"
