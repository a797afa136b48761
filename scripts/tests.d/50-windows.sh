#!/usr/bin/env bash
# Windows stage: cross-builds discwright.exe with mingw-w64, checks that it needs no DLL beyond the system's,
# runs the Windows self-test of common/ and platform/ and then the console tool's end-to-end tests (the
# Linux-built discwright_test_* programs) against the .exe under Wine, and finally runs the Linux and Windows
# tools side by side on the same inputs and compares everything they print and write, byte for byte.
# Env: QOR_ROOT, QOR_BUILD_DIR (the Linux build with the tests), optional QOR_WIN_BUILD_DIR (default build-win).
set -euo pipefail

root=${QOR_ROOT:?}
build=${QOR_BUILD_DIR:?}
win_build=${QOR_WIN_BUILD_DIR:-$root/build-win}

# The fixture makers too: without them the comparisons below would compare two "No such file" lines and pass.
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wineboot wineserver setarch \
  xorriso xdelta3 chdman mipsel-linux-gnu-gcc; do
  command -v "$tool" >/dev/null || { echo "50-windows: $tool is missing (scripts/setup.sh install)" >&2; exit 1; }
done
wine=$(command -v wine64 || command -v wine) || { echo "50-windows: wine is missing" >&2; exit 1; }

# Libraries (idempotent), then the Windows build.
bash "$root/scripts/install.d/50-mingw-libs.sh"
cmake -S "$root" -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_LAUNCHER=OFF -DQOR_TESTS=OFF >/dev/null
cmake --build "$win_build" --target discwright qor_win32_selftest
# The *_win32 sources are compiled only here: every file they opened must follow the layering too.
python3 "$root/scripts/check_layers.py" "$root" --build "$win_build" | grep -v '^ok '
exe=$win_build/tool/discwright.exe
selftest=$win_build/platform/qor_win32_selftest.exe

# Only system DLLs may be imported: everything else (libstdc++, winpthread, zlib...) is linked in.
system_dlls='^(kernel32|msvcrt|ucrtbase|advapi32|user32|shell32|ole32|bcrypt|ws2_32|ntdll|api-ms-win-.*)\.dll$'
for binary in "$exe" "$selftest"; do
  while read -r dll; do
    if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls"; then
      echo "50-windows: $(basename "$binary") needs $dll, which Windows does not provide" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p')
done
echo "50-windows: $(basename "$exe") imports system DLLs only"

# Wine runs with the address space laid out without randomisation. Debian's wine64 has no preloader to reserve
# the addresses Windows programs expect: it is linked at 0x7d000000 and the kernel puts the program break at a
# random place up to 1 GiB above it. About one start in a thousand the break lands on 0x7ffe0000, the page where
# Wine must map the shared user data that every Windows process reads; Wine then ends with status 1 before the
# program runs, and under WINEDEBUG=-all says nothing. With randomisation off the break sits right after wine64
# (0x7d005000), far below that page. The setting is inherited by everything Wine starts (server, services, and
# the processes a Windows program creates).
no_aslr=(setarch "$(uname -m)" -R)

# A Wine prefix of our own, never the user's. The server and the prefix's services are started with their
# output detached: a service that inherits a test's pipes would keep that test waiting for end of file.
work=$(mktemp -d /tmp/qor-wine.XXXXXX)
# Wine decodes the arguments by the Unix locale: UTF-8, as the tests write them.
export LC_ALL=C.UTF-8
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Order matters: make the prefix, let that first server end, then a persistent server with the services
# started under it once (so no test run starts them, and they never hold a test's pipes).
"${no_aslr[@]}" wineboot -i </dev/null >/dev/null 2>&1 || { echo "50-windows: wineboot failed" >&2; exit 1; }
wineserver -w
"${no_aslr[@]}" wineserver -p </dev/null >/dev/null 2>&1
"${no_aslr[@]}" "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

