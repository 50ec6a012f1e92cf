#!/usr/bin/env bash
# Runs pages.mjs, or the script BROWSER_SCRIPT names, for CTest: BIN_DIR WEB_ROOT OUTPUT_DIR.
# Where scripts/deps.sh has not set up the browser tests (no tests/browser/node_modules), the
# test is skipped; where it has, a missing node or chromium is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "browser test skipped: scripts/deps.sh has not installed playwright-core in $here"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "browser test: node is missing (apt-get install nodejs, see scripts/deps.sh)" >&2
  exit 1
fi
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null; then
  echo "browser test: chromium is missing (apt-get install chromium, see scripts/deps.sh)" >&2
  exit 1
fi
exec node "$here/${BROWSER_SCRIPT:-pages.mjs}" "$@"
