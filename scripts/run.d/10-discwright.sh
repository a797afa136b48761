#!/usr/bin/env bash
# The console tool on a small disc image made here: list it, extract it with its layout, and check that the
# extracted files are the ones that went in.
set -euo pipefail
tool="$QOR_BUILD_DIR/tool/discwright"
cd "$QOR_WORK"
rm -rf src out disc.iso
mkdir -p src/DATA/SOUND src/MODULES
printf 'BOOT2 = cdrom0:\\SLUS_000.00;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n' > src/SYSTEM.CNF
head -c 300000 /dev/urandom > src/DATA/SOUND/BGM.BIN
head -c 4096 /dev/zero > src/MODULES/PADMAN.IRX
: > src/DATA/EMPTY.DAT
echo "hello from the disc" > src/DATA/README.TXT
xorriso -as mkisofs -quiet -iso-level 2 -o disc.iso src 2>/dev/null
echo "== discwright iso-extract disc.iso --list"
"$tool" iso-extract disc.iso --list
echo "== discwright iso-extract disc.iso out --layout"
"$tool" iso-extract disc.iso out --layout
echo "== extracted files"
(cd out && find . -type f ! -name '.disc_*' -printf '%10s  %P\n' | sort -k2)
echo "== out/.disc_layout"
cat out/.disc_layout
if diff -r -x '.disc_*' src out >/dev/null; then
  echo "== the extracted files match the source tree"
else
  echo "== the extracted files differ from the source tree" >&2
  exit 1
fi
echo "== discwright iso-extract disc.iso only --only data/readme.txt"
"$tool" iso-extract disc.iso only --only data/readme.txt
cat only/DATA/README.TXT
