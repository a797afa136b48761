#!/usr/bin/env bash
# Launcher start to "interface ready" (the page's report after its first frame), as the start-up log measures
# it: 10 starts under Xvfb, each with a fresh data folder and its own session bus (as a desktop session has),
# then the median and the spread. QOR_BUILD_DIR names the build (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
launcher="$build/launcher/shell/qor_launcher"
runs=${RUNS:-10}
[ -x "$launcher" ] || { echo "qor_launcher is not built in $build" >&2; exit 2; }
. "$root/bench/xvfb_session.sh"

figures=()
for i in $(seq 1 "$runs"); do
  run="$work/run$i"
  mkdir -p "$run/data" "$run/rt"
  chmod 700 "$run/rt"
  XDG_RUNTIME_DIR="$run/rt" QOR_LAUNCHER_DATA_DIR="$run/data" setsid dbus-run-session -- "$launcher" \
    >"$run/out" 2>&1 &
  pid=$!
  log="$run/data/logs/launcher-startup.log"
  for _ in $(seq 1 200); do
    grep -q 'interface ready' "$log" 2>/dev/null && break
    sleep 0.05
  done
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ms=$(sed -n 's/.*interface ready \([0-9]*\) ms after start.*/\1/p' "$log" 2>/dev/null | tail -n 1)
  [ -n "$ms" ] || { echo "run $i: no 'interface ready' in the start-up log" >&2; cat "$run/out" >&2; exit 1; }
  figures+=("$ms")
done
sorted=$(printf '%s\n' "${figures[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
echo "launcher start to interface ready, $runs starts: median ${median} ms (min $(head -n1 <<<"$sorted"), max $(tail -n1 <<<"$sorted")); each: ${figures[*]}"
