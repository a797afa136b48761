#!/usr/bin/env bash
# The background optimizer under load, beside plain peers:
#  - a decision tick over 100,000 capture files (cold and cached count) beside `find | wc -l` on the same folder;
#  - the longest optimizer call a command makes while an optimize run streams 100,000 output lines.
# Usage: bench/optimizer.sh [build-dir] (default: $QOR_BUILD_DIR, else build). BENCH_CAPTURES and BENCH_LINES
# override the counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QOR_BUILD_DIR:-$root/build}}
captures=${BENCH_CAPTURES:-100000}
lines=${BENCH_LINES:-100000}
ninja -C "$build" qor_optimizer_bench qor_test_pwsh >/dev/null
bench=$build/launcher/optimizer/qor_optimizer_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$build/launcher/install/fake_pwsh_bin:$PATH

mkdir -p "$work/game/vu1_captures"
(cd "$work/game/vu1_captures" && seq -f 'vu1_%06g.bin' 1 "$captures" | xargs touch)
start=$(date +%s.%N)
find "$work/game/vu1_captures" -maxdepth 1 -type f -name 'vu1_*.bin' | wc -l >/dev/null
end=$(date +%s.%N)
peer=$(echo "($end - $start) * 1000" | bc)
"$bench" tick "$work/game"
echo "find | wc -l: ${peer} ms"

mkdir -p "$work/kit"
cat >"$work/kit/install.ps1" <<SCRIPT
#!/bin/bash
seq -f '[%g/$lines] compiling unit' 1 $lines
exit 0
SCRIPT
"$bench" lock "$work/game" "$work/kit/install.ps1" "$work/optimize.log"
echo "optimize.log lines: $(wc -l <"$work/optimize.log")"
