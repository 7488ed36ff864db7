#!/bin/sh
# The render tool on a 10-minute file: peak memory (goal: under 50 MB for any length) and wall
# time against the processing time the tool reports (goal: within 1.3x). Whole-process figures
# come from /usr/bin/time -v.
#   bench/render_long_file.sh [BUILD_DIR] [SECONDS]
set -eu
build=${1:-build}
seconds=${2:-600}
tool="$build/palvoro-render"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# A mono 48 kHz kick track with bleed, passed through with every layer off (Mode Layer).
"$tool" --demo "$seconds" --set "A Enabled=Off" --set "B Enabled=Off" "$work/in.wav" >/dev/null
/usr/bin/time -v "$tool" "$work/in.wav" "$work/out.wav" >"$work/summary" 2>"$work/time"
grep -E "^(input|processing):" "$work/summary"
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/time"
