#!/usr/bin/env bash
# Installs what the shell needs to build, run and be tested on Debian 12,
# down to a minimal system: every program the scripts and tests call.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev nlohmann-json3-dev libbrotli-dev libicu-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The end-to-end tests: a display, a tray host, a window manager, X tools,
  # a session bus and gdbus; localedef's locale sources for a German number format.
  nodejs locales xvfb xauth trayer openbox wmctrl xdotool xclip imagemagick x11-utils
  dbus-daemon dbus-x11 libglib2.0-bin
  binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64 wine
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node on PATH from elsewhere serves as well as Debian's.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" </dev/null
fi
# A UTF-8 locale for Wine and the tests (scripts/utf8_locale.sh picks it):
# glibc's built-in C.UTF-8, or else an English one made here.
if ! "$(dirname "$0")/utf8_locale.sh" >/dev/null; then
  echo "Generating the en_US.UTF-8 locale"
  $SUDO localedef -i en_US -c -f UTF-8 en_US.UTF-8
fi
