#!/usr/bin/env bash
# The examples and the usage snippet of docs/api.md in a user's build with clang-19 and the strict warnings a
# user sets (-Wall -Wextra -Wpedantic -Werror, nothing switched off): the consumer project
# tests/package/strict_examples, which the package tests also build with g++.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh clang-19
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ctest --build-and-test tests/package/strict_examples "$work" --build-generator Ninja \
  --build-options -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Release "-DVARNEL_SOURCE_DIR=$PWD" \
  --test-command "$work/consumer"
