#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset, an optimised build) and runs them with repetitions, then
# prints a markdown table of the medians, the heap allocations per call and the ratios to the floors and
# to the JSON libraries, and whether each performance target is met. Repetitions of all benchmarks are
# interleaved in random order, so that a slow spell of the machine does not fall on one side of a ratio.
# Figures are ratios within one run:
# the machine is shared, so absolute times vary from run to run.
#
# Usage: bash scripts/bench.sh [repetitions]        (default 10; extra arguments go to the benchmark)
# The raw results are also written as JSON to build/bench/bench-results.json.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${1:-10}"
shift || true

echo "bench.sh: checking the dependencies (scripts/install-deps.sh; apt-get if any is missing)" >&2
bash scripts/install-deps.sh libbenchmark-dev rapidjson-dev libsimdjson-dev
echo "bench.sh: configuring build/bench (cmake --preset bench)" >&2
cmake --preset bench >/dev/null
echo "bench.sh: building varnel_bench and varnel_wire_json_bench" >&2
cmake --build --preset bench --target varnel_bench varnel_wire_json_bench --parallel 2

echo "bench.sh: running the benchmarks ($repetitions repetitions)" >&2
build/bench/bench/varnel_bench \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out=build/bench/bench-results.json \
  --benchmark_out_format=json \
  "$@"

echo "bench.sh: running the wire_json benchmarks ($repetitions repetitions)" >&2
build/bench/bench/varnel_wire_json_bench \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2
