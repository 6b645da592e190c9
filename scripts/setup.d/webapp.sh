#!/usr/bin/env bash
# The web application's packages, exactly as locked: better-sqlite3 (the catalogue, built from
# source) and, for the browser tests, playwright-core. Skipped when node_modules was installed
# from the same lock file.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../webapp" && pwd)
stamp=$dir/node_modules/.vellumo-lock.sha256
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
# playwright-core drives the system's Chromium; it must never fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# better-sqlite3 is compiled here (about a minute) against the headers that come with the
# installed Node.js, so node-gyp has nothing to download.
node_prefix=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
if [ -f "$node_prefix/include/node/node.h" ]; then export npm_config_nodedir=$node_prefix; fi
# No prebuilt binary is fetched (only the npm registry may be reachable): built here, always.
export npm_config_build_from_source=true
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
