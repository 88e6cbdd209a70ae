#!/bin/sh
# Runs the snapshot benchmark under a private Xvfb of 1920x1080 (with a tray
# host and a session bus) and prints, for a light page and a heavy one (grey
# noise), the ratio of a 40-tile "full_page" snapshot, from the request line
# to the reply line read by the stand-in service, against a minimal GTK +
# WebKitGTK program that takes WebKit's own snapshots of the same 40
# rectangles and encodes them with cairo's PNG writer (at most 1.1 wanted
# for both); and the light page's reply line through the real pipe against
# the same bytes written raw (bench_reply with the captured line, at most 1.1).
# Usage: bench/snap_bench.sh [build-dir] [rounds] [light|heavy ...]
#   (default: build, 5, both pages)
# The build needs the velloran, bench_minimal_snapshots and bench_reply targets.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../build"}" && pwd)
rounds=${2:-5}
[ $# -gt 2 ] && shift 2 || set --
for binary in "$build/velloran" "$build/bench/bench_minimal_snapshots" "$build/bench/bench_reply"; do
  if [ ! -x "$binary" ]; then
    echo "no $binary: build the velloran, bench_minimal_snapshots and bench_reply targets first" >&2
    exit 1
  fi
done
VELLORAN_BUILD_DIR="$build" VELLORAN_FORCE_XVFB=1 \
  "$here/../scripts/with_display.sh" node "$here/snap_bench.mjs" "$rounds" "$@"
