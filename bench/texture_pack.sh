#!/usr/bin/env bash
# The texture pack's download (HTTPS from 127.0.0.1) and extraction beside curl -o /dev/null and unzip -q on the
# same archive and server, with the launcher side's peak memory.
#   QOR_BUILD_DIR  a configured build folder (default: build)
#   BENCH_MIB      the pack's size in MiB (default 500)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" qor_texture_bench >/dev/null
"$build/launcher/services/qor_texture_bench" "$work" "${BENCH_MIB:-500}"
