#!/usr/bin/env bash
# Times `discwright xdelta-apply` against `xdelta3 -d` on one ISO-sized image and a patch of a few thousand
# scattered edits made by xdelta3, checks that both write the same bytes, and prints the ratio.
#   DISCWRIGHT  the tool to time (default: build/tool/discwright)
#   BENCH_MIB   image size in MiB (default 600)
#   BENCH_DIR   where to build the inputs (default: a fresh temporary folder, removed afterwards)
#   BENCH_RUNS  runs of each program; the fastest counts (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${DISCWRIGHT:-${QOR_BUILD_DIR:-$root/build}/tool/discwright}
mib=${BENCH_MIB:-600}
runs=${BENCH_RUNS:-3}
command -v xdelta3 >/dev/null || { echo "xdelta3 is not installed" >&2; exit 1; }
[ -x "$tool" ] || { echo "no discwright at $tool (set DISCWRIGHT)" >&2; exit 1; }
if [ -n "${BENCH_DIR:-}" ]; then work=$BENCH_DIR; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
cd "$work"

if [ ! -f base.iso ] || [ "$(stat -c %s base.iso)" -ne $((mib * 1048576)) ]; then
  echo "building a ${mib} MiB image and its edited copy..."
  python3 - "$mib" <<'PY'
import os, random, sys
mib = int(sys.argv[1])
rng = random.Random(2005)
sector = 2048
with open("base.iso", "wb") as f:
    # Sectors of noise (compressed game data), text and zeros, in runs as files lie on a disc.
    written = 0
    total = mib * 1048576
    while written < total:
        kind = rng.random()
        run = min(rng.randint(16, 4096) * sector, total - written)
        if kind < 0.6:
            block = os.urandom(run)
        elif kind < 0.8:
            block = (b"QOR VALEN LEVEL SCRIPT %08d\n" % written) * (run // 32 + 1)
            block = block[:run]
        else:
            block = bytes(run)
        f.write(block)
        written += run
size = os.path.getsize("base.iso")
data = bytearray(open("base.iso", "rb").read())
# A few thousand scattered edits, some inserts and deletions, like a translation patch.
for _ in range(4000):
    at = rng.randrange(size - 64)
    n = rng.randint(1, 48)
    data[at:at + n] = os.urandom(n)
for _ in range(40):
    at = rng.randrange(len(data))
    data[at:at] = os.urandom(rng.randint(16, 20000))
    at = rng.randrange(len(data) - 30000)
    del data[at:at + rng.randint(16, 20000)]
open("target.iso", "wb").write(data)
PY
  rm -f patch.xdelta
fi
[ -f patch.xdelta ] || xdelta3 -f -e -S none -s base.iso target.iso patch.xdelta
echo "patch: $(stat -c %s patch.xdelta) bytes for $(stat -c %s target.iso) bytes of output"

now() { echo "$EPOCHREALTIME"; }
best_ours=""; best_theirs=""
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
for i in $(seq "$runs"); do
  rm -f ours.iso theirs.iso
  t0=$(now); "$tool" xdelta-apply patch.xdelta base.iso ours.iso >/dev/null; t1=$(now)
  xdelta3 -f -d -s base.iso patch.xdelta theirs.iso; t2=$(now)
  ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  theirs=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
  printf 'run %d: discwright %.3f s, xdelta3 -d %.3f s\n' "$i" "$ours" "$theirs"
  best_ours=$(min "$best_ours" "$ours"); best_theirs=$(min "$best_theirs" "$theirs")
done
cmp ours.iso theirs.iso >/dev/null || { echo "outputs differ" >&2; exit 1; }
cmp ours.iso target.iso >/dev/null || { echo "output differs from the target" >&2; exit 1; }
printf 'identical output; best discwright %.3f s, best xdelta3 -d %.3f s, ratio (discwright / xdelta3) %.2f\n' \
  "$best_ours" "$best_theirs" "$(awk -v a="$best_ours" -v b="$best_theirs" 'BEGIN { print a / b }')"
