#!/usr/bin/env bash
# Installs what building and testing the project needs on Debian 12 (as root, or through sudo).
# Extra package names may be passed as arguments. Says on stderr what it installs; prints nothing when
# everything is there already.
set -euo pipefail

# simdjson, nlohmann-json: the JSON codec's parsers; libcurl, SQLite: the dispatch library; python3,
# openssl: the local test backend and its certificates; curl: scripts/demo-send.sh's reads of the
# deployment's own trail.
packages=(cmake ninja-build g++ libgtest-dev nlohmann-json3-dev libsimdjson-dev pkg-config
  libcurl4-openssl-dev libsqlite3-dev python3 openssl curl "$@")
# node and npm: the deployment's Convex functions, their tests and the local deployment. Taken from
# Debian only when the commands are missing. A machine's own Node 20 or newer is used as it is; where it
# is older (Debian 12's is 18), scripts/node.sh installs the pinned Node into build/node with this npm
# when the deployment is first needed (scripts/deployment-deps.sh, which test.sh and the demo run).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

run_as_root=()
[ "$(id -u)" -eq 0 ] || run_as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "install-deps.sh: updating the package lists (apt-get update)" >&2
"${run_as_root[@]}" apt-get update -qq
echo "install-deps.sh: installing ${missing[*]} (apt-get install)" >&2
"${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
