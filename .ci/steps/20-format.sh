#!/usr/bin/env bash
# The code is formatted with the root .clang-format.
set -euo pipefail
bash scripts/install-deps.sh clang-format-19
git ls-files -z '*.hpp' '*.cpp' | xargs -0 clang-format-19 --dry-run --Werror
