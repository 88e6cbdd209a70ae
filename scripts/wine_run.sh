#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, quietly, in a private prefix:
#   wine_run.sh --prefix <folder> [--capture] <program.exe> [arguments...]
#   wine_run.sh --prefix <folder> --server start|stop
# The first run sets the prefix up (about ten seconds). Needs a display for
# the clipboard and windows (scripts/with_display.sh).
#
# --capture (for test runners): the program's output goes through a file and
# is printed once it has ended, with its exit code kept. Wine starts helper
# processes on demand (explorer.exe, conhost.exe, its services) from inside
# the program; they inherit its standard streams and outlive it, and a runner
# that reads those streams through a pipe would wait for them. A run that
# ended without a word (Wine now and then ends a program as it starts) is run
# once more; each such rerun is said on the output and, when
# VELLORAN_WINE_RERUN_LOG names a file, counted there. With
# VELLORAN_WINE_TIME_LIMIT (seconds) a program still running then is ended,
# and what it printed so far is shown.
#
# --server start keeps one Wine server running for the prefix (until
# --server stop), so that programs run one after the other neither start
# their own nor meet one on its way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=${VELLORAN_WINEPREFIX:-}
if [ "${1:-}" = "--prefix" ]; then prefix=$2; shift 2; fi
[ -n "$prefix" ] || { echo "wine_run: no prefix (--prefix or VELLORAN_WINEPREFIX)" >&2; exit 2; }
mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts during the set-up; a crash ends the
# program at once instead of waiting in the debugger.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
# Wine converts file names with the locale's character set: without a UTF-8
# locale a name like "café.txt" cannot be reached.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  utf8=$("$here/utf8_locale.sh") || { echo "wine_run: no UTF-8 locale (scripts/deps.sh makes one)" >&2; exit 2; }
  export LC_ALL=$utf8
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # One process sets the prefix up; others wait for it.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i </dev/null >/dev/null 2>&1; wineserver -w; }
  flock -u 9
  exec 9>&-
fi

case "${1:-}" in
  --server)
    case "${2:-}" in
      # The server goes to the background by itself; it and whatever it
      # starts stay off the caller's streams.
      start) wineserver -p </dev/null >/dev/null 2>&1 ;;
      stop) wineserver -k </dev/null >/dev/null 2>&1 || true; wineserver -w </dev/null >/dev/null 2>&1 || true ;;
      *) echo "wine_run: --server start|stop" >&2; exit 2 ;;
    esac
    exit 0
    ;;
  --capture)
    shift
    ;;
  *)
    exec wine "$@"
    ;;
esac

output=$(mktemp "${TMPDIR:-/tmp}/wine_run.XXXXXX")
trap 'rm -f "$output"' EXIT
limit=${VELLORAN_WINE_TIME_LIMIT:-0}
for attempt in 1 2; do
  status=0
  if [ "$limit" -gt 0 ]; then
    timeout -k 10 "$limit" wine "$@" </dev/null >"$output" 2>&1 || status=$?
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      cat "$output"
      echo "wine_run: $(basename "$1") still running after $limit s: ended" >&2
      exit 1
    fi
  else
    wine "$@" </dev/null >"$output" 2>&1 || status=$?
  fi
  [ -s "$output" ] || [ "$attempt" -eq 2 ] || {
    echo "wine_run: $(basename "$1") ended with code $status and no output; running it once more"
    [ -z "${VELLORAN_WINE_RERUN_LOG:-}" ] || echo "$* (code $status)" >>"$VELLORAN_WINE_RERUN_LOG"
    continue
  }
  break
done
cat "$output"
if [ ! -s "$output" ]; then
  echo "wine_run: $(basename "$1") ended with code $status and no output, twice" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
