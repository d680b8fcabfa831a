#!/usr/bin/env bash
# Builds dklink's benchmarks in a release build, runs them all (the Google Benchmark program, then
# callgrind on one read phase of the library and of the raw device session) and writes
# BENCHMARKS.md from their output. The machine should be otherwise idle; the ratios are measured
# side by side, so load moves them less than it moves the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/bench
out=$build/results
callgrind_bytes=$((64 << 20))
# The release build keeps its warnings without -Werror: GCC 12 reports array bounds falsely in
# optimised std::vector code. The test builds keep warnings as errors.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKLINK_WERROR=OFF \
      -DDKLINK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dklink_bench dklink_bench_instructions
mkdir -p "$out"
load=$(cut -d' ' -f1-3 /proc/loadavg)

"$build/bench/dklink_bench" --benchmark_out="$out/benchmarks.json" --benchmark_out_format=json \
  --benchmark_color=false || status=$?
for path in library raw; do
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.$path" \
    "$build/bench/dklink_bench_instructions" "$path" "$callgrind_bytes" 65536 2>"$out/valgrind.$path.log"
done

python3 bench/report.py --results "$out/benchmarks.json" \
  --callgrind-library "$out/callgrind.library" --callgrind-raw "$out/callgrind.raw" \
  --callgrind-bytes "$callgrind_bytes" --command "bash scripts/bench.sh" --load "$load" \
  > BENCHMARKS.md || status=$?
cat BENCHMARKS.md
exit "${status:-0}"
