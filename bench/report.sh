#!/usr/bin/env bash
# A session report export over 50 MiB of logs: its time and peak memory against the targets (the logs are read
# only where their cut keeps them).
#   QOR_BUILD_DIR  a configured build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" qor_report_bench >/dev/null
"$build/launcher/report/qor_report_bench" "$work"
