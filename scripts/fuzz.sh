#!/usr/bin/env bash
# Runs fuzz targets for a given time each: scripts/fuzz.sh TARGET... SECONDS ("all" names every
# target). Builds them first (Clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz. Each target starts from its committed seeds (fuzz/corpus/NAME) and its dictionary
# (fuzz/dict/NAME.dict) where it has one, and grows its own corpus in build/fuzz/corpus/NAME, so the
# committed seeds change only by hand. A crash fails the run; its input is kept in
# build/fuzz/crashes/NAME and belongs in fuzz/corpus/NAME once its fault is mended.
# The executions and their rate are printed per target, one line each.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(rapi_reply drive_strings stream_in notification cli_listing camera_request
             usbip_client camd_server)
if (($# < 2)); then
  echo "usage: scripts/fuzz.sh TARGET... SECONDS   (targets: all ${all_targets[*]})" >&2
  exit 2
fi
seconds=${!#}
targets=("${@:1:$#-1}")
if [[ ${targets[*]} == all ]]; then targets=("${all_targets[@]}"); fi

build=build/fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -DDKLINK_WERROR=ON -DDKLINK_TESTS=OFF \
  -DDKLINK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$corpus" "$crashes"
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$crashes/")
  if [[ -f fuzz/dict/$target.dict ]]; then options+=(-dict="fuzz/dict/$target.dict"); fi
  log=$build/$target.log
  if "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-15s %s  %s executions, %s/s, %s s\n' "$target" "$status" "${runs:-?}" "${rate:-?}" \
    "$seconds"
  if [[ $status == FAILED ]]; then tail -40 "$log"; fi
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $build/crashes)"
  exit 1
fi
