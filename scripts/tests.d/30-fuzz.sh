#!/usr/bin/env bash
# Every libFuzzer target, built with clang 16 (14 cannot compile libstdc++ 12's C++23 headers) and run briefly from an empty corpus plus the seeds in fuzz/seeds.
set -euo pipefail
dir="$QOR_ROOT/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$QOR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON \
  -DQOR_TESTS=OFF -DQOR_LAUNCHER=OFF >/dev/null
fuzzers=$(cd "$QOR_ROOT/fuzz" && ls fuzz_*.cpp 2>/dev/null | sed 's/\.cpp$//' || true)
[ -n "$fuzzers" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$dir" -j "$(nproc)" --target $fuzzers
# The fuzz targets are compiled only here: every file they opened must follow the layering too.
python3 "$QOR_ROOT/scripts/check_layers.py" "$QOR_ROOT" --build "$dir" | grep -v '^ok '
seconds=${QOR_FUZZ_SECONDS:-20}
for f in $fuzzers; do
  corpus=$(mktemp -d)
  [ -d "$QOR_ROOT/fuzz/seeds/$f" ] && cp -r "$QOR_ROOT/fuzz/seeds/$f/." "$corpus/"
  echo "-- $f for ${seconds}s"
  "$dir/fuzz/$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
