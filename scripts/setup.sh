#!/usr/bin/env bash
# Set-up on a fresh Debian 12 machine: installs what the project needs (skipping what is installed), builds, and
# then either runs the main job on a small example ("run") or runs every test ("test").
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
jobs=$(nproc)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
  local wanted missing=()
  wanted=$(grep -v -E '^\s*(#|$)' "$here/packages.txt")
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # Node.js may come from elsewhere with npm bundled; Debian's npm conflicts with such a build.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  for s in "$here"/install.d/*.sh; do
    [ -e "$s" ] && bash "$s"
  done
  return 0
}

build_project() {
  echo "== building in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$jobs"
}

run_main_job() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  for s in "$here"/run.d/*.sh; do
    [ -e "$s" ] && QOR_BUILD_DIR="$build" QOR_WORK="$work" bash "$s"
  done
  return 0
}

run_tests() {
  local log
  log=$(mktemp)
  trap 'rm -f "$log"' RETURN
  echo "== tests"
  (cd "$build" && ctest -j "$jobs" --output-on-failure) 2>&1 | tee -a "$log"
  for s in "$here"/tests.d/*.sh; do
    [ -e "$s" ] || continue
    echo "== $(basename "$s")"
    QOR_BUILD_DIR="$build" QOR_ROOT="$root" bash "$s" 2>&1 | tee -a "$log"
  done
  # One closing line over every CTest run of the stages above.
  awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
       END { printf "tests: %d passed, %d failed\n", total - failed, failed }' "$log"
}

case "${1:-}" in
  run) install_packages; build_project; run_main_job ;;
  test) install_packages; build_project; run_tests ;;
  install) install_packages ;;
  *) echo "usage: scripts/setup.sh run|test|install" >&2; exit 2 ;;
esac
