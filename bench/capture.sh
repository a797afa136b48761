#!/usr/bin/env bash
# The gamepad chord capture through SDL with a virtual controller: processor time while it waits (10 s) and the
# delay from a press to the reported chord.
#   QOR_BUILD_DIR  a configured build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
ninja -C "$build" qor_capture_bench >/dev/null
"$build/launcher/game/qor_capture_bench"
