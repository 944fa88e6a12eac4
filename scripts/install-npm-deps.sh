#!/usr/bin/env bash
# Installs the npm packages of the tests that check us from outside (the control page's browser
# test: puppeteer-core) into their own directory, from the lockfile; never needed at run time.
# Without node and npm it says so and leaves the browser test to skip.
set -euo pipefail

dir=$(cd "$(dirname "$0")/../tests/control/browser" && pwd)
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the control page's browser test will be skipped"
  exit 0
fi
stamp="$dir/node_modules/.lock-installed"
if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
  exit 0
fi
echo "installing the browser test's npm packages in $dir"
# Offline, the browser test is skipped rather than the build refused.
if (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
  cp "$dir/package-lock.json" "$stamp"
else
  echo "npm ci failed: the control page's browser test will be skipped"
fi
