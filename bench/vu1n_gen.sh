#!/usr/bin/env bash
# Times vu1n-gen over many synthetic images: a cold run (no cache), a warm run (every image in the cache, only
# translation and unchanged part files), each on 8 processors, and the translation stage alone on 1 and 8
# threads, with the speed-up.
#   QOR_BUILD_DIR  a configured build folder (default: build)
#   BENCH_IMAGES   number of 16 KiB images (default 10000)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
images=${BENCH_IMAGES:-10000}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" qor_generators qor_common discwright >/dev/null
libs=("$build/generators/libqor_generators.a" "$build/common/libqor_common.a" -lfmt -licuuc -licui18n -pthread)
g++ -std=c++23 -O2 -I"$root" "$root/bench/vu1_scan_bench.cpp" "${libs[@]}" -o "$work/vu1_scan_bench"
g++ -std=c++23 -O2 -I"$root" "$root/bench/vu1n_translate_bench.cpp" "${libs[@]}" -o "$work/vu1n_translate_bench"
cd "$work"
if [ "$(find images -name '*.bin' 2>/dev/null | wc -l)" -ne "$images" ]; then
  rm -rf images
  echo "building ${images} images..."
  ./vu1_scan_bench --make images "$images"
fi
cat images/* >/dev/null  # into the page cache
rm -rf out

seconds() { local s=$(date +%s.%N); "$@" >/dev/null; local e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f", b - a }'; }
cold=$(seconds taskset -c 0-7 "$build/tool/discwright" vu1n-gen out images)
summary=$("$build/tool/discwright" vu1n-gen out images)
warm=$(seconds taskset -c 0-7 "$build/tool/discwright" vu1n-gen out images)
echo "$summary"
echo "cold run on 8 processors: ${cold} s (target under 10 s)"
echo "warm run on 8 processors: ${warm} s (target under 1 s)"
./vu1n_translate_bench out/.vu1n-cache 1 | tee t1.txt
./vu1n_translate_bench out/.vu1n-cache 8 | tee t8.txt
awk 'NR == FNR { one = $6; next } { printf "translation speed-up on 8 threads: %.2fx (target at least 6x)\n", one / $6 }' t1.txt t8.txt
