#!/usr/bin/env bash
# Installs the npm packages of the tests that check us from outside, each test's packages in its
# own directory from its lockfile; never needed at run time:
#   tests/record/js         @mcap/core, the independent reader every recording test checks with;
#   tests/control/browser   puppeteer-core, driving Debian's Chromium for the control page's test.
# A directory is installed again only when its lockfile changed. Without npm, or offline, it says
# so and goes on: the build is not refused, the tests that need the packages report it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: the recording tests' independent reader and the control page's browser test cannot run"
  exit 0
fi
for dir in "$root/tests/record/js" "$root/tests/control/browser"; do
  stamp="$dir/node_modules/.lock-installed"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
    continue
  fi
  echo "installing the npm packages of ${dir#"$root"/}"
  if (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
    cp "$dir/package-lock.json" "$stamp"
  else
    echo "npm ci failed in ${dir#"$root"/}: the tests that need its packages cannot run"
  fi
done
