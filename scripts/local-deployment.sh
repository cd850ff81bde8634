#!/usr/bin/env bash
# Starts the local deployment of the Convex functions (deployment/local/serve.mjs) on 127.0.0.1, on the
# Node that scripts/node.sh chooses, after installing the deployment's packages when needed. The first
# line of stdout is the port; arguments are passed on (--lifetime SECONDS). See deployment/README.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deployment-deps.sh"
exec "$(bash "$root/scripts/node.sh")" "$root/deployment/local/serve.mjs" "$@"
