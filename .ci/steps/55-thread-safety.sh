#!/usr/bin/env bash
# The engine's state is guarded by one lock: clang's thread-safety analysis (-Wthread-safety, on for the
# dispatch library under clang) finds no access outside it, with every other warning of the library too.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh clang-19
build="$(mktemp -d)"
trap 'rm -rf "$build"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DVARNEL_WERROR=ON \
  -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_EXAMPLES=OFF > /dev/null
cmake --build "$build" --target varnel_dispatch
