#!/usr/bin/env bash
# The benchmarks build (the bench preset), and one very short run executes them once each: before timing,
# the program checks that the JSON libraries render the command payload byte-identical to the bridge and
# that every floor copies what its operation returns, and aborts otherwise. Times from so short a run are
# not judged; scripts/bench.sh measures.
set -euo pipefail
bash scripts/install-deps.sh libbenchmark-dev rapidjson-dev libsimdjson-dev
cmake --preset bench >/dev/null
cmake --build --preset bench --target varnel_bench varnel_wire_json_bench --parallel 2
build/bench/bench/varnel_bench --benchmark_min_time=0.001 >build/bench/ci-run.txt 2>&1
grep "byte-identical" build/bench/ci-run.txt
build/bench/bench/varnel_wire_json_bench --benchmark_min_time=0.001 >build/bench/ci-wire-json.txt 2>&1
grep "wire_json/decode_request" build/bench/ci-wire-json.txt
echo "(a run of a millisecond per benchmark: its times and targets are not judged here)"
