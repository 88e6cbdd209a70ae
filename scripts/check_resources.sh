#!/bin/sh
# Compiles the executable's Windows resources with MinGW's windres, to a .res
# file and to a COFF object, and reads the .res back to check what it holds:
# icon group 32512 of seven PNG images, version block 1, manifest 1, all in
# language 1033. Exits non-zero on any failure.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
windres=${WINDRES:-x86_64-w64-mingw32-windres}
command -v "$windres" >/dev/null || { echo "check_resources: $windres is missing (binutils-mingw-w64-x86-64)" >&2; exit 1; }

# windres preprocesses with the MinGW compiler; without it the host's cpp
# does, since the script includes no Windows headers.
set -- --include-dir="$root"
if ! command -v x86_64-w64-mingw32-gcc >/dev/null; then
  set -- "$@" --preprocessor=cpp --preprocessor-arg=-DRC_INVOKED
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$windres" "$@" -i "$root/src/main/velloran.rc" -O res -o "$work/velloran.res"
"$windres" "$@" -i "$root/src/main/velloran.rc" -O coff -o "$work/velloran.o"
"$windres" -i "$work/velloran.res" -O rc -o "$work/velloran.txt"

failed=0
expect() {  # expect <count> <extended regex>: lines of the decompiled script that match
  found=$(grep -c -E "$2" "$work/velloran.txt" || true)
  if [ "$found" -ne "$1" ]; then
    echo "check_resources: expected $1 line(s) matching '$2', found $found" >&2
    failed=1
  fi
}
# windres writes LANGUAGE again only when it changes, so one line covers all.
expect 1 '^LANGUAGE '
expect 1 '^LANGUAGE 9, 1$'
expect 7 '^[1-7] 3 /\* RT_ICON \*/'
expect 7 '^  0x474e5089L'  # each icon image starts with the PNG signature
expect 1 '^32512 14 /\* RT_GROUP_ICON \*/'
expect 1 'Has 7 elements'
expect 7 '", 1, 32, '
expect 1 '^1 VERSIONINFO$'
expect 1 '^ FILEVERSION 1, 0, 6, 0$'
expect 1 '^ PRODUCTVERSION 1, 0, 6, 0$'
expect 1 '^ FILEFLAGSMASK 0x3f$'
expect 1 '^ FILEOS 0x40004$'
expect 1 '^ FILETYPE 0x1$'
expect 1 'BLOCK "000004b0"'
expect 5 '^      VALUE "'
expect 1 'VALUE "Translation", 0x0, 1200'
expect 1 '^1 24 /\* RT_MANIFEST \*/'
expect 1 'Microsoft.Windows.Common-Controls'

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "check_resources: velloran.rc compiles and holds the expected resources"
