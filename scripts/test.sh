#!/usr/bin/env bash
# Installs the dependencies, then configures, builds and runs every test in an optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --workflow --preset release
