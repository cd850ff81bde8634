#!/usr/bin/env bash
# clang-tidy (root .clang-tidy) finds nothing in the library sources and the headers they include.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh clang-19 clang-tidy-19
build="$(mktemp -d)"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_EXAMPLES=OFF > /dev/null
status=0
for source in libs/*/src/*.cpp; do
  clang-tidy-19 -p "$build" --quiet --warnings-as-errors='*' "$source" || status=1
done
rm -rf "$build"
exit "$status"
