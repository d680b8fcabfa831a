#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a plain build and a sanitizer build
# (AddressSanitizer + UndefinedBehaviorSanitizer). Warnings are errors in both; the library is
# also compiled with Clang to keep it warning-free there.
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

echo "=== plain build ==="
run_suite build/test -DCMAKE_BUILD_TYPE=Debug
echo "=== sanitizer build ==="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DDKLINK_SANITIZE=ON
echo "=== clang build (library, warnings as errors) ==="
CXX=clang++ cmake -S . -B build/clang -G Ninja -DDKLINK_WERROR=ON -DDKLINK_TESTS=OFF >/dev/null
cmake --build build/clang -j "$jobs" --target dklink08 dklink_demo
echo "all suites passed"
