#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a plain build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build and a ThreadSanitizer build (a race report fails the test it
# occurs in). Warnings are errors in every build; the library is also compiled with Clang, plain
# and with AddressSanitizer + UndefinedBehaviorSanitizer, to keep it warning-free and linkable
# there (with dklink), and the example host runs against the Clang-sanitized library. After the
# plain build, scripts/vm-test.sh runs the integration tests over usb: against Debian's kernel in
# qemu. Last, the Windows build (scripts/windows.sh): both DLLs, the static checks of the 32-bit
# one and the tests under Wine; when it cannot be set up, the run fails.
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

build_with_clang() {
  local dir=$1; shift
  CXX=clang++ cmake -S . -B "$dir" -G Ninja -DDKLINK_WERROR=ON -DDKLINK_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target dklink08 dklink_demo dklink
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
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=address
echo "=== ThreadSanitizer build ==="
DKLINK_STRESS_SECONDS=30 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=thread
echo "=== clang builds (library and example host, warnings as errors) ==="
build_with_clang build/clang
build_with_clang build/clang-sanitize -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=address
if ! output=$(ASAN_OPTIONS=$asan_options UBSAN_OPTIONS=$ubsan_options \
              build/clang-sanitize/dklink_demo 2>&1); then
  echo "$output"
  echo "the example host failed against the Clang-sanitized library"
  exit 1
fi
echo "=== fuzz smoke (every target for 7 s) ==="
bash scripts/fuzz.sh all 7
echo "=== Windows: DKLINK08.dll, its static checks and the tests under Wine ==="
DKLINK_HOST_BUILD=build/test bash scripts/windows.sh
echo "all suites passed"
