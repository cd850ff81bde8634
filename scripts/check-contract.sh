#!/usr/bin/env bash
# Checks that deployment/contract.json is what the sender says it sends (`varnel-relay --commands
# --json`): the routes with their functions and payload members, the refusal kinds it reads and the first
# revision. The deployment's own tests hold the functions to that file, so that a route, member or kind
# added on one side only fails a test on one side or the other.
#
#   bash scripts/check-contract.sh build/release/tools/relay/varnel-relay deployment/contract.json
#
# When they differ it shows the difference and how to remake the file.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: check-contract.sh BINARY FILE" >&2; exit 2; }
if ! "$1" --commands --json | diff -u "$2" - >&2; then
  echo "check-contract.sh: $2 is not what the sender sends; remake it with" >&2
  echo "  $1 --commands --json > $2" >&2
  echo "and make the deployment's functions follow it (cd deployment && npm test)" >&2
  exit 1
fi
