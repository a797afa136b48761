#!/usr/bin/env bash
# Launcher start to "interface ready" (the page's report after the first frame of the main window, as the
# start-up log gives it) beside a bare WebKitGTK window configured like the launcher's (bench/bare_webview.cpp:
# from its main to the first painted frame of a static page). Under Xvfb, they start in turn, RUNS starts each
# (default 8), each with its own session bus (as a desktop session has) and a fresh data folder; then each one's
# median and spread, and the ratio of the medians. The bare window is the floor no page in this web view can
# beat. A second bare window keeps WebKit's and GDK's GL defaults (hardware acceleration off, as the launcher
# was set up before it turned GL compositing and GDK's GL off); its ratio is printed too. Each round also starts the
# launcher a second time right after the first one is stopped (as a restart or a close and open again does, the
# first one's processes still ending): that median is printed apart. Every other launcher start follows a bare
# window, so two builds compared stand on the same footing.
#   QOR_BUILD_DIR         the build whose qor_launcher starts (default build/)
#   QOR_COMPARE_LAUNCHER  a second qor_launcher that takes its turn too (two builds compared in one run, since
#                         the load of a shared machine drifts)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
launcher="$build/launcher/shell/qor_launcher"
other=${QOR_COMPARE_LAUNCHER:-}
runs=${RUNS:-8}
[ -x "$launcher" ] || { echo "qor_launcher is not built in $build" >&2; exit 2; }
[ -z "$other" ] || [ -x "$other" ] || { echo "$other is not an executable" >&2; exit 2; }
. "$root/bench/xvfb_session.sh"
# shellcheck disable=SC2046
g++ -std=c++23 -O2 "$root/bench/bare_webview.cpp" -o "$work/bare_webview" $(pkg-config --cflags --libs webkit2gtk-4.1)

# One start of the launcher $1 in the folder $2; prints the milliseconds the start-up log gives.
launcher_once() {
  local run=$2 pid log ms
  mkdir -p "$run/data" "$run/rt"
  chmod 700 "$run/rt"
  XDG_RUNTIME_DIR="$run/rt" QOR_LAUNCHER_DATA_DIR="$run/data" setsid dbus-run-session -- "$1" >"$run/out" 2>&1 &
  pid=$!
  log="$run/data/logs/launcher-startup.log"
  for _ in $(seq 1 200); do
    grep -q 'interface ready' "$log" 2>/dev/null && break
    sleep 0.05
  done
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ms=$(sed -n 's/.*interface ready \([0-9]*\) ms after start.*/\1/p' "$log" 2>/dev/null | tail -n 1)
  [ -n "$ms" ] || { echo "$run: no 'interface ready' in the start-up log" >&2; cat "$run/out" >&2; return 1; }
  echo "$ms"
}

# One start of the bare window (arguments $2...) in the folder $1; it ends itself after its first frame.
bare_once() {
  local run=$1 ms
  shift
  mkdir -p "$run/rt"
  chmod 700 "$run/rt"
  XDG_RUNTIME_DIR="$run/rt" timeout 10 setsid dbus-run-session -- "$work/bare_webview" "$@" >"$run/out" 2>&1 || true
  ms=$(sed -n 's/^first frame \([0-9]*\) ms after start$/\1/p' "$run/out")
  [ -n "$ms" ] || { echo "$run: the bare window reported no frame" >&2; cat "$run/out" >&2; return 1; }
  echo "$ms"
}

median_of() {
  printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'
}

summary() {
  local name=$1
  shift
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "$name: median $(median_of "$@") ms (min $(head -n1 <<<"$sorted"), max $(tail -n1 <<<"$sorted")); each: $*"
}

bare=() bare_gl=() figures=() again=() others=()
for i in $(seq 1 "$runs"); do
  bare+=("$(bare_once "$work/bare$i")")
  figures+=("$(launcher_once "$launcher" "$work/run$i")")
  again+=("$(launcher_once "$launcher" "$work/again$i")")
  bare_gl+=("$(bare_once "$work/bare-gl$i" --webkit-gl)")
  [ -z "$other" ] || others+=("$(launcher_once "$other" "$work/other$i")")
done
floor=$(median_of "${bare[@]}")
floor_gl=$(median_of "${bare_gl[@]}")
ratios() {
  awk -v a="$(median_of "$@")" -v b="$floor" -v c="$floor_gl" \
    'BEGIN { printf "ratio to the bare web view: %.2f (to the one with GL defaults: %.2f)\n", a / b, a / c }'
}
echo "$runs starts each, in turn, under Xvfb"
summary "bare web view configured like the launcher's, start to first painted frame" "${bare[@]}"
summary "bare web view with WebKit's and GDK's GL defaults, start to first painted frame" "${bare_gl[@]}"
summary "$launcher, start to interface ready" "${figures[@]}"
ratios "${figures[@]}"
summary "$launcher again right after its own start, start to interface ready" "${again[@]}"
ratios "${again[@]}"
if [ -n "$other" ]; then
  summary "$other, start to interface ready" "${others[@]}"
  ratios "${others[@]}"
fi
