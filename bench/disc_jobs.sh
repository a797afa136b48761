#!/usr/bin/env bash
# The launcher's disc-image work on large inputs, each beside its target or peer in one run:
#  - the check of a 4 GiB image (a real ISO head, the rest holes) and of a CHD of a disc of 1 to 2 GiB (targets:
#    under 20 ms and 100 ms);
#  - the CHD job against `discwright chd-extract` (same speed) and `chdman extractcd` (5x slower on 8 cores or
#    more), with the share of the time its progress events cost (target: under 1%);
#  - the image search over a tree of 200,000 files in 20,000 folders against `find` walking the same roots to
#    the same depths (target: no slower).
# Usage: bench/disc_jobs.sh [build-dir] (default: $QOR_BUILD_DIR, else build). Needs chdman, xorriso, python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QOR_BUILD_DIR:-$root/build}}
ninja -C "$build" qor_disc_bench discwright >/dev/null
bench=$build/launcher/disc_jobs/qor_disc_bench
dw=$build/tool/discwright
work=${QOR_BENCH_DIR:-/tmp/qor-bench-disc}
mkdir -p "$work"
cd "$work"
ratio() { echo "$1 / $2" | bc -l; }

# A disc with SYSTEM.CNF, a 4 MiB boot executable, system libraries, text and random data; the digest of its boot name and
# executable makes it the accepted disc for the job.
if [ ! -f game.iso ]; then
  rm -rf tree && mkdir -p tree/DATA
  printf 'BOOT2 = cdrom0:\\SCUS_912.04;1\r\nVER = 1.00\r\n' > tree/SYSTEM.CNF
  head -c 4194304 /dev/urandom > tree/SCUS_912.04
  head -c 100000000 /dev/urandom | base64 > tree/DATA/TEXT.TXT
  head -c 100000000 /dev/urandom > tree/DATA/RANDOM.BIN
  (find /usr/lib -type f -size +64k 2>/dev/null || true) | head -n 400 > libs.txt || true
  while read -r f; do
    cp "$f" "tree/DATA/$(echo "$f" | md5sum | cut -c1-8).BIN" 2>/dev/null || true
  done < libs.txt
  rm -f libs.txt
  xorriso -as mkisofs -quiet -o game.iso tree 2>/dev/null
  (printf 'SCUS_912.04'; cat tree/SCUS_912.04) | md5sum | cut -c1-32 > digest.txt
  rm -rf tree
fi
[ -f game.chd ] || chdman createcd -i game.iso -o game.chd -f >/dev/null 2>&1
digest=$(cat digest.txt)
echo "ISO $(($(stat -c %s game.iso) / 1048576)) MiB, CD CHD $(($(stat -c %s game.chd) / 1048576)) MiB, $(nproc) processors"

# The check: a sparse 4 GiB image with the real head, and the CHD.
cp game.iso big.iso && truncate -s 4G big.iso
echo "check of a 4 GiB ISO: $("$bench" check big.iso 20)" | cut -c1-60
echo "check of the CHD:     $("$bench" check game.chd 20)" | cut -c1-60
rm -f big.iso

# The CHD job against the console tool and chdman (best of two runs each).
# shellcheck source=bench/timing.sh
. "$root/bench/timing.sh"
job_run() { rm -rf job && mkdir -p job && ln -f game.chd job/game.chd && "$bench" chd-job job/game.chd "$digest"; }
mkdir -p job && ln -f game.chd job/game.chd
echo "CHD job once: $("$bench" chd-job job/game.chd "$digest" | head -1)"
cmp -s job/game.iso game.iso || { echo "the job's ISO differs from the source"; exit 1; }
rm -rf job
job=$(seconds "" job_run)
tool=$(seconds "out.iso" "$dw" chd-extract game.chd out.iso)
peer=$(seconds "peer.bin peer.cue" chdman extractcd -i game.chd -o peer.cue -ob peer.bin -f)
printf 'CHD job %.2f s   discwright chd-extract %.2f s (ratio %.2f)   chdman extractcd %.2f s (ratio %.1fx)\n' \
  "$job" "$tool" "$(ratio "$job" "$tool")" "$peer" "$(ratio "$peer" "$job")"
rm -rf job out.iso peer.bin peer.cue

# The search: 20,000 folders of 10 files each spread over the user roots at the depths the search walks; one
# folder in 20 holds an ISO too small to be the game (a candidate by name, refused by its size).
if [ ! -d home ]; then
  python3 - <<'PY'
import os
folders = 0
for root in ("home/Downloads", "home/Desktop", "home/Documents", "home/Games"):
    for a in range(10):
        for b in range(10):
            for c in range(50):
                d = os.path.join(root, f"a{a}", f"b{b}", f"c{c}")
                os.makedirs(d, exist_ok=True)
                folders += 1
                for f in range(10):
                    ext = "iso" if f == 0 and c % 20 == 0 else ("txt", "jpg", "dat", "mp3")[f % 4]
                    open(os.path.join(d, f"file{f}.{ext}"), "w").close()
print(folders, "folders")
PY
fi
search=$(seconds "" "$bench" search "$work/home")
peer=$(seconds "" sh -c 'find home/Downloads home/Desktop home/Documents home/Games -maxdepth 4; find home -maxdepth 2')
printf 'search %.2f s   find %.2f s   ratio %.2f (find / search)\n' "$search" "$peer" "$(ratio "$peer" "$search")"
