#!/usr/bin/env bash
# The saves page's reads on a full card with 50 backups and on an ISO with 20 save-point pictures: the program
# makes its inputs (xorriso for the ISO) and prints the best of five runs against the targets.
#   QOR_BUILD_DIR  a configured build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" qor_saves_bench >/dev/null
"$build/launcher/game/qor_saves_bench" "$work"
