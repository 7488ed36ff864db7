#!/usr/bin/env bash
# wine-desktop.sh PREFIX PROGRAM [ARGS...]: runs a Windows test program that opens windows under
# Wine, on an X display of its own (Xvfb: Wine makes windows only on a display), in the Wine
# prefix PREFIX, whose screen is set to 144 DPI (LogPixels: a scale of 1.5). The tests of PREFIX
# run one at a time (CTest's RESOURCE_LOCK): each ends the prefix's server with its display, so
# that no Wine process outlives the X server it was started on.
set -euo pipefail
prefix=$1
shift
# A program that crashes ends there, rather than in Wine's debugger, which holds its output.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
mkdir -p "$prefix"
if [ ! -f "$prefix/.palvoro-logpixels-144" ]; then
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null
  wineserver -w
  touch "$prefix/.palvoro-logpixels-144"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" \
  bash -c 'status=0; wine "$@" || status=$?; wineserver -k 2>/dev/null || true; exit $status' \
  wine-desktop "$@"
