#!/usr/bin/env bash
# The libraries never throw: every library source compiles with exceptions switched off.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
includes=()
for include in libs/*/include; do
  includes+=(-I "$include")
done
out="$(mktemp -d)"
for source in libs/*/src/*.cpp; do
  echo "-- $source"
  g++ -std=c++23 -fno-exceptions -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror \
    "${includes[@]}" -I "$(dirname "$source")" -c "$source" -o "$out/$(basename "$source").o"
done
rm -rf "$out"
