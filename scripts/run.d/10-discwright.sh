#!/usr/bin/env bash
# The console tool on a small disc image made here: list it, extract it, and show what it holds.
set -euo pipefail
tool="$QOR_BUILD_DIR/tool/discwright"
cd "$QOR_WORK"
mkdir -p src/DATA
printf 'BOOT2 = cdrom0:\\SLUS_000.00;1\r\nVER = 1.00\r\n' > src/SYSTEM.CNF
head -c 300000 /dev/urandom > src/DATA/SOUND.BIN
echo "hello from the disc" > src/DATA/README.TXT
xorriso -as mkisofs -quiet -o disc.iso src
echo "== discwright iso-extract disc.iso --list"
"$tool" iso-extract disc.iso --list
echo "== discwright iso-extract disc.iso out"
"$tool" iso-extract disc.iso out
find out -type f | sort
