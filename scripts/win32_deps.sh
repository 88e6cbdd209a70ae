#!/usr/bin/env bash
# Unpacks brotli's C sources for the Windows cross build into <folder> and
# prints the path of their c/ folder. Debian carries no MinGW brotli, so its
# own source package of brotli 1.0.9 (bookworm's) is fetched from the Debian
# mirror apt uses, with apt's downloader, and checked by hash. Debian's
# patches touch only the packaging and pkg-config files, not c/.
set -euo pipefail
dest=${1:?usage: win32_deps.sh <folder>}
dsc=brotli_1.0.9-2.dsc
dsc_sha256=8c4c86748ec9770e08b60233d658593650444b04a452dc5b607ed5b5537b683e
tarball=brotli_1.0.9.orig.tar.gz
tarball_sha256=f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
if [ ! -f "$dest/brotli-1.0.9/c/dec/decode.c" ]; then
  if [ ! -f "$dest/$tarball" ] || [ ! -f "$dest/$dsc" ]; then
    # The first Debian archive among apt's sources (not its security archive).
    mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 2>/dev/null \
      | grep -v -- '-security/' | head -n 1 || true)
    mirror=${mirror:-http://deb.debian.org/debian/}
    # As root, apt would hand the download to its own user, who cannot write here.
    sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    for entry in "$dsc:$dsc_sha256" "$tarball:$tarball_sha256"; do
      name=${entry%%:*}
      /usr/lib/apt/apt-helper "${sandbox[@]}" download-file "${mirror%/}/pool/main/b/brotli/$name" "$dest/$name.part" \
        "SHA256:${entry#*:}" >&2
      mv "$dest/$name.part" "$dest/$name"
    done
  fi
  (cd "$dest" && sha256sum -c --quiet - >&2) <<SUMS
$dsc_sha256  $dsc
$tarball_sha256  $tarball
SUMS
  # The tarball is the one the source package names.
  grep -q "^ $tarball_sha256 [0-9]* $tarball\$" "$dest/$dsc"
  rm -rf "$dest/brotli-1.0.9"
  tar -xzf "$dest/$tarball" -C "$dest" brotli-1.0.9/c brotli-1.0.9/LICENSE
fi
echo "$dest/brotli-1.0.9/c"
