#!/usr/bin/env bash
# Installs the dependencies, runs the tests of the deployment's Convex functions, then configures, builds
# and runs every test in an optimised build. Says on stderr which step runs; the steps' own output follows
# on stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "test.sh: checking the dependencies (scripts/install-deps.sh; apt-get if any is missing)" >&2
bash scripts/install-deps.sh
echo "test.sh: testing the deployment's functions and its local host (deployment/: npm ci when needed, npm test)" >&2
bash scripts/deployment-deps.sh
node="$(bash scripts/node.sh)"
(cd deployment && PATH="$(dirname "$node"):$PATH" npm test --silent)
echo "test.sh: configuring, building and testing build/release (cmake --workflow --preset release)" >&2
cmake --workflow --preset release
