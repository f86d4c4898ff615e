#!/usr/bin/env bash
# zv-install: build
# Fetches the Firestore API's .proto files (from the pinned npm package @google-cloud/firestore)
# into ~/.cache/zelvane/firestore-protos/<version>/, where the build generates the gRPC client
# from them. Safe to run again: it does nothing when the files are already there.
set -euo pipefail

version=8.7.1
sha256=6ebef726beee0fd3d8351f4f9e51d358289a38eda72c019110c1720d4fcfdd4f
cache=${ZV_CACHE_DIR:-$HOME/.cache/zelvane}/firestore-protos
dest=$cache/$version
files=(
  google/firestore/v1/aggregation_result.proto
  google/firestore/v1/bloom_filter.proto
  google/firestore/v1/common.proto
  google/firestore/v1/document.proto
  google/firestore/v1/explain_stats.proto
  google/firestore/v1/firestore.proto
  google/firestore/v1/pipeline.proto
  google/firestore/v1/query.proto
  google/firestore/v1/query_profile.proto
  google/firestore/v1/write.proto
  google/api/annotations.proto
  google/api/client.proto
  google/api/field_behavior.proto
  google/api/http.proto
  google/api/launch_stage.proto
  google/api/resource.proto
  google/api/routing.proto
  google/rpc/status.proto
  google/type/latlng.proto
)

if [ -e "$dest/.complete" ]; then
  exit 0
fi

die() {
  echo "[firestore-protos] $*" >&2
  exit 1
}

command -v npm >/dev/null || die "npm is not installed: it is needed once to fetch @google-cloud/firestore@$version's .proto files into $dest"
command -v tar >/dev/null || die "tar is not installed"
mkdir -p "$cache" || die "cannot create $cache"
work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "[firestore-protos] fetching @google-cloud/firestore@$version"
if ! (cd "$work" && npm pack --silent "@google-cloud/firestore@$version" >pack.out 2>pack.err); then
  cat "$work/pack.err" >&2 || true
  die "npm pack @google-cloud/firestore@$version failed (is the npm registry reachable?)"
fi
tgz="$work/google-cloud-firestore-$version.tgz"
[ -f "$tgz" ] || die "npm pack did not leave $tgz"
got=$(sha256sum "$tgz" | cut -d' ' -f1)
[ "$got" = "$sha256" ] || die "@google-cloud/firestore@$version has checksum $got, expected $sha256"

members=()
for f in "${files[@]}"; do members+=("package/build/protos/$f"); done
tar -xzf "$tgz" -C "$work" "${members[@]}" || die "the package lacks some of the expected .proto files"

mkdir -p "$work/out"
mv "$work/package/build/protos/google" "$work/out/google"
touch "$work/out/.complete"
rm -rf "$dest"
mv "$work/out" "$dest"
echo "[firestore-protos] ready in $dest"
