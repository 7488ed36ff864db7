#!/bin/sh
# Detection on tracks built from real drum samples (Debian's hydrogen-drumkits): each case is
# rendered through palvoro-render with the defaults, with Learn on the same track, and with
# Learn and eight marks, and scored against its sample start times. Prints one table.
#   bench/real_drums.sh [BUILD_DIR] [real_drum_bench options, e.g. --only Pacific --keep DIR]
# The build needs -DPALVORO_BENCH=ON. Not run by CI.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
kits=/usr/share/hydrogen/data/drumkits
if [ ! -f "$kits/BJA_Pacific/drumkit.xml" ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    hydrogen-drumkits >/dev/null
fi
cmake --build "$build" --target real_drum_bench palvoro-render >/dev/null
exec "$build/bench/real_drum_bench" --kits "$kits" --render "$build/palvoro-render" "$@"
