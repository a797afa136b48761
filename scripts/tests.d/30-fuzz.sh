#!/usr/bin/env bash
# Every libFuzzer target, built with clang 16 (14 cannot compile libstdc++ 12's C++23 headers) and run briefly from an empty corpus plus the seeds in fuzz/seeds.
# The launcher is configured too: the targets of its readers link its subsystems (only what they need is built).
set -euo pipefail
dir="$QOR_ROOT/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$QOR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON \
  -DQOR_TESTS=OFF -DQOR_LAUNCHER=ON >/dev/null
fuzzers=$(cd "$QOR_ROOT/fuzz" && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
[ -n "$fuzzers" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$dir" -j "$(nproc)" --target $fuzzers
# The fuzz targets are compiled only here: every file they opened must follow the layering too.
python3 "$QOR_ROOT/scripts/check_layers.py" "$QOR_ROOT" --build "$dir" | grep -v '^ok '
# The stage's time stays about what it was with fewer targets: each runs for a shorter while.
seconds=${QOR_FUZZ_SECONDS:-13}
for f in $fuzzers; do
  corpus=$(mktemp -d)
  [ -d "$QOR_ROOT/fuzz/seeds/$f" ] && cp -r "$QOR_ROOT/fuzz/seeds/$f/." "$corpus/"
  # Hunks for the codec target: a zlib (raw deflate) hunk of one CD frame, and the same bytes as a CD hunk
  # (cdzl: an empty ECC bitmap, the sector data's length, then the sector data and the subcode each deflated).
  if [ "$f" = fuzz_chd_codecs ]; then
    python3 - "$corpus" <<'PY'
import sys, zlib
def deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()
frame = bytes((i * 7) & 0xFF for i in range(2448))
open(sys.argv[1] + "/zlib", "wb").write(b"\x00" + deflate(frame))
sectors, subcode = deflate(frame[:2352]), deflate(frame[2352:])
open(sys.argv[1] + "/cdzl", "wb").write(b"\x05" + b"\x00" + len(sectors).to_bytes(2, "big") + sectors + subcode)
PY
  fi
  echo "-- $f for ${seconds}s"
  "$dir/fuzz/$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
