#!/usr/bin/env bash
# The launcher's tests (its subsystems, the shell and the desktop services) again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
# The tests start their own private D-Bus with gnome-keyring and their own X server. GLib, GTK and WebKit
# keep process-lifetime allocations that LeakSanitizer reports; those libraries are suppressed, ours are not.
set -euo pipefail
dir="$QOR_ROOT/build-launcher-asan"
cmake -S "$QOR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON >/dev/null
targets=$(cmake --build "$dir" --target help |
  sed -n 's/^\(qor_\(core\|settings\|install\|game\|online\|report\|shell\|platform_desktop\)_tests\):.*/\1/p')
cmake --build "$dir" -j "$(nproc)" --target qor_launcher $targets
suppressions="$dir/lsan-desktop.supp"
printf 'leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libSDL2-2.0.so\nleak:libdbus-1.so\n' >"$suppressions"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$suppressions"
(cd "$dir" && ctest -j "$(nproc)" --output-on-failure -L '^qor_(core|settings|install|game|online|report|shell|platform_desktop)_tests$')
