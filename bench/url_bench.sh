#!/bin/sh
# Runs the URL parser benchmark and Node's new URL() over the same inputs in
# one run and prints the ratio of their times per parse (at least 2 wanted).
# Usage: bench/url_bench.sh [build-dir]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
bench="$build/bench/bench_url"
data="$here/../../shared/conformance/url/urltestdata.json"
if [ ! -x "$bench" ]; then
  echo "no $bench: build the bench_url target first" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$bench" "$data" | tee "$out"
node "$here/url_bench.mjs" "$data" | tee -a "$out"

awk '
  $1 == "url_ns"             { ours = $2 }
  $1 == "url_reused_base_ns" { reused = $2 }
  $1 == "node_url_ns"        { node = $2 }
  END {
    printf "ratio (new URL() / parse_url, each parsing its base): %.2f\n", node / ours
    printf "ratio (new URL() / parse_url with a base parsed once): %.2f\n", node / reused
  }' "$out"
