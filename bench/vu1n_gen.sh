#!/usr/bin/env bash
# Times vu1n-gen over many synthetic images on 8 processors: a cold run (no cache, every part file written),
# then warm runs (every image in the cache, every part file unchanged) alternating with the translation stage
# alone on 8 threads, the part of a warm run that no cache saves; the medians are printed side by side with
# the limit for a warm run. Last, the translation stage on 1 and 8 threads, with the speed-up.
#   QOR_BUILD_DIR  a configured build folder (default: build)
#   BENCH_IMAGES   number of 16 KiB images (default 10000)
#   BENCH_ROUNDS   alternating rounds (default 7)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
images=${BENCH_IMAGES:-10000}
rounds=${BENCH_ROUNDS:-7}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" qor_generators_vu1 qor_generators qor_common discwright >/dev/null
libs=("$build/generators/libqor_generators_vu1.a" "$build/generators/libqor_generators.a" "$build/common/libqor_common.a" -lfmt -licuuc -licui18n -pthread)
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
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }
cold=$(seconds taskset -c 0-7 "$build/tool/discwright" vu1n-gen out images)
summary=$("$build/tool/discwright" vu1n-gen out images)
echo "$summary"
: >warm.txt
: >translation.txt
for _ in $(seq "$rounds"); do
  seconds taskset -c 0-7 "$build/tool/discwright" vu1n-gen out images >>warm.txt
  echo >>warm.txt
  taskset -c 0-7 ./vu1n_translate_bench out/.vu1n-cache 8 | awk '{ print $6 }' >>translation.txt
done
warm=$(median <warm.txt)
translation=$(median <translation.txt)
echo "cold run on 8 processors: ${cold} s"
echo "warm run on 8 processors: ${warm} s (median of ${rounds}; limit 1 s), beside the translation stage alone on 8 threads: ${translation} s"
./vu1n_translate_bench out/.vu1n-cache 1 | tee t1.txt
./vu1n_translate_bench out/.vu1n-cache 8 | tee t8.txt
awk 'NR == FNR { one = $6; next } { printf "translation speed-up on 8 threads: %.2fx (target at least 6x)\n", one / $6 }' t1.txt t8.txt
