#!/usr/bin/env bash
# Installs the Debian packages the shell needs to build, run and be tested.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-dev nlohmann-json3-dev libbrotli-dev libicu-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs locales xvfb xauth trayer openbox wmctrl xdotool xclip imagemagick dbus-x11 x11-utils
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
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
