#!/bin/sh
# Runs the URL parser benchmark and Node's new URL() over the same inputs in
# one run and prints the ratios of their best times per parse (at least 2
# wanted), over every input and over the inputs that parse.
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

# Three alternating runs of each, the best figure of each kept, so that a
# busy moment of the machine does not land on one side only.
for run in 1 2 3; do
  "$bench" "$data" | tee -a "$out"
  node "$here/url_bench.mjs" "$data" | tee -a "$out"
done

awk '
  NF == 2 && $2 ~ /^[0-9.]+$/ { if (!($1 in value) || $2 < value[$1]) value[$1] = $2 }
  END {
    printf "ratio, every input (new URL() / parse_url): %.2f\n", value["node_url_ns_all"] / value["url_ns_all"]
    printf "ratio, inputs that parse (new URL() / parse_url): %.2f\n", value["node_url_ns_valid"] / value["url_ns_valid"]
  }' "$out"
