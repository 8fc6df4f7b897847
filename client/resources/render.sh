#!/usr/bin/env bash
# Renders the program's pictures from their SVG sources at the pixel sizes the items
# are laid out for. Run it after changing an SVG and commit the pictures with it.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert (both in scripts/setup).
set -euo pipefail
cd "$(dirname "$0")"

# picture, width, height
PICTURES=(
  "windows/bluehand 26 33"
  "windows/whitehand 25 32"
  "windows/config 34 36"
  "windows/grayconfig 26 27"
  "windows/exit 33 26"
  "windows/check 24 23"
  "windows/menu 20 15"
  "windows/return 19 17"
  "windows/info 25 25"
)
for entry in "${PICTURES[@]}"; do
  read -r name w h <<<"$entry"
  rsvg-convert --width "$w" --height "$h" --format png --output "$name.png" "$name.svg"
done

# The tray icon is a bitmap file; keep its alpha channel (32-bit BMP with a V4 header).
tmp=$(mktemp --suffix=.png)
trap 'rm -f "$tmp"' EXIT
rsvg-convert --width 128 --height 128 --format png --output "$tmp" icon/tray.svg
convert "$tmp" -define bmp:format=bmp4 "BMP:icon/tray.bmp"
