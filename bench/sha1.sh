#!/usr/bin/env bash
# Times the library's SHA-1 (processor instructions where present, and the portable code) against `sha1sum`
# and `openssl sha1` over one ISO-sized file, checks that all digests agree, and prints the ratios.
#   QOR_BUILD_DIR  a configured build folder whose qor_disc_hash library is used (default: build)
#   BENCH_MIB   file size in MiB (default 600)
#   BENCH_DIR   where to build the input (default: a fresh temporary folder, removed afterwards)
#   BENCH_RUNS  runs of each program; the fastest counts (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
mib=${BENCH_MIB:-600}
runs=${BENCH_RUNS:-3}
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" qor_disc_hash >/dev/null
g++ -std=c++23 -O2 -I"$root" "$root/bench/sha1_bench.cpp" "$build/disc/libqor_disc_hash.a" -o "$work/sha1_bench"
cd "$work"
if [ ! -f input.bin ] || [ "$(stat -c %s input.bin)" -ne $((mib * 1048576)) ]; then
  echo "building a ${mib} MiB input..."
  head -c $((mib * 1048576)) /dev/urandom >input.bin
fi
cat input.bin >/dev/null  # into the page cache, so every program reads from memory

# fastest NAME COMMAND...: the best wall time in seconds over BENCH_RUNS runs; the digest goes to NAME.sum.
fastest() {
  local name=$1 best="" t
  shift
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >"$name.sum"
    end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

ours=$(fastest ours ./sha1_bench input.bin)
portable=$(fastest portable ./sha1_bench --portable input.bin)
coreutils=$(fastest coreutils sha1sum input.bin)
ssl=$(fastest openssl openssl sha1 -r input.bin)
digest=$(cut -c1-40 coreutils.sum)
for f in ours portable openssl; do
  [ "$(cut -c1-40 $f.sum)" = "$digest" ] || { echo "digest mismatch: $f gives $(cut -c1-40 $f.sum), sha1sum $digest" >&2; exit 1; }
done
awk -v mib="$mib" -v ours="$ours" -v portable="$portable" -v sha1sum="$coreutils" -v ssl="$ssl" 'BEGIN {
  printf "%-22s %8.3f s  %7.0f MiB/s\n", "ours (default engine)", ours, mib / ours
  printf "%-22s %8.3f s  %7.0f MiB/s\n", "ours (portable)", portable, mib / portable
  printf "%-22s %8.3f s  %7.0f MiB/s\n", "sha1sum", sha1sum, mib / sha1sum
  printf "%-22s %8.3f s  %7.0f MiB/s\n", "openssl sha1", ssl, mib / ssl
  printf "ratio ours/sha1sum: %.2f   ours/openssl: %.2f   portable/sha1sum: %.2f  (below 1 is faster)\n",
    ours / sha1sum, ours / ssl, portable / sha1sum
}'
