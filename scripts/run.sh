#!/usr/bin/env bash
# Installs what is missing, builds the Windows x86_64 build (the window, the command-line tool and
# the tests) and opens Quillop's window under Wine. Without a display it starts a virtual one (Xvfb)
# and says how to look at it.
# Environment: QUILLOP_JOBS (default 2); QUILLOP_SCREENSHOT=<file.png> saves a picture of the
# screen once the window is up; QUILLOP_RUN_SECONDS=<n> closes the program after n seconds.
# Any arguments go to the program.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${QUILLOP_JOBS:-2}

bash "$ROOT/scripts/install-deps.sh" </dev/null
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"

# Everything of the Windows x86_64 build: the window, the command-line tool and the tests.
win64_configure
cmake --build "$ROOT/build/win64" -j "$JOBS"
exe=$ROOT/build/win64/ui/Quillop.exe

if [[ -z ${DISPLAY:-} ]]; then
  echo "run: no display (DISPLAY is not set). To see the window, run this from a desktop session,"
  echo "     or under 'xvfb-run -s \"-screen 0 1024x768x24\" bash scripts/run.sh'."
  echo "     Starting a virtual display now instead."
  start_xvfb
  echo "     Look at it with: import -display $DISPLAY -window root shot.png"
fi

prefix=$ROOT/build/win64/wineprefix
echo "run: starting ${exe#"$ROOT"/} under Wine (close the window or press Ctrl+C to stop)"
WINE_PREFIX_USED=$prefix
"$ROOT/cmake/wine-run.sh" "$prefix" "$exe" "$@" &
app=$!

if [[ -n ${QUILLOP_SCREENSHOT:-} ]]; then
  # Wait for a top-level window of the program to appear, then take the picture.
  for _ in $(seq 1 60); do
    if xwininfo -root -tree 2>/dev/null | grep -qi 'quillop'; then
      break
    fi
    sleep 0.5
  done
  sleep 1
  import -window root "$QUILLOP_SCREENSHOT" && echo "run: screenshot saved to $QUILLOP_SCREENSHOT"
fi

if [[ -n ${QUILLOP_RUN_SECONDS:-} ]]; then
  sleep "$QUILLOP_RUN_SECONDS"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
fi
wait "$app" || true
