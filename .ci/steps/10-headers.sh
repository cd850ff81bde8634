#!/usr/bin/env bash
# Every public header compiles on its own.
set -euo pipefail
cmake --build build/release --target all_verify_interface_header_sets
