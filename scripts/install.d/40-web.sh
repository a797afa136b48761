#!/usr/bin/env bash
# The web interface's npm packages, exactly as package-lock.json lists them. Skipped when node_modules already
# matches the lock file (npm writes node_modules/.package-lock.json after every install).
set -euo pipefail
web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../launcher/web" && pwd)"
installed="$web/node_modules/.package-lock.json"
if [ -f "$installed" ] && [ "$installed" -nt "$web/package-lock.json" ]; then
  exit 0
fi
echo "== npm ci in launcher/web"
(cd "$web" && npm ci --no-audit --no-fund)
