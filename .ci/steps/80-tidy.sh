#!/usr/bin/env bash
# clang-tidy (root .clang-tidy) finds nothing in the library sources and the headers they include.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh clang-19 clang-tidy-19
build="$(mktemp -d)"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_EXAMPLES=OFF > /dev/null
# Two sources at a time, those in a library's subfolders included; xargs fails when any of them does.
status=0
git ls-files -z 'libs/*/src/*.cpp' |
  xargs -0 -n 1 -P 2 clang-tidy-19 -p "$build" --quiet --warnings-as-errors='*' || status=1
rm -rf "$build"
exit "$status"