# The tests split QOR_DISCWRIGHT on spaces, so the tool is reached through a wrapper at a space-free path.
# Wine failing to start a program looks like this: status 1 and not a byte on either stream, which the tool
# itself never does (each of its failures prints a line). Should that still happen, the wrapper runs the
# command once more and returns the second result, and the stage lists both results at its end; a command
# that fails that way twice fails its test.
wrapper=$work/discwright
reruns=$work/reruns.log
: >"$reruns"
{
  echo '#!/usr/bin/env bash'
  printf 'run() { %q %q -R %q %q "$@"; }\n' "$(command -v setarch)" "$(uname -m)" "$wine" "$exe"
  printf 'work=%q reruns=%q\n' "$work" "$reruns"
  cat <<'WRAPPER'
out=$(mktemp "$work/out.XXXXXX") err=$(mktemp "$work/err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
rc=0
run "$@" >"$out" 2>"$err" || rc=$?
if [ $rc = 1 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  rc=0
  run "$@" >"$out" 2>"$err" || rc=$?
  printf '%s (in %s): first status 1 with no output; second status %s, %s bytes out, %s bytes err\n' \
    "$*" "$PWD" $rc "$(stat -c %s "$out")" "$(stat -c %s "$err")" >>"$reruns"
fi
cat "$out"
cat "$err" >&2
exit $rc
WRAPPER
} >"$wrapper"
chmod +x "$wrapper"

failed=()
echo "== win32 self-test"
exe_windows_path=$("${no_aslr[@]}" winepath -w "$exe" 2>/dev/null </dev/null)
(cd "$work" && "${no_aslr[@]}" "$wine" "$selftest" "$exe_windows_path" </dev/null) || failed+=(qor_win32_selftest)

for t in "$build"/tool/discwright_test_*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  case "$t" in *.cmake) continue ;; esac
  echo "== $(basename "$t") (Windows build under Wine)"
  if ! QOR_DISCWRIGHT=$wrapper timeout 900 "$t" --gtest_brief=1 </dev/null; then failed+=("$(basename "$t")"); fi
done

# Side by side: the same commands on copies of the same inputs; exit codes, both output streams and every file
# written must be identical.
echo "== side-by-side comparison with the Linux build"
linux_tool=$build/tool/discwright
cmp_dir=$work/compare
# A fixture maker's chatter is shown only when it fails, and then the stage fails.
quiet() {
  "$@" >"$work/maker.log" 2>&1 || { echo "50-windows: $1 failed:" >&2; cat "$work/maker.log" >&2; return 1; }
}
mkdir -p "$cmp_dir/in/tree/SUB" "$cmp_dir/in/emptydir"
(
  cd "$cmp_dir/in"
  head -c 300000 /dev/urandom >tree/GAME.BIN
  printf 'BOOT2 = cdrom0:\\SLUS_213.50;1\r\nVER = 1.00\r\n' >tree/SYSTEM.CNF
  printf 'abc' >tree/SUB/SMALL.TXT
  quiet xorriso -as mkisofs -quiet -V QOR_TEST -o base.iso tree
  cp base.iso modified.iso
  printf 'patched!' | dd of=modified.iso bs=1 seek=40000 conv=notrunc status=none
  xdelta3 -e -f -S none -s base.iso modified.iso patch.vcdiff
  quiet chdman createraw -q -i base.iso -o base.chd -hs 8192 -us 2048 -c zlib
  printf 'int f(int x){return x*3;}\nint _start(void){return f(2);}\n' >e.c
  quiet mipsel-linux-gnu-gcc -O1 -nostdlib -static -o game.elf e.c
  rm -f e.c
  printf 'not an image' >junk.bin
  cp base.iso 'jogo ção €.iso'
)
cp -r "$cmp_dir/in" "$cmp_dir/linux"
cp -r "$cmp_dir/in" "$cmp_dir/windows"
mismatch=0
compare() {
  local name=$1
  shift
  local side tool rc
  for side in linux windows; do
    tool=$linux_tool
    [ $side = windows ] && tool=$wrapper
    rc=0
    (cd "$cmp_dir/$side" && "$tool" "$@") >"$cmp_dir/$name.$side.out" 2>"$cmp_dir/$name.$side.err" </dev/null || rc=$?
    echo $rc >"$cmp_dir/$name.$side.rc"
  done
  for part in rc out err; do
    if ! cmp -s "$cmp_dir/$name.linux.$part" "$cmp_dir/$name.windows.$part"; then
      echo "50-windows: '$*' differs in its $part:" >&2
      diff <(od -c "$cmp_dir/$name.linux.$part") <(od -c "$cmp_dir/$name.windows.$part") | head -n 20 >&2 || true
      mismatch=1
    fi
  done
}
compare usage
compare help --help
compare iso-list iso-extract base.iso --list
compare iso-extract iso-extract base.iso out-iso --layout
compare iso-only iso-extract base.iso out-only --only game.bin,system.cnf
compare iso-junk iso-extract junk.bin out-junk
compare iso-missing iso-extract missing.iso out-missing
compare iso-dir iso-extract emptydir out-dir
compare xdelta xdelta-apply patch.vcdiff base.iso patched.iso
compare xdelta-same xdelta-apply patch.vcdiff base.iso base.iso
compare xdelta-junk xdelta-apply junk.bin base.iso junk-out.iso
compare chd-info chd-info base.chd
compare chd-extract chd-extract base.chd from-chd.iso
compare chd-junk chd-info junk.bin
compare chd-missing chd-info missing.chd
compare chd-dir chd-info emptydir
compare xdelta-dir xdelta-apply emptydir base.iso out-dir.iso
compare mc-check-dir mc-check emptydir
compare verify-elf-dir verify-elf emptydir
compare chd-no-folder chd-extract base.chd no-folder/x.iso
compare xdelta-missing xdelta-apply missing.vcdiff base.iso out.iso
compare xdelta-no-folder xdelta-apply patch.vcdiff base.iso no-folder/x.iso
compare iso-into-file iso-extract base.iso junk.bin
compare mc-format mc-format card.ps2
compare mc-format-again mc-format card.ps2
compare mc-check mc-check card.ps2
compare mc-check-junk mc-check junk.bin
compare verify-elf verify-elf game.elf
compare verify-elf-junk verify-elf junk.bin
# Names beyond ASCII travel through the wide command line and the wide file API.
compare utf8-mc-format mc-format 'cartão €.ps2'
compare utf8-mc-check mc-check 'cartão €.ps2'
compare utf8-iso iso-extract 'jogo ção €.iso' 'saída ß'
compare utf8-only iso-extract 'jogo ção €.iso' 'só' --only 'ſystem.cnf'
compare utf8-xdelta xdelta-apply patch.vcdiff 'jogo ção €.iso' 'corrigido ü.iso'
compare utf8-missing chd-info 'não há.chd'
# A formatted card carries the time it was made, so cards are compared by what each tool reads in the other's.
if ! diff -r --exclude='*.ps2' "$cmp_dir/linux" "$cmp_dir/windows" >&2; then
  echo "50-windows: the two builds wrote different files" >&2
  mismatch=1
fi
while IFS= read -r card; do
  name=${card#"$cmp_dir/linux/"}
  for tool in "$linux_tool" "$wrapper"; do
    a=$(cd "$cmp_dir/linux" && "$tool" mc-check "$name" 2>&1; echo "rc=$?")
    b=$(cd "$cmp_dir/windows" && "$tool" mc-check "$name" 2>&1; echo "rc=$?")
    if [ "$a" != "$b" ] || [ "$(stat -c %s "$card")" != "$(stat -c %s "$cmp_dir/windows/$name")" ]; then
      echo "50-windows: the cards $name differ: $a / $b" >&2
      mismatch=1
    fi
  done
done < <(find "$cmp_dir/linux" -name '*.ps2')
[ $mismatch = 0 ] && echo "50-windows: both builds printed and wrote the same bytes" || failed+=(side-by-side)

if [ -s "$reruns" ]; then
  echo "50-windows: Wine ended $(wc -l <"$reruns") command(s) with status 1 before the program ran; each was run once more:"
  cat "$reruns"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "50-windows: failed: ${failed[*]}" >&2
  exit 1
fi
echo "50-windows: all Windows checks passed"
