#!/bin/sh
# Installs the npm packages of package-lock.json into WORK_DIR (npm ci, once
# for each version of the lock file), then runs check_textmate.js over the
# sample. Exits 77 (skipped) when node or npm is not found.
# Usage: check_textmate.sh NODE NPM EDITORS_DIR WORK_DIR
set -eu
node=$1 npm=$2 editors=$3 work=$4
for tool in "$node" "$npm"; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: node and npm are needed (scripts/deps nodejs npm installs them)"
    exit 77
  fi
done
tests=$editors/tests
mkdir -p "$work"
if ! cmp -s "$tests/package-lock.json" "$work/installed-lock.json" ||
   [ ! -d "$work/node_modules" ]; then
  rm -f "$work/installed-lock.json"
  cp "$tests/package.json" "$tests/package-lock.json" "$work/"
  (cd "$work" && "$npm" ci --no-audit --no-fund --ignore-scripts \
     --no-update-notifier --loglevel=error) ||
    { echo "npm ci failed in $work: is the npm registry reachable?"; exit 1; }
  cp "$tests/package-lock.json" "$work/installed-lock.json"
fi
exec "$node" "$tests/check_textmate.js" "$editors" "$work"
