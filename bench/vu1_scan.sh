#!/usr/bin/env bash
# Times the VU1 image scan (vu1n-gen's first stage) over many image files on 1 and 8 reader threads, beside
# its floor: the same files only read (opened, sized, read, closed, as the scan reads them) on the same
# threads. The two alternate over several rounds (medians are printed), and the scan's result digest shows
# that every round and every thread count finds the same blocks.
#   QOR_BUILD_DIR  a configured build folder whose qor_generators_vu1 and qor_generators libraries are used (default: build)
#   BENCH_IMAGES   number of 16 KiB images (default 10000, 160 MiB)
#   BENCH_ROUNDS   alternating rounds per thread count (default 7)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
images=${BENCH_IMAGES:-10000}
rounds=${BENCH_ROUNDS:-7}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" qor_generators_vu1 qor_generators qor_common >/dev/null
g++ -std=c++23 -O2 -I"$root" "$root/bench/vu1_scan_bench.cpp" "$build/generators/libqor_generators_vu1.a" \
  "$build/generators/libqor_generators.a" "$build/common/libqor_common.a" -lfmt -licuuc -licui18n -pthread \
  -o "$work/vu1_scan_bench"
cd "$work"
if [ "$(find images -name '*.bin' 2>/dev/null | wc -l)" -ne "$images" ]; then
  rm -rf images
  echo "building ${images} images..."
  ./vu1_scan_bench --make images "$images"
fi
cat images/* >/dev/null  # into the page cache

for threads in 1 8; do
  ./vu1_scan_bench images "$threads" "$rounds" | tee "scan$threads.txt"
done
# The targets: 0.4 GB/s on 1 thread and 1.5 GB/s on 8, or half the floor where that is lower.
awk -v want1=0.4 -v want8=1.5 '
  { for (i = 1; i < NF; ++i) if ($(i + 1) == "GB/s;") rate[++n] = $i
    threads = $3; scan = rate[n - 1]; floor = rate[n]; want = threads == "1" ? want1 : want8
    if (floor / 2 < want) want = floor / 2
    printf "scan on %s thread(s): %.2f GB/s beside the floor %.2f GB/s (target at least %.2f GB/s)\n", threads, scan, floor, want }
' scan1.txt scan8.txt
