#!/usr/bin/env bash
# Installs the deployment folder's npm packages, exactly as its lockfile pins them (npm ci), when
# deployment/node_modules is missing or was installed from another lockfile. Runs on the Node that
# scripts/node.sh chooses, which installs the pinned one into build/node where the machine's is older
# than 20. Says on stderr what it does; prints nothing when the packages are in place.
set -euo pipefail
cd "$(dirname "$0")/../deployment"

node="$(bash ../scripts/node.sh)"
export PATH="$(dirname "$node"):$PATH"

stamp=node_modules/.installed-from-lockfile
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi
echo "deployment-deps.sh: installing the deployment's packages (npm ci in deployment/)" >&2
npm ci --no-audit --no-fund --loglevel=error >&2
echo "$wanted" >"$stamp"
