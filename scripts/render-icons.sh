#!/usr/bin/env bash
# Renders every PNG under icons/ from icons/morrowdesk.svg (needs rsvg-convert, Debian package
# librsvg2-bin). The PNGs are committed, so building needs no SVG renderer; run this after
# changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../icons"
command -v rsvg-convert >/dev/null || { echo "render-icons: install librsvg2-bin" >&2; exit 1; }
render() { rsvg-convert --width "$1" --height "$1" --format png morrowdesk.svg --output "$2"; }
for size in 16 24 32 48 64 128; do
  render "$size" "${size}x${size}.png"
done
render 256 "128x128@2x.png"
render 512 "icon.png"
