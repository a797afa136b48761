#!/usr/bin/env bash
# The launcher for a few seconds in a virtual X server with a fresh data folder: its window opens on the web
# interface, which calls bootstrap and reports startup_ready; then a second start hands --play over. Shows the
# start-up log and the data folder it made.
set -euo pipefail
launcher="$QOR_BUILD_DIR/launcher/shell/qor_launcher"
[ -x "$launcher" ] || { echo "== qor_launcher is not built; skipped"; exit 0; }
command -v Xvfb >/dev/null || { echo "== Xvfb is not installed; skipped"; exit 0; }
work="$QOR_WORK/launcher"
rm -rf "$work"
mkdir -p "$work/data" "$work/runtime"
chmod 700 "$work/runtime"

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp 2>"$work/xvfb.log" & echo "pid $!")
xvfb_pid="" display_number=""
for _ in 1 2; do
  read -r line <&3
  case "$line" in
    pid\ *) xvfb_pid=${line#pid } ;;
    *) display_number=$line ;;
  esac
done
export DISPLAY=":$display_number" XDG_RUNTIME_DIR="$work/runtime" QOR_LAUNCHER_DATA_DIR="$work/data"
export QOR_LAUNCHER_NO_UPDATE_CHECK=1
"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
cleanup() {
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

log="$work/data/logs/launcher-startup.log"
for _ in $(seq 1 100); do
  grep -q 'interface ready' "$log" 2>/dev/null && break
  sleep 0.1
done
echo "== qor_launcher --play (second start, hands its command line to the running launcher)"
"$launcher" --play && echo "second start exited with code $?"
sleep 1
if command -v import >/dev/null; then
  import -window root "$work/screen.png" && echo "== screenshot: $work/screen.png"
fi
echo "== $log"
cat "$log" 2>/dev/null || echo "(no start-up log)"
echo "== data folder"
(cd "$work/data" && find . -printf '%y %10s  %P\n' | sort -k3)
grep -q 'interface ready' "$log"
