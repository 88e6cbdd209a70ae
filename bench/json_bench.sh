#!/bin/sh
# Runs the JSON benchmarks in one run and prints both ratios:
#   writer: nlohmann dump() time / our writer's time (at least 10 wanted), for
#           a reused output buffer and for a new string
#   reader: Node JSON.parse time / our reader's time (at least 1.5 wanted)
# Usage: bench/json_bench.sh [build-dir]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
bench="$build/bench/bench_json"
if [ ! -x "$bench" ]; then
  echo "no $bench: build the bench_json target first" >&2
  exit 1
fi
lines=$(mktemp)
out=$(mktemp)
trap 'rm -f "$lines" "$out"' EXIT

"$bench" --lines "$lines" | tee "$out"
node "$here/json_parse.mjs" "$lines" | tee -a "$out"

awk '
  $1 == "writer_ratio"  { writer = $2 }
  $1 == "writer_fresh_ratio" { fresh = $2 }
  $1 == "parse_ms"      { ours = $2 }
  $1 == "node_parse_ms" { node = $2 }
  END {
    printf "writer ratio (dump / append_json into a reused buffer): %.1f\n", writer
    printf "writer ratio (dump / to_json into a new string): %.1f\n", fresh
    printf "reader ratio (JSON.parse / parse_json_text): %.2f\n", node / ours
  }' "$out"
