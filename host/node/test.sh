#!/usr/bin/env bash
# Builds the Node host package and runs its tests against the real service (NS_SERVICE, by
# default build/native_service of this clone); prints its duration. Called by scripts/test.
set -euo pipefail
cd "$(dirname "$0")"
start=$SECONDS
npm ci --no-audit --no-fund --loglevel=error
npm run build --silent
status=0
npm test --silent || status=1
echo "test: Node host package (host/node) in $((SECONDS - start)) s" >&2
exit $status
