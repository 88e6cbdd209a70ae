#!/bin/sh
# Runs the service reader and Node's readline + JSON.parse over the same file
# of about 100 MB of mixed request lines, in one run, and prints both line
# rates and their ratio (ours at least 1.5 times Node's wanted): once reading
# the file itself, once reading it through a pipe as the shell reads the
# service's output. Each side's best of three passes counts.
# Usage: bench/reader_bench.sh [build-dir] [megabytes]   (default: build, 100)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
megabytes=${2:-100}
bench="$build/bench/bench_reader"
if [ ! -x "$bench" ]; then
  echo "no $bench: build the bench_reader target first" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
lines="$dir/requests.txt"
out="$dir/out"

"$bench" --generate "$lines" "$megabytes"
cat "$lines" >/dev/null  # into the page cache, for both sides alike

"$bench" --read "$lines" 3 | sed 's/^ours/file_ours/' | tee "$out"
node "$here/reader_readline.mjs" "$lines" 3 | sed 's/^node/file_node/' | tee -a "$out"
for run in 1 2 3; do
  cat "$lines" | "$bench" --read - | sed "s/^ours/pipe${run}_ours/" | tee -a "$out"
  cat "$lines" | node "$here/reader_readline.mjs" - | sed "s/^node/pipe${run}_node/" | tee -a "$out"
done

awk '
  { value[$1] = $2 }
  function best(prefix, side,   run, ms, b) {
    b = 0
    for (run = 1; run <= 3; ++run) {
      ms = value["pipe" run "_" side "_ms"]
      if (b == 0 || ms < b) b = ms
    }
    return b
  }
  END {
    if (value["file_ours_lines"] != value["file_node_lines"]) { print "line counts differ"; exit 1 }
    n = value["file_ours_lines"]
    ours = value["file_ours_ms"]; node = value["file_node_ms"]
    printf "file: ours %.0f lines/s, node %.0f lines/s, ratio %.2f\n", n / ours * 1000, n / node * 1000, node / ours
    ours = best("pipe", "ours"); node = best("pipe", "node")
    printf "pipe: ours %.0f lines/s, node %.0f lines/s, ratio %.2f\n", n / ours * 1000, n / node * 1000, node / ours
  }' "$out"
