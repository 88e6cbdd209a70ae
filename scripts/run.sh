#!/usr/bin/env bash
# Builds the shell and starts it with the development stand-in of the local
# service (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target velloran
exec scripts/with_display.sh build/velloran "$@"
