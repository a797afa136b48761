#!/usr/bin/env bash
# Times `discwright vu1-manifest extend` with many captures and `vu1-manifest apply` of the grown manifest,
# checks that apply rebuilds every capture byte for byte, and prints the times beside their targets and beside
# `cp` writing the same image files (the floor set by the file system).
#   QOR_BUILD_DIR  a configured build folder whose discwright is used (default: build)
#   BENCH_IMAGES   number of captures (default 2000)
#   BENCH_ELF_MIB  size of the synthetic ELF in MiB (default 5)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
images=${BENCH_IMAGES:-2000}
elf_mib=${BENCH_ELF_MIB:-5}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi

ninja -C "$build" discwright >/dev/null
dw=$build/tool/discwright
cd "$work"
rm -rf caps images copy
echo "building a ${elf_mib} MiB ELF and ${images} captures..."
python3 - "$elf_mib" "$images" <<'PY'
import os, random, sys
elf_mib, count = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(1)
elf = bytearray(rng.randbytes(elf_mib << 20))
open("game.elf", "wb").write(elf)
os.makedirs("caps", exist_ok=True)
words = len(elf) // 8
for n in range(count):
    image = bytearray(16384)
    pos = 8 * rng.randrange(0, 64)
    while pos < 16384:
        length = min(8 * rng.randrange(1, 200), 16384 - pos)
        src = 8 * rng.randrange(0, words - length // 8)
        image[pos:pos + length] = elf[src:src + length]
        pos += length + 8 * rng.randrange(0, 16)
    open(f"caps/cap_{n:05d}.bin", "wb").write(image)
PY
printf 'V 1\n' >empty.manifest
cat game.elf caps/* >/dev/null  # into the page cache

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
start=$(date +%s.%N)
"$dw" vu1-manifest extend game.elf empty.manifest caps grown.manifest
extend=$(seconds "$start" "$(date +%s.%N)")
start=$(date +%s.%N)
"$dw" vu1-manifest apply game.elf grown.manifest images
apply=$(seconds "$start" "$(date +%s.%N)")
start=$(date +%s.%N)
cp -r images copy
copy=$(seconds "$start" "$(date +%s.%N)")

# Every capture is rebuilt under its content name.
"$dw" vu1-manifest verify game.elf grown.manifest caps

awk -v n="$images" -v extend="$extend" -v apply="$apply" -v copy="$copy" 'BEGIN {
  printf "%-34s %8.3f s  (target under 5 s)\n", "extend, " n " captures", extend
  printf "%-34s %8.3f s  (target under 1 s)\n", "apply, " n " images", apply
  printf "%-34s %8.3f s\n", "cp -r of the same images", copy
  printf "ratio apply/cp: %.2f\n", apply / copy
}'
