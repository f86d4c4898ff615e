#!/usr/bin/env bash
# Start-up cost: `zelvane --help` against a trivial C program, median of N runs each.
#   bash bench/startup.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-50}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'int main(void){return 0;}\n' > "$tmp/t.c"
cc -O2 -o "$tmp/trivial" "$tmp/t.c"
median_ms() {
  local -a times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}
help=$(median_ms "$build/bin/zelvane" --help)
trivial=$(median_ms "$tmp/trivial")
echo "zelvane --help: ${help} ms   trivial C program: ${trivial} ms   ratio: $(awk -v a="$help" -v b="$trivial" 'BEGIN {printf "%.1f", a/b}')"
