#!/usr/bin/env bash
# The build other machines get: the text module with its scalar kernel alone (VARNEL_PORTABLE_ONLY),
# put through the text module's and the bridge's tests and the replay of the text fuzzer.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_PORTABLE_ONLY=ON -DVARNEL_WERROR=ON \
  -DVARNEL_BUILD_EXAMPLES=OFF -DVARNEL_BUILD_TOOLS=OFF -DVARNEL_INSTALL=OFF >/dev/null
cmake --build build/portable --target varnel_text_tests backend_relay_tests fuzz_text_replay \
  fuzz_write_pipeline_replay fuzz_query_request_replay --parallel 2
build/portable/libs/text/varnel_text_tests --gtest_brief=1
build/portable/libs/backend-relay/backend_relay_tests --gtest_brief=1
ctest --test-dir build/portable --output-on-failure -R 'fuzz_(text|write_pipeline|query_request)_replay'
