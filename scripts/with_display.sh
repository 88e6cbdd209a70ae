#!/usr/bin/env bash
# Runs a command with an X display, a tray host and a session bus: the given
# display when there is one, else a private Xvfb.
set -euo pipefail
cleanup() { for p in ${started:-}; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
started=""
if [ -z "${DISPLAY:-}" ] || [ -n "${VELLORAN_FORCE_XVFB:-}" ]; then
  for n in $(seq 90 130); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }; done
  echo "No display: starting Xvfb on ${display}" >&2
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  started="$!"
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  # A notification area for the tray icon.
  if command -v trayer >/dev/null; then
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
    started="$started $!"
  fi
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-launch >/dev/null; then
  eval "$(dbus-launch --sh-syntax)"
  started="$started $DBUS_SESSION_BUS_PID"
fi
"$@"
