#!/bin/sh
# Holds the C and C++ sources to .clang-format. With --fix it rewrites them in place; without, it lists every
# file that differs and fails. The web interface's own sources are held by its linter instead.
set -eu
fix=no
if [ "${1:-}" = "--fix" ]; then fix=yes; fi
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "clang-format is missing (scripts/setup.sh install puts it in place)" >&2
  exit 1
fi
# One source per line, for xargs (names never hold a line break here).
sources() { git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -v '^launcher/web/'; }
if [ "$fix" = yes ]; then
  sources | tr '\n' '\0' | xargs -0 -P 8 -n 16 "$format" -i
  exit 0
fi
# clang-format itself failing (a configuration it cannot read, a file it cannot open) fails the check: a
# differing file only warns, and any other exit status is its own fault, never a pass.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! sources | tr '\n' '\0' | xargs -0 -P 8 -n 16 "$format" --dry-run >"$report" 2>&1; then
  echo "clang-format failed:" >&2
  sed 's/^/  /' "$report" >&2
  exit 1
fi
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning:.*/\1/p' "$report" | sort -u)
if [ -n "$bad" ]; then
  echo "these files differ from .clang-format (scripts/check_format.sh --fix rewrites them):"
  printf '%s\n' "$bad" | sed 's/^/  /'
  exit 1
fi
echo "format: $(sources | wc -l) files as .clang-format writes them"
