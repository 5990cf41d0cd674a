#!/usr/bin/env bash
# Makes docs/screenshot.png: Quillop's main window as it opens, under Wine on a private Xvfb
# display. The program runs inside a Wine virtual desktop, where Wine draws the window's frame
# and title bar itself (Xvfb has no window manager to draw them).
# Usage: bash scripts/screenshot.sh [path/to/Quillop.exe] [out.png]
#   Without a program it builds the Windows x86_64 one in build/win64, as scripts/run.sh does.
#   QUILLOP_SHOT_DPI=144 shows it at 150 % (the display's DPI; default 96, 100 %).
#   QUILLOP_SHOT_QUESTION=1 shows the question before a join of two files of different sample
#   rates instead (made with sox and lame, typed in with xdotool); docs/screenshot-question.png.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
JOBS=${QUILLOP_JOBS:-2}
question=${QUILLOP_SHOT_QUESTION:-}
OUT=${2:-$ROOT/docs/screenshot${question:+-question}.png}

bash "$ROOT/scripts/install-deps.sh" </dev/null
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"

exe=${1:-}
if [[ -z $exe ]]; then
  win64_configure
  cmake --build "$ROOT/build/win64" -j "$JOBS" --target Quillop
  exe=$ROOT/build/win64/ui/Quillop.exe
fi
[[ -f $exe ]] || { echo "screenshot: no program at $exe" >&2; exit 1; }

start_xvfb
# A prefix of its own: the virtual desktop stays out of the test runs' prefix.
prefix=$ROOT/build/screenshot-wineprefix
mkdir -p "$prefix"
start_wine "$prefix"

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# An i686 program under qemu-user starts only with less reserved memory (cmake/wine-run.sh).
if [[ $(thirty_two_bit_mode) == emulated ]]; then
  export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x84000000}
fi
dpi=${QUILLOP_SHOT_DPI:-96}
if [[ -n $question ]]; then
  # C:\Music in the prefix: 95 s of 44.1 kHz stereo, then a minute of 32 kHz mono.
  music=$prefix/drive_c/Music
  mkdir -p "$music"
  sox -n -r 44100 -c 2 -b 16 "$music/intro.wav" synth 95 sine 440
  lame --quiet -b 128 "$music/intro.wav" "$music/Intro.mp3"
  sox -n -r 32000 -c 1 -b 16 "$music/interview.wav" synth 60 sine 330
  lame --quiet -b 48 -m m --resample 32 "$music/interview.wav" "$music/Interview.mp3"
  rm "$music"/*.wav
fi
# Wine reads the display's DPI when a program starts.
/usr/lib/wine/wine64 reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
  </dev/null >/dev/null 2>&1
desktop_name=QuillopShot$dpi
/usr/lib/wine/wine64 explorer "/desktop=$desktop_name,$((640 * dpi / 96))x$((430 * dpi / 96))" \
  "$(realpath "$exe")" \
  </dev/null >/dev/null 2>&1 &

# The desktop's X window appears first; the program's window is drawn into it.
win=
for _ in $(seq 1 120); do
  win=$(xwininfo -root -tree 2>/dev/null | awk -v n="\"$desktop_name" 'index($0, n) { print $1; exit }')
  [[ -n $win ]] && break
  sleep 0.5
done
[[ -n $win ]] || { echo "screenshot: the Wine desktop did not appear" >&2; exit 1; }
sleep "${QUILLOP_SHOT_DELAY:-4}"  # the program starts and paints
if [[ -n $question ]]; then
  # A click in each field (its middle, in the desktop, at 96 DPI), its text, then Enter.
  type_at() {
    xdotool mousemove --window "$win" $(($1 * dpi / 96)) $(($2 * dpi / 96)) click 1
    sleep 0.3
    xdotool type --delay 30 "$3"
  }
  type_at 232 95 'C:\Music\Intro.mp3'
  type_at 232 167 'C:\Music\Interview.mp3'
  type_at 232 239 'Episode 12.mp3'
  xdotool key Return
  sleep 2
fi
mkdir -p "$(dirname "$OUT")"
import -window "$win" "$OUT"
echo "screenshot: saved ${OUT#"$ROOT"/}"
