#!/usr/bin/env bash
# The texture pack's download (HTTPS from 127.0.0.1) beside curl -o /dev/null and curl -o FILE, and its
# extraction beside unzip -q, on the same archive and server: runs alternate, medians and ratios are printed,
# with the memory that the installations added.
#   QOR_BUILD_DIR  a configured build folder (default: build)
#   BENCH_MIB      the pack's size in MiB (default 500)
#   BENCH_RUNS     runs of each tool (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" qor_texture_bench >/dev/null
echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/launcher/online/qor_texture_bench" "$work" "${BENCH_MIB:-500}" "${BENCH_RUNS:-5}"
