#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets, the
# resource script and layer checks, the Windows build's tests under Wine and the
# end-to-end tests under Xvfb (velloran.exe's among them, under Wine).
# Prints how long each phase took, and at the end all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${VELLORAN_FUZZ_SECONDS:-60}

phase_names=()
phase_seconds=()
phase_name=""
phase_start=0
run_start=$SECONDS
end_phase() {
  [ -n "$phase_name" ] || return 0
  local took=$((SECONDS - phase_start))
  phase_names+=("$phase_name")
  phase_seconds+=("$took")
  printf '== %s: %dm%02ds\n' "$phase_name" $((took / 60)) $((took % 60))
  phase_name=""
}
phase() {
  end_phase
  phase_name=$1
  phase_start=$SECONDS
  echo "== $1"
}
summary() {
  end_phase
  echo "== times"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%6dm%02ds  %s\n' $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60)) "${phase_names[i]}"
  done
  local total=$((SECONDS - run_start))
  printf '%6dm%02ds  total\n' $((total / 60)) $((total % 60))
}
trap 'status=$?; [ "$status" -eq 0 ] || { phase_name="${phase_name:+$phase_name (failed)}"; summary; }' EXIT

phase "install what is missing"
scripts/deps.sh
# Wine, GTK and the tests read file names through the locale: a UTF-8 one.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  export LC_ALL=$(scripts/utf8_locale.sh)
  echo "Using the locale $LC_ALL"
fi

phase "build (both editions)"
# Line tables only (-g1): a backtrace keeps its files and lines, and the
# full debug information, which nothing here reads, cost a quarter of the
# compile time.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

phase "build with sanitizers, and the fuzz targets"
# One clang tree for both: the core compiled once, with the sanitizers and
# the fuzzer's coverage, linked into the unit tests and into the fuzz targets.
cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DVELLORAN_SANITIZE=ON -DVELLORAN_FUZZ=ON -DVELLORAN_GTK=OFF -DVELLORAN_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

phase "build for Windows (MinGW-w64)"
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

phase "resources and layers"
scripts/check_resources.sh
scripts/check_layers.sh

phase "unit tests"
ctest --test-dir build --output-on-failure -j "$jobs" --no-tests=error

phase "unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --no-tests=error

phase "unit tests under Wine"
# One Wine server for the whole run, off ctest's pipes. A test program that
# ends without a word is run once more by scripts/wine_run.sh, which counts
# it here; any other failure fails the run.
wine_prefix=build-win32/wineprefix
rerun_log=$root/build-win32/wine-reruns.log
: >"$rerun_log"
scripts/wine_run.sh --prefix "$wine_prefix" --server start
wine_status=0
VELLORAN_WINE_RERUN_LOG=$rerun_log scripts/with_display.sh \
  ctest --test-dir build-win32 --output-on-failure -j "$jobs" --no-tests=error || wine_status=$?
scripts/wine_run.sh --prefix "$wine_prefix" --server stop
echo "Wine runs that ended without output and ran again: $(wc -l <"$rerun_log")"
sed 's/^/  /' "$rerun_log"
[ "$wine_status" -eq 0 ]

phase "fuzz (${fuzz_seconds}s each, in parallel)"
pids=()
for target in build-asan/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "build-asan/corpus/$name"
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="build-asan/$name-" \
    "build-asan/corpus/$name" >"build-asan/$name.log" 2>&1 &
  pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then echo "$name: no finding"; else echo "$name: FAILED"; tail -40 "build-asan/$name.log"; fuzz_failed=1; fi
done
[ "$fuzz_failed" -eq 0 ]

phase "end-to-end tests"
VELLORAN_BUILD_DIR="$root/build" VELLORAN_SECOND_BINARY="$root/build/second-edition/velloran" \
  VELLORAN_WIN32_BUILD_DIR="$root/build-win32" scripts/with_display.sh node --test --test-concurrency=1 tests/e2e/

summary
