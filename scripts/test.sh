#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets, the
# resource script check, the Windows build's tests under Wine and the
# end-to-end tests under Xvfb (velloran.exe's among them, under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${VELLORAN_FUZZ_SECONDS:-60}

scripts/deps.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build the second edition"
cmake -S . -B build-second -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_SECOND_EDITION=ON \
  -DVELLORAN_TESTS=OFF -DVELLORAN_BENCH=OFF >/dev/null
cmake --build build-second -j "$jobs" --target velloran

echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLORAN_SANITIZE=ON -DVELLORAN_GTK=OFF \
  -DVELLORAN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target velloran_unit_tests

echo "== build for Windows (MinGW-w64)"
# The web view's layer needs the WebView2 SDK from NuGet; without it only
# that layer's build and tests are left out (never in CI).
webview2_args=(-DVELLORAN_WEBVIEW2_INCLUDE_DIR= -DVELLORAN_WEBVIEW2_LOADER=)
mkdir -p build-win32
if webview2=$(scripts/webview2_sdk.sh build-win32/webview2 2>build-win32/webview2.log); then
  webview2_args=(-DVELLORAN_WEBVIEW2_INCLUDE_DIR="$webview2/build/native/include"
                 -DVELLORAN_WEBVIEW2_LOADER="$webview2/build/native/x64/WebView2Loader.dll")
elif [ "${CI:-}" = true ]; then
  echo "The WebView2 SDK could not be had ($(tail -1 build-win32/webview2.log)): CI needs it." >&2
  exit 1
else
  echo "The WebView2 SDK could not be had ($(tail -1 build-win32/webview2.log)): the Windows web view is not built and its tests are skipped."
fi
cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${webview2_args[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVELLORAN_HOST_EMBED_ASSETS="$root/build/src/velloran_embed_assets" \
  -DVELLORAN_HOST_IDNA_TABLES="$root/build/src/velloran_idna_tables" \
  -DVELLORAN_BROTLI_SOURCE_DIR="$(scripts/win32_deps.sh build-win32/deps)" >/dev/null
cmake --build build-win32 -j "$jobs"

echo "== build fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_FUZZ=ON \
  -DVELLORAN_GTK=OFF -DVELLORAN_TESTS=OFF -DVELLORAN_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"

echo "== resources"
scripts/check_resources.sh

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$jobs" --no-tests=error

echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --no-tests=error

echo "== unit tests under Wine"
# Now and then Wine ends a program as it starts, before it prints a line; a
# test is run a second time then, and one that fails twice fails the run.
scripts/with_display.sh ctest --test-dir build-win32 --output-on-failure -j "$jobs" --no-tests=error \
  --repeat until-pass:2

echo "== fuzz (${fuzz_seconds}s each, in parallel)"
pids=()
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "build-fuzz/corpus/$name"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
    "build-fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then echo "$name: no finding"; else echo "$name: FAILED"; tail -40 "build-fuzz/$name.log"; fuzz_failed=1; fi
done
[ "$fuzz_failed" -eq 0 ]

echo "== end-to-end tests"
VELLORAN_BUILD_DIR="$root/build" VELLORAN_SECOND_BINARY="$root/build-second/velloran" \
  VELLORAN_WIN32_BUILD_DIR="$root/build-win32" scripts/with_display.sh node --test --test-concurrency=1 tests/e2e/
