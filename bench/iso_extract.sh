#!/usr/bin/env bash
# iso-extract beside bsdtar and 7z on one ~600 MiB ISO 9660 image of random, text-like and zero files.
# The image is built once (xorriso) and kept in the work folder; each tool then extracts it into a fresh
# folder on the same file system (the previous output deleted first), warm cache, and the median of $RUNS
# whole-process runs counts; the outputs are checked against the source byte for byte.
#   QOR_BUILD_DIR  build folder holding tool/discwright (default: build)
#   BENCH_DIR      work folder (default: /tmp/qor-bench-iso)
#   RUNS           runs per tool (default: 7)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QOR_BUILD_DIR:-$root/build}"
tool="$build/tool/discwright"
work="${BENCH_DIR:-/tmp/qor-bench-iso}"
runs="${RUNS:-7}"
[ -x "$tool" ] || { echo "build discwright first: $tool" >&2; exit 1; }
for p in xorriso bsdtar 7z python3; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }; done
mkdir -p "$work"
cd "$work"

if [ ! -f disc.iso ]; then
  echo "building the image in $work ..."
  rm -rf src && mkdir -p src
  python3 - <<'EOF'
import os, random
random.seed(2005)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
words = [b"vertex", b"texture", b"sound", b"stage", b"enemy", b"door", b"light", b"cutscene", b"\n", b"0x1f40"]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(random.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:n])
# Large streams: random (video, audio), text-like (scripts) and zero-filled (padding).
for i in range(4):
    put(f"src/STREAM/MOVIE{i}.PSS", os.urandom(80 << 20))
put("src/DATA/SCRIPT.TXT", text(60 << 20))
put("src/DATA/LEVELS.BIN", text(40 << 20))
put("src/PAD/DUMMY.DAT", bytes(100 << 20))
# Many small files in nested folders.
for d in range(20):
    for f in range(100):
        n = random.choice([0, 100, 2048, 5000, 30000, 120000])
        data = os.urandom(n) if f % 2 else text(n)
        put(f"src/ASSETS/D{d:02d}/SUB/F{f:03d}.DAT", data)
put("src/SYSTEM.CNF", b"BOOT2 = cdrom0:\\SLUS_000.00;1\r\nVER = 1.00\r\n")
EOF
  xorriso -as mkisofs -quiet -iso-level 3 -o disc.iso src 2>/dev/null
fi
size_mib=$(( $(stat -c %s disc.iso) / 1048576 ))
files=$(find src -type f | wc -l)
echo "image: $size_mib MiB, $files files"
cat disc.iso >/dev/null  # warm the cache for every tool alike

# One whole-process run of "$@" into a fresh out/ folder; prints the wall time in seconds. The output is checked
# against the source byte for byte (the layout files and letter case aside).
timed() {
  local name=$1; shift
  rm -rf out && mkdir out && sync
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  if ! diff -rq src out >/dev/null 2>&1; then
    echo "$name: output differs from the source" >&2
    diff -rq src out | head -5 >&2
    exit 1
  fi
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }

# The tools take turns, so that a change in the machine's load touches all three alike.
ours=() bsd=() sevenz=()
for _ in $(seq "$runs"); do
  ours+=("$(timed discwright "$tool" iso-extract disc.iso out)")
  bsd+=("$(timed bsdtar bsdtar -xf disc.iso -C out)")
  sevenz+=("$(timed 7z 7z x -y -oout disc.iso)")
done
rm -rf out
t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_bsdtar=$(printf '%s\n' "${bsd[@]}" | median)
t_7z=$(printf '%s\n' "${sevenz[@]}" | median)
echo "runs (s): discwright ${ours[*]}; bsdtar ${bsd[*]}; 7z ${sevenz[*]}"

printf '%-22s %8.3f s\n' "discwright iso-extract" "$t_ours" "bsdtar -xf" "$t_bsdtar" "7z x" "$t_7z"
printf 'ratio discwright/bsdtar: %.2f\n' "$(echo "$t_ours / $t_bsdtar" | bc -l)"
printf 'ratio discwright/7z:     %.2f\n' "$(echo "$t_ours / $t_7z" | bc -l)"
