#!/bin/sh
# The format check on a small tree of its own: a file as .clang-format writes it passes, a file that differs
# fails and is named, and a configuration clang-format cannot read fails instead of passing everything.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME CONFIG SOURCE EXPECTED-STATUS EXPECTED-TEXT
case_() {
  tree="$work/$1"
  mkdir -p "$tree/scripts"
  cp "$here/check_format.sh" "$tree/scripts/"
  printf '%s\n' "$2" >"$tree/.clang-format"
  printf '%s\n' "$3" >"$tree/a.cpp"
  git -C "$tree" init -q && git -C "$tree" add -A
  set +e
  out=$(sh "$tree/scripts/check_format.sh" 2>&1)
  status=$?
  set -e
  if [ "$status" -ne "$4" ] || ! printf '%s' "$out" | grep -q "$5"; then
    echo "FAIL $1: status $status, output:"
    printf '%s\n' "$out" | sed 's/^/  /'
    failures=$((failures + 1))
  else
    echo "ok $1"
  fi
}

case_ formatted "BasedOnStyle: Google" "int f() { return 1; }" 0 "1 files as .clang-format writes them"
case_ differs "BasedOnStyle: Google" "int   f( ) {return 1;}" 1 "a.cpp"
case_ broken-configuration "BasedOnStyle: [unclosed" "int f() { return 1; }" 1 "clang-format failed"
case_ unknown-key "NoSuchOption: true" "int f() { return 1; }" 1 "clang-format failed"
[ "$failures" -eq 0 ]
