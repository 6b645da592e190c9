#!/usr/bin/env bash
# The web application's development packages (playwright-core for the browser tests), exactly
# as locked. Skipped when node_modules was installed from the same lock file.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../webapp" && pwd)
stamp=$dir/node_modules/.vellumo-lock.sha256
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
# playwright-core drives the system's Chromium; it must never fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
