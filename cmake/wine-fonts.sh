#!/usr/bin/env bash
# Puts the fonts Quillop's window needs into a Wine prefix: Tahoma for every control, Marlett for
# the caption buttons. Debian's Wine keeps its own copies apart and does not load them by itself.
# Usage: wine-fonts.sh <wine prefix>
fonts=$1/drive_c/windows/Fonts
mkdir -p "$fonts"
for font in /usr/share/wine/fonts/{tahoma,tahomabd,marlett}.ttf; do
  if [[ -f $font && ! -f $fonts/$(basename "$font") ]]; then
    cp -f "$font" "$fonts/"
  fi
done
exit 0
