#!/usr/bin/env bash
# Every test, the concurrency test among them, under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
# ThreadSanitizer cannot map its shadow memory under the kernel's widest address randomisation;
# setarch -R runs the tests without it where that is needed.
if [ "$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  setarch "$(uname -m)" -R cmake --workflow --preset tsan
else
  cmake --workflow --preset tsan
fi
