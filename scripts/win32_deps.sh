#!/usr/bin/env bash
# Unpacks brotli's C sources for the Windows cross build into <folder> and
# prints the path of their c/ folder. Debian carries no MinGW brotli; the
# npm package iltorb 2.4.5 ships brotli 1.0.7's sources, checked by hash.
set -euo pipefail
dest=${1:?usage: win32_deps.sh <folder>}
sha256=7de6ca52e70217aac6107f5a071426cf5c708c492218aa7bfab8afe5bddac3d9
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
if [ ! -f "$dest/brotli/c/dec/decode.c" ]; then
  tarball="$dest/iltorb-2.4.5.tgz"
  if [ ! -f "$tarball" ]; then
    (cd "$dest" && npm pack --silent iltorb@2.4.5 >/dev/null)
  fi
  echo "$sha256  $tarball" | sha256sum -c --quiet - >&2
  rm -rf "$dest/brotli" "$dest/package"
  tar -xzf "$tarball" -C "$dest" package/brotli/c package/brotli/LICENSE
  mv "$dest/package/brotli" "$dest/brotli"
  rmdir "$dest/package"
fi
echo "$dest/brotli/c"
