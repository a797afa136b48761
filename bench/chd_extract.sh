#!/usr/bin/env bash
# chd-extract against chdman on the same images: a ~600 MiB ISO (system libraries, text and random data) is
# turned once into a CD CHD (createcd, default codecs) and a raw 2048-byte-unit CHD (createraw, lzma+zlib+huff+
# flac); each is extracted by both tools in one run, the outputs are compared and the ratio printed.
# Usage: bench/chd_extract.sh [build-dir] (default: $QOR_BUILD_DIR, else build). Needs chdman and xorriso.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QOR_BUILD_DIR:-$root/build}}
dw=$build/tool/discwright
[ -x "$dw" ] || { echo "build discwright first ($dw)"; exit 1; }
work=${QOR_BENCH_DIR:-/tmp/qor-bench-chd}
mkdir -p "$work"
cd "$work"

if [ ! -f game.iso ]; then
  rm -rf tree && mkdir -p tree/lib tree/text
  # About 300 MiB of real binaries, 200 MiB of text-like data, 100 MiB of incompressible data.
  total=0
  while read -r f; do
    [ "$total" -ge 314572800 ] && break
    cp "$f" "tree/lib/$(echo "$f" | tr / _)" 2>/dev/null && total=$((total + $(stat -c %s "$f")))
  done < <(find /usr/lib /usr/bin -type f -size +64k 2>/dev/null || true)
  head -c 150000000 /dev/urandom | base64 > tree/text/words.txt
  head -c 100000000 /dev/urandom > tree/random.bin
  xorriso -as mkisofs -quiet -o game.iso tree
  rm -rf tree
fi
[ -f cd.chd ] || chdman createcd -i game.iso -o cd.chd -f >/dev/null 2>&1
[ -f raw.chd ] || chdman createraw -i game.iso -o raw.chd -us 2048 -hs 4096 -c lzma,zlib,huff,flac -f >/dev/null 2>&1
echo "ISO: $(($(stat -c %s game.iso) / 1048576)) MiB; CD CHD $(($(stat -c %s cd.chd) / 1048576)) MiB; raw CHD $(($(stat -c %s raw.chd) / 1048576)) MiB; $(nproc) processors"

# shellcheck source=bench/timing.sh
. "$root/bench/timing.sh"

run_pair() {
  local name=$1 peer_cmd=$2 chd=$3
  local ours peer
  ours=$(seconds "ours.iso" "$dw" chd-extract "$chd" ours.iso)
  if [ "$peer_cmd" = extractcd ]; then
    peer=$(seconds "peer.bin peer.cue" chdman extractcd -i "$chd" -o peer.cue -ob peer.bin -f)
    # chdman writes the 2048-byte user data of a MODE1 track; that is the ISO.
    cmp -s ours.iso peer.bin || { echo "$name: outputs differ"; exit 1; }
  else
    peer=$(seconds "peer.iso" chdman extractraw -i "$chd" -o peer.iso -f)
    cmp -s ours.iso peer.iso || { echo "$name: outputs differ"; exit 1; }
  fi
  cmp -s ours.iso game.iso || { echo "$name: output differs from the ISO"; exit 1; }
  printf '%-5s discwright %6.2f s   chdman %-10s %6.2f s   ratio %.1fx\n' "$name" "$ours" "$peer_cmd" "$peer" \
    "$(echo "$peer / $ours" | bc -l)"
  rm -f ours.iso peer.iso peer.bin peer.cue
}

run_pair cd extractcd cd.chd
run_pair raw extractraw raw.chd
