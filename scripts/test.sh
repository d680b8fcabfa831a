#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a plain build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build (a race report fails the test it
# occurs in). Warnings are errors in every build. After the plain build, scripts/vm-test.sh runs
# the integration tests over usb: against Debian's kernel in qemu. The fuzz targets' build is the
# Clang build: Clang with AddressSanitizer + UndefinedBehaviorSanitizer compiles every layer for
# them, and dklink and the example host beside them, so that the library stays warning-free and
# linkable there; the example host then runs against that library. The benchmarks are built and
# their smoke runs tested in the plain build only. Last, the Windows build (scripts/windows.sh):
# both DLLs, the static checks of the 32-bit one and the tests under Wine; when it cannot be set
# up, the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DDKLINK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

asan_options=detect_leaks=1:abort_on_error=1
ubsan_options=print_stacktrace=1

echo "=== plain build ==="
run_suite build/test -DCMAKE_BUILD_TYPE=Debug
echo "=== the usb: backend against a real kernel, in a virtual machine ==="
bash scripts/vm-test.sh build/test
# The cross-process stress runs a minute in the plain build, half that under the sanitizers.
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build ==="
DKLINK_STRESS_SECONDS=30 ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=address -DDKLINK_BENCH=OFF
echo "=== ThreadSanitizer build ==="
DKLINK_STRESS_SECONDS=30 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=thread -DDKLINK_BENCH=OFF
echo "=== fuzz smoke (every target for 7 s) ==="
bash scripts/fuzz.sh all 7
echo "=== Clang: the library, dklink and the example host (sanitized, warnings as errors) ==="
cmake --build build/fuzz -j "$jobs" --target dklink08 dklink_demo dklink
if ! output=$(ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options build/fuzz/dklink_demo 2>&1)
then
  echo "$output"
  echo "the example host failed against the Clang-sanitized library"
  exit 1
fi
echo "=== Windows: DKLINK08.dll, its static checks and the tests under Wine ==="
DKLINK_HOST_BUILD=build/test bash scripts/windows.sh
echo "all suites passed"
