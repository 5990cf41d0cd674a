#!/usr/bin/env bash
# Runs the window tests that check the layout once per display scale. Wine reads the display's
# DPI (the prefix's LogPixels) when a program starts, so the one prefix is set to each DPI in
# turn and to 96 again at the end.
# Usage: run-at-dpis.sh <wine-run.sh> <wine prefix> <gui_tests.exe>
set -uo pipefail
run=$1 prefix=$2 exe=$3
key='HKCU\Control Panel\Desktop'
set_dpi() { "$run" "$prefix" reg add "$key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1; }
trap 'set_dpi 96' EXIT
rc=0
for dpi in 120 144 192; do
  echo "=== at $dpi DPI ($((dpi * 100 / 96)) %)"
  set_dpi "$dpi" || { echo "could not set LogPixels to $dpi" >&2; exit 1; }
  QUILLOP_TEST_DPI=$dpi "$run" "$prefix" "$exe" --gtest_filter='*AtTheDisplaysDpi*' || rc=1
done
exit $rc
