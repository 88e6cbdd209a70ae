#!/bin/sh
# Runs the main-window benchmark under a private Xvfb of 1920x1080 (with a
# tray host and a session bus) and prints the two ratios against a minimal
# GTK + WebKitGTK program (each at most 1.2 wanted): the time from "ready" to
# the page's load event, and the resident memory with the window open.
# Usage: bench/window_bench.sh [build-dir] [rounds]   (default: build, 5)
# The build needs the velloran and bench_minimal_webview targets.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-"$here/../build"}" && pwd)
rounds=${2:-5}
for binary in "$build/velloran" "$build/bench/bench_minimal_webview"; do
  if [ ! -x "$binary" ]; then
    echo "no $binary: build the velloran and bench_minimal_webview targets first" >&2
    exit 1
  fi
done
VELLORAN_BUILD_DIR="$build" VELLORAN_FORCE_XVFB=1 \
  "$here/../scripts/with_display.sh" node "$here/window_bench.mjs" "$rounds"
