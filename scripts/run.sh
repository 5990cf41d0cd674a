#!/usr/bin/env bash
# Installs what is missing, builds the Windows x86_64 build (the window, the command-line tool and
# the tests) and opens Quillop's window under Wine. Without a display it starts a virtual one (Xvfb)
# and says how to look at it; without a window manager the window opens in Wine's virtual desktop,
# which gives it its frame and title.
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
command=("$exe" "$@")
settle=1
# Without a window manager (a bare Xvfb, or a session that has none) nothing would draw the
# window's frame and title: Wine's virtual desktop, as large as the screen, draws them itself.
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  size=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) .*/\1/p')
  echo "run: no window manager on $DISPLAY: the window opens in Wine's virtual desktop ($size)"
  command=(explorer "/desktop=Quillop,$size" "$exe" "$@")
  settle=4  # the desktop appears first; the program starts in it and paints
fi
echo "run: starting ${exe#"$ROOT"/} under Wine (close the window or press Ctrl+C to stop)"
WINE_PREFIX_USED=$prefix
"$ROOT/cmake/wine-run.sh" "$prefix" "${command[@]}" &
app=$!

if [[ -n ${QUILLOP_SCREENSHOT:-} ]]; then
  # Wait for a top-level window of the program (or its desktop) to appear, then take the picture.
  for _ in $(seq 1 60); do
    if xwininfo -root -tree 2>/dev/null | grep -qi 'quillop'; then
      break
    fi
    sleep 0.5
  done
  sleep "$settle"
  import -window root "$QUILLOP_SCREENSHOT" && echo "run: screenshot saved to $QUILLOP_SCREENSHOT"
fi

if [[ -n ${QUILLOP_RUN_SECONDS:-} ]]; then
  sleep "$QUILLOP_RUN_SECONDS"
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
fi
wait "$app" || true
