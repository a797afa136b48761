#!/usr/bin/env bash
# The installer under load, beside plain peers:
#  - a fake install script prints 1,000,000 protocol lines as fast as it can, once into `cat` and once into
#    the installer (through the PowerShell stand-in): wall times and their ratio, the longest time the script
#    was blocked on a full pipe, the progress events sent to the page and the installer's peak RSS;
#  - a tree of 200 processes is ended by kill_process_tree, and the same tree by a plain group kill.
# Usage: bench/install.sh [build-dir] (default: $QOR_BUILD_DIR, else build). BENCH_LINES overrides the count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QOR_BUILD_DIR:-$root/build}}
lines=${BENCH_LINES:-1000000}
ninja -C "$build" qor_install_bench qor_test_pwsh >/dev/null
bench=$build/launcher/install/qor_install_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$build/launcher/install/fake_pwsh_bin:$PATH

start=$(date +%s.%N)
BENCH_BLOCK_FILE=$work/peer-block "$bench" writer "$lines" | cat >/dev/null
end=$(date +%s.%N)
peer=$(echo "$end - $start" | bc)

mkdir -p "$work/data/kit"
printf '#!/bin/bash\nBENCH_BLOCK_FILE=%q exec %q writer %q\n' "$work/block" "$bench" "$lines" >"$work/data/kit/install.ps1"
result=$("$bench" lines "$work/data" "$lines")
echo "$result"
ours=$(echo "$result" | awk '{print $4}')
echo "lines: cat ${peer}s, installer ${ours}s, ratio $(echo "scale=2; $ours / $peer" | bc)"
echo "longest block of the script: into cat $(cat "$work/peer-block") us, into the installer $(cat "$work/block") us"
echo "install.log lines: $(wc -l <"$work/data/logs/install.log")"

"$bench" tree 200
# The peer: the same kind of tree ended by one group kill from bash.
(
  cd "$work"
  setsid bash -c 'spawn() { local left=$1; [ $left -le 0 ] && return; echo $BASHPID >> tree.pids; ( spawn $(( (left - 1) / 2 )) ) & ( spawn $(( left - 1 - (left - 1) / 2 )) ) & sleep 300; }; spawn 200; wait' &
  leader=$!
  while [ "$(wc -l 2>/dev/null <tree.pids || echo 0)" -lt 200 ]; do sleep 0.01; done
  exec 2>/dev/null  # no job-control notice for the killed tree
  start=$(date +%s.%N)
  kill -KILL -- -"$leader"
  while pgrep -g "$leader" >/dev/null; do sleep 0.001; done
  end=$(date +%s.%N)
  wait "$leader" 2>/dev/null || true
  echo "group kill of 200 from bash: $(echo "$end - $start" | bc)s"
)
