#!/usr/bin/env bash
# Installs the deployment folder's npm packages, exactly as its lockfile pins them (npm ci), when
# deployment/node_modules is missing or was installed from another lockfile. Says on stderr what it
# does; prints nothing when the packages are in place.
set -euo pipefail
cd "$(dirname "$0")/../deployment"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "deployment-deps.sh: node and npm are needed (bash scripts/install-deps.sh installs them)" >&2
  exit 1
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "deployment-deps.sh: the deployment needs Node 20 or newer, found $(node --version)" >&2
  exit 1
fi

stamp=node_modules/.installed-from-lockfile
wanted="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi
echo "deployment-deps.sh: installing the deployment's packages (npm ci in deployment/)" >&2
npm ci --no-audit --no-fund --loglevel=error >&2
echo "$wanted" >"$stamp"
