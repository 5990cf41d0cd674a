#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine: wine-run.sh <wine prefix> <program.exe> [args...]
# CTest uses it as the cross-compiling emulator. The prefix is created quietly on first use.
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 <wine prefix> <program.exe> [args...]" >&2
  exit 2
fi
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
# No Mono/Gecko install dialogs: programs here need neither .NET nor the HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE=${QUILLOP_WINE:-/usr/lib/wine/wine64}
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Two tests starting at once must not both build the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
  fi
  flock -u 9
  exec 9>&-
fi
# Also for a prefix made before the fonts were wanted; copies only what is missing.
"$(dirname "${BASH_SOURCE[0]}")/wine-fonts.sh" "$WINEPREFIX"
exec "$WINE" "$@"
