#!/usr/bin/env bash
# Times iop-gen over 40 module dumps of 1.5 MiB of R3000 code in all, beside mipsel-linux-gnu-objdump
# disassembling the same dumps, then times g++ -O1 compiling the generated sources of one 256 KiB module.
#   QOR_BUILD_DIR  a configured build folder whose discwright is used (default: build)
#   BENCH_DIR      where to build the inputs (default: a fresh temporary folder, removed afterwards)
#   BENCH_JOBS     compiler processes at once for the compile figure (default 4)
#   BENCH_RUNS     compiles of the 256 KiB module's sources; the median is printed (default 3)
#   BENCH_REFERENCE_DISCWRIGHT  another discwright (an older build, say) whose sources of the same module are
#                  compiled in turn with ours, run for run, and printed beside them
# Targets: iop-gen under 2 s; the 256 KiB module's sources under 60 s of compiler CPU time (user + sys, summed
# over the compiler processes, which a shared machine disturbs less than wall time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-${BUILD_DIR:-$root/build}}
jobs=${BENCH_JOBS:-4}
runs=${BENCH_RUNS:-3}
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
ninja -C "$build" discwright >/dev/null
discwright="$build/tool/discwright"

# Dumps of plausible code: the instruction mix of compiled IOP modules (ALU, loads and stores through a base
# register, short branches, calls and returns), the same for the same seed.
python3 - "$work" <<'PY'
import os, random, struct, sys
work = sys.argv[1]
rng = random.Random(1)
def word(i, n):
    k = rng.randrange(100)
    rs, rt, rd = rng.randrange(32), rng.randrange(32), rng.randrange(1, 28)
    if k < 35: return (rs << 21) | (rt << 16) | (rd << 11) | (rng.randrange(32) << 6) | rng.choice([0, 2, 3, 33, 35, 36, 37, 38, 42, 43])
    if k < 55: return (rng.choice([9, 10, 11, 12, 13, 15]) << 26) | (rs << 21) | (rd << 16) | rng.randrange(0x10000)
    if k < 70: return (rng.choice([32, 33, 35, 36, 37]) << 26) | (29 << 21) | (rd << 16) | (4 * rng.randrange(64))
    if k < 80: return (rng.choice([40, 41, 43]) << 26) | (29 << 21) | (rt << 16) | (4 * rng.randrange(64))
    if k < 90: return (rng.choice([4, 5, 6, 7]) << 26) | (rs << 21) | (rt << 16) | (rng.randrange(-40, 40) & 0xFFFF)
    if k < 93: return (3 << 26) | rng.randrange(1 << 20)
    if k < 95: return 0x03E00008
    return 0
def dump(ident, base, count):
    words = [word(i, count) for i in range(count)]
    data = struct.pack("<%dI" % count, *words)
    with open(os.path.join(work, "dumps", ident + ".bin"), "wb") as f: f.write(data)
    return "%s %x %x %x\n" % (ident, base, len(data), 0)
os.makedirs(os.path.join(work, "dumps"), exist_ok=True)
os.makedirs(os.path.join(work, "big"), exist_ok=True)
sizes = [rng.randrange(4096, 15000) for _ in range(40)]
scale = (1536 * 1024 // 4) / sum(sizes)
rows = "".join(dump("mod%02d_irx" % k, 0x10000 + 0x40000 * k, int(s * scale)) for k, s in enumerate(sizes))
open(os.path.join(work, "dumps", "modules.txt"), "w").write(rows)
row = dump("big_irx", 0x40000, 65536)
os.rename(os.path.join(work, "dumps", "big_irx.bin"), os.path.join(work, "big", "big_irx.bin"))
open(os.path.join(work, "big", "modules.txt"), "w").write(row)
PY
total=$(cat "$work"/dumps/*.bin | wc -c)
seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'; }
rm -rf "$work/out"
gen_time=$(seconds "$discwright" iop-gen "$work/dumps" "$work/out")
again_time=$(seconds "$discwright" iop-gen "$work/dumps" "$work/out")
objdump_time=$(seconds sh -c "for f in '$work'/dumps/*.bin; do mipsel-linux-gnu-objdump -D -b binary -m mips:3000 \"\$f\"; done")
lines=$(cat "$work"/out/*.cpp | wc -l)
awk -v t="$gen_time" -v r="$again_time" -v o="$objdump_time" -v b="$total" -v l="$lines" 'BEGIN {
  printf "iop-gen: %.2f MiB of text, 40 modules, %d lines written in %.3f s (target under 2 s); unchanged rerun %.3f s\n", b / 1048576, l, t, r
  printf "objdump disassembling the same dumps: %.3f s; iop-gen / objdump = %.2f\n", o, t / o }'

# One 256 KiB module: its main file and 16 part files of 8 chunks (512 words) apiece, compiled as the runtime
# would take them, with warnings as errors. Prints the median of the runs: CPU time, the largest file, wall time.
runtime="$root/generators/iop/tests/iop_runtime"
compile_runs() {  # folder: appends "cpu largest wall" of one compile of its sources to its runs.txt
  (cd "$1" && rm -f ./*.time && start=$(date +%s.%N) &&
    ls ./*.cpp | xargs -P "$jobs" -I{} sh -c \
      "/usr/bin/time -f '%U %S' -o {}.time g++ -std=c++17 -O1 -Wall -Wextra -Werror -I '$runtime' -c {} -o {}.o" &&
    end=$(date +%s.%N) &&
    awk -v a="$start" -v b="$end" '{ t = $1 + $2; sum += t; if (t > max) max = t } END {
      printf "%.2f %.2f %.2f\n", sum, max, b - a }' ./*.time >>runs.txt)
}
median() { sort -n "$1/runs.txt" | awk -v n="$runs" '{ r[NR] = $0 } END { print r[int((n + 1) / 2)] }'; }
"$discwright" iop-gen "$work/big" "$work/big-out" >/dev/null
if [ -n "${BENCH_REFERENCE_DISCWRIGHT:-}" ]; then
  "$BENCH_REFERENCE_DISCWRIGHT" iop-gen "$work/big" "$work/big-reference" >/dev/null
  rm -f "$work"/big-reference/iopn_registry.cpp
fi
rm -f "$work"/big-out/iopn_registry.cpp
files=$(ls "$work"/big-out/*.cpp | wc -l)
for run in $(seq "$runs"); do
  compile_runs "$work/big-out"
  if [ -n "${BENCH_REFERENCE_DISCWRIGHT:-}" ]; then compile_runs "$work/big-reference"; fi
done
median "$work/big-out" | awk -v n="$runs" -v f="$files" -v j="$jobs" '{
  printf "g++ -O1 on one 256 KiB module (%d files, 512 words per chunk): %.1f s of compiler CPU time (user+sys, median of %d; target under 60 s), %.1f s for the largest file, %.1f s on %d processes\n", f, $1, n, $2, $3, j }'
if [ -n "${BENCH_REFERENCE_DISCWRIGHT:-}" ]; then
  median "$work/big-reference" | awk -v n="$runs" '{
    printf "the same module from %s: %.1f s of compiler CPU time (median of %d), %.1f s for the largest file\n", ENVIRON["BENCH_REFERENCE_DISCWRIGHT"], $1, n, $2 }'
fi
