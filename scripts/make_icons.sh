#!/bin/sh
# Draws the application icons into icons/: icon.ico (16, 24, 32, 48, 64, 128
# and 256 pixels, each a 32-bit RGBA PNG, 16 x 16 first), 32x32.png and
# 128x128.png. The outputs are committed; run this again only to change the art.
#
# Artwork: a dark navy rounded square with transparent corners, a thin gold
# inner frame and a gold serif "V". Each size is drawn eight times larger and
# box-filtered down, so every pixel gets its exact coverage.
#
# Needs ImageMagick's convert, the DejaVu Serif font and python3. ImageMagick's
# ICO writer stores small sizes as bitmaps, so the ICO is put together here.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/icons"
font=${VELLORAN_ICON_FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf}
navy='#0d1624'
gold='#c9a86a'
sizes='16 24 32 48 64 128 256'

command -v convert >/dev/null || { echo "make_icons: ImageMagick's convert is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "make_icons: python3 is missing" >&2; exit 1; }
[ -f "$font" ] || { echo "make_icons: font $font is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

for n in $sizes; do
  m=$((n * 8))
  # Geometry in final pixels, so that the frame falls on whole pixels at the
  # small sizes: navy margin outside the frame, frame width. The rest is in
  # master pixels: corner radius, the frame's centre line, letter size.
  margin=$((n * 6 / 100)); [ "$margin" -ge 1 ] || margin=1
  frame=$((n * 35 / 1000)); [ "$frame" -ge 1 ] || frame=1
  radius=$((m * 22 / 100))
  stroke=$((frame * 8))
  inset=$((margin * 8 + frame * 4))
  inner_radius=$((radius - inset))
  point=$((m * 64 / 100))
  convert -size "${m}x${m}" xc:none \
    -fill "$navy" -draw "roundrectangle -0.5,-0.5 $((m - 1)).5,$((m - 1)).5 $radius,$radius" \
    -fill none -stroke "$gold" -strokewidth "$stroke" \
    -draw "roundrectangle $((inset - 1)).5,$((inset - 1)).5 $((m - inset - 1)).5,$((m - inset - 1)).5 $inner_radius,$inner_radius" \
    -stroke none -fill "$gold" -font "$font" -pointsize "$point" -gravity center \
    -annotate +0+0 'V' \
    -filter Box -resize "${n}x${n}" \
    -strip -define png:exclude-chunks=all -define png:color-type=6 -define png:bit-depth=8 \
    "PNG32:$work/$n.png"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"

python3 - "$out/icon.ico" $(for n in $sizes; do printf '%s ' "$work/$n.png"; done) <<'EOF'
import struct, sys

target, paths = sys.argv[1], sys.argv[2:]
images = [open(p, "rb").read() for p in paths]
header = struct.pack("<HHH", 0, 1, len(images))  # ICONDIR: reserved, type 1 (icon), count
entries, offset = b"", 6 + 16 * len(images)
for png in images:
    # IHDR follows the 8-byte signature: length, type, width, height, depth, colour type.
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    width, height = struct.unpack(">II", png[16:24])
    assert (png[24], png[25]) == (8, 6), "each image must be 8-bit RGBA"
    # ICONDIRENTRY: 256 is written as 0; 32 bits a pixel, one plane.
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
with open(target, "wb") as f:
    f.write(header + entries + b"".join(images))
EOF

echo "make_icons: wrote $out/icon.ico, $out/32x32.png, $out/128x128.png"
