#!/usr/bin/env bash
# Times the VU1 image scan (vu1n-gen's first stage) over many image files on 1 and 8 reader threads, beside
# `cat` reading the same files, and prints the aggregate rates.
#   QOR_BUILD_DIR  a configured build folder whose qor_generators library is used (default: build)
#   BENCH_IMAGES   number of 16 KiB images (default 10000, 160 MiB)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
images=${BENCH_IMAGES:-10000}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" qor_generators qor_common >/dev/null
g++ -std=c++23 -O2 -I"$root" "$root/bench/vu1_scan_bench.cpp" "$build/generators/libqor_generators.a" \
  "$build/common/libqor_common.a" -lfmt -licuuc -licui18n -pthread -o "$work/vu1_scan_bench"
cd "$work"
if [ "$(find images -name '*.bin' 2>/dev/null | wc -l)" -ne "$images" ]; then
  rm -rf images
  echo "building ${images} images..."
  ./vu1_scan_bench --make images "$images"
fi
cat images/* >/dev/null  # into the page cache

start=$(date +%s.%N)
find images -name '*.bin' -print0 | xargs -0 -P 8 cat >/dev/null
end=$(date +%s.%N)
cat_time=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
./vu1_scan_bench images 1
./vu1_scan_bench images 8 | tee scan8.txt
awk -v n="$images" -v t="$cat_time" 'BEGIN { printf "cat on 8 processes: %.3f s, %.2f GB/s\n", t, 16384 * n / t / 1e9 }'
awk '{ for (i = 1; i <= NF; ++i) if ($(i + 1) == "GB/s,") printf "scan on 8 threads: %.2f GB/s (target at least 1 GB/s)\n", $i }' scan8.txt
