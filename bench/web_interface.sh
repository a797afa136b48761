#!/usr/bin/env bash
# The web interface's speed figures, each beside its target:
#   1. start-up: qor_launcher under Xvfb, from the process start to the first frame of the main window (the
#      "interface ready ... ms after start" line that the page's startup_ready report writes), best of BENCH_RUNS;
#   2. the built page's JavaScript after Brotli (quality 11, as the launcher embeds it);
#   3. the longest frame while the mock backend runs a long job with a progress event every 100 ms
#      (Chromium, long-animation-frame entries; bench/web_frames.mjs);
#   4. the setup wizard: each step from its button to its painted frame, and the frame rate while installation
#      progress arrives every 50 ms (bench/web_wizard.mjs);
#   5. switching between sections to the next frame, and the Controls page to its first frame and to the frame
#      with all 31 key-binding rows, medians (bench/web_sections.mjs).
#   QOR_BUILD_DIR  a configured build folder (default: build)
#   BENCH_RUNS     launcher starts (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
runs=${BENCH_RUNS:-5}
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }
ninja -C "$build" qor_launcher >/dev/null
work=$(mktemp -d)
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp 2>"$work/xvfb.log" & echo "pid $!")
for _ in 1 2; do
  read -r line <&3
  case "$line" in pid\ *) xvfb_pid=${line#pid } ;; *) display=":$line" ;; esac
done

best="" figures=()
for i in $(seq "$runs"); do
  data="$work/data$i"
  mkdir -p "$data" "$work/runtime$i"
  chmod 700 "$work/runtime$i"
  DISPLAY=$display XDG_RUNTIME_DIR="$work/runtime$i" QOR_LAUNCHER_DATA_DIR="$data" QOR_LAUNCHER_NO_UPDATE_CHECK=1 \
    HOME="$work" "$build/launcher/shell/qor_launcher" >"$work/launcher$i.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q 'interface ready' "$data/logs/launcher-startup.log" 2>/dev/null && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ms=$(sed -n 's/.*interface ready \([0-9]*\) ms after start.*/\1/p' "$data/logs/launcher-startup.log" | tail -1)
  [ -n "$ms" ] || { echo "run $i: no start-up report" >&2; continue; }
  echo "run $i: first frame of the main window $ms ms after start"
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  figures+=("$ms")
done
[ -n "$best" ] || { echo "the interface never reported its first frame" >&2; exit 1; }
# The median beside the best: on a loaded machine the best start says what the code can do, the median what a
# user sees.
median=$(printf '%s\n' "${figures[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}')
awk -v b="$best" -v m="$median" 'BEGIN { printf "start-up: best %d ms, median %d ms, target 600 ms, ratio %.2f (median %.2f)\n", b, m, b / 600, m / 600 }'

dist="$build/launcher/web/dist"
node -e '
  const fs = require("fs"), zlib = require("zlib"), path = require("path");
  const dir = path.join(process.argv[1], "assets");
  let total = 0;
  for (const f of fs.readdirSync(dir).filter((f) => f.endsWith(".js"))) {
    total += zlib.brotliCompressSync(fs.readFileSync(path.join(dir, f)), { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  console.log(`script after Brotli: ${(total / 1024).toFixed(1)} KiB, target 400 KiB, ratio ${(total / 1024 / 400).toFixed(2)}`);
' "$dist"

QOR_WEB_DIST="$dist" node "$root/bench/web_frames.mjs"
QOR_WEB_DIST="$dist" node "$root/bench/web_wizard.mjs"
QOR_WEB_DIST="$dist" node "$root/bench/web_sections.mjs"
