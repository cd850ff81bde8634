#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, AddressSanitizer and UndefinedBehaviorSanitizer) and runs each
# for a while from a copy of its seed corpus. Any finding fails the step and leaves the input in the
# artifact folder printed below.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh clang-19 libclang-rt-19-dev llvm-19
cmake --preset fuzz
cmake --build --preset fuzz

seconds="${FUZZ_SECONDS:-60}"
work="$(mktemp -d)"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for target in fuzz_write_pipeline fuzz_query_request fuzz_decide_access fuzz_text fuzz_wire_json fuzz_answer; do
  # A harness with a dictionary of its own uses it; the others share fuzz.dict.
  dict=fuzz/fuzz.dict
  if [[ -f "fuzz/$target.dict" ]]; then
    dict="fuzz/$target.dict"
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp fuzz/corpus/"$target"/* "$work/$target/corpus/"
  echo "-- $target for ${seconds}s"
  if ! build/fuzz/fuzz/"$target" "$work/$target/corpus" fuzz/regressions/"$target" \
      -dict="$dict" -max_total_time="$seconds" -max_len=4096 -timeout=5 \
      -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1 > "$work/$target/log" 2>&1; then
    tail -n 60 "$work/$target/log"
    echo "$target found a failure; inputs in $work/$target/artifacts" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "$work/$target/log" || true
done
rm -rf "$work"
