#!/usr/bin/env bash
# The disc library's tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
dir="$QOR_ROOT/build-asan"
cmake -S "$QOR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_LAUNCHER=OFF >/dev/null
targets=$(cmake --build "$dir" --target help | sed -n 's/^\(qor_disc_[a-z0-9_]*_tests\|qor_common_tests\):.*/\1/p')
cmake --build "$dir" -j "$(nproc)" --target discwright $targets
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$dir" && ctest -j "$(nproc)" --output-on-failure -L '^(qor_disc_.*|qor_common)_tests$|^discwright$')
