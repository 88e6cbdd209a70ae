#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, quietly, in a private prefix:
#   wine_run.sh --prefix <folder> <program.exe> [arguments...]
# The first run sets the prefix up (about ten seconds). Needs a display for
# the clipboard and windows (scripts/with_display.sh).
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
  [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; }
  flock -u 9
fi
exec wine "$@"
