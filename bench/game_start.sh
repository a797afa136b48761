#!/usr/bin/env bash
# Game start cost: from the moment the launcher's direct start begins the game start (its start-up log gives
# the instant in nanoseconds) to the first instruction of the game (the game stand-in of the game tests writes
# its own instant to started-ns), over 10 starts under Xvfb; prints the median beside the 30 ms target. While
# the stand-in waits, the launcher's CPU time is sampled twice, 2 s apart: the game's watcher blocks, so the
# difference shows what the launcher spends while a game runs. QOR_BUILD_DIR names the build (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
launcher="$build/launcher/shell/qor_launcher"
game="$build/launcher/game/fake_game_bin/fake-game.exe"
runs=${RUNS:-10}
[ -x "$launcher" ] || { echo "qor_launcher is not built in $build" >&2; exit 2; }
[ -x "$game" ] || { echo "the game stand-in is not built in $build (ninja qor_test_fake_game)" >&2; exit 2; }
. "$root/bench/xvfb_session.sh"

# An installation whose ELF passes the identity check: the 4 bytes after the header make the XOR word right.
install="$work/install"
mkdir -p "$install/game"
cp "$game" "$install/qor-2005.exe"
echo iso >"$install/Qor Valen.iso"
word=$(grep -o 'EXPECTED_ELF_WORD = 0x[0-9A-Fa-f]*' "$root/disc/elfcheck/elfcheck.hpp" | sed 's/.*0x//')
python3 - "$install/game/SCUS_912.04" "$word" <<'PY'
import struct, sys
head = b"\x7fELF\x01\x01\x01\x00"
w = 0
for i in range(0, len(head), 4): w ^= struct.unpack("<I", head[i:i+4])[0]
open(sys.argv[1], "wb").write(head + struct.pack("<I", w ^ int(sys.argv[2], 16)))
PY

figures=() idle_ticks=()
for i in $(seq 1 "$runs"); do
  run="$work/run$i"
  mkdir -p "$run/data" "$run/rt"
  chmod 700 "$run/rt"
  printf 'sleep 2500\n' >"$run/data/behaviour.txt"
  printf '{"elf":"%s","executable":"%s","minimizeOnPlay":false}' "$install/game/SCUS_912.04" \
    "$install/qor-2005.exe" >"$run/data/settings.json"
  XDG_RUNTIME_DIR="$run/rt" QOR_LAUNCHER_DATA_DIR="$run/data" setsid "$launcher" --play >"$run/out" 2>&1 &
  pid=$!
  log="$run/data/logs/launcher-startup.log"
  for _ in $(seq 1 200); do
    [ -s "$run/data/started-ns" ] && grep -q 'game start began' "$log" 2>/dev/null && break
    sleep 0.05
  done
  cpu_a=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  sleep 2
  cpu_b=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  began=$(sed -n 's/.*game start began at \([0-9]*\) ns$/\1/p' "$log" 2>/dev/null | tail -n 1)
  first=$(cat "$run/data/started-ns" 2>/dev/null || true)
  [ -n "$began" ] && [ -n "$first" ] || { echo "run $i: no start instant or no game stamp" >&2; cat "$run/out" >&2; exit 1; }
  figures+=("$(( (first - began) / 1000 ))")
  idle_ticks+=("$(( cpu_b - cpu_a ))")
done
sorted=$(printf '%s\n' "${figures[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
echo "game start to the game's first instruction: median $(( median / 1000 )).$(( median % 1000 / 100 )) ms" \
     "(min $(( $(printf '%s\n' "$sorted" | head -n 1) / 1000 )) ms, max $(( $(printf '%s\n' "$sorted" | tail -n 1) / 1000 )) ms)" \
     "over $runs starts; target 30 ms, ratio $(awk -v m="$median" 'BEGIN{printf "%.2f", m/30000}')"
echo "launcher CPU while the game runs: $(printf '%s ' "${idle_ticks[@]}")clock ticks per 2 s (one per start)"
