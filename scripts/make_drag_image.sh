#!/bin/sh
# Draws the image that follows the pointer when files are dragged out of the
# main window: src/shell_ops/drag_image.png, 32 x 32, 8-bit RGBA. The output is
# committed and compiled into the program; run this again only to change the art.
#
# Artwork: a dark navy square with rounded, transparent corners carrying a
# muted gold serif "V", drawn eight times larger and box-filtered down.
#
# Needs ImageMagick's convert and the DejaVu Serif font.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/src/shell_ops/drag_image.png"
font=${VELLORAN_ICON_FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf}
navy='#0d1624'
gold='#b89a5e'
n=32
m=$((n * 8))
radius=$((m * 22 / 100))
point=$((m * 70 / 100))

command -v convert >/dev/null || { echo "make_drag_image: ImageMagick's convert is missing" >&2; exit 1; }
[ -f "$font" ] || { echo "make_drag_image: font $font is missing" >&2; exit 1; }

convert -size "${m}x${m}" xc:none \
  -fill "$navy" -draw "roundrectangle -0.5,-0.5 $((m - 1)).5,$((m - 1)).5 $radius,$radius" \
  -fill "$gold" -font "$font" -pointsize "$point" -gravity center -annotate +0+0 'V' \
  -filter Box -resize "${n}x${n}" \
  -strip -define png:exclude-chunks=all -define png:color-type=6 -define png:bit-depth=8 \
  "PNG32:$out"

echo "make_drag_image: wrote $out"
