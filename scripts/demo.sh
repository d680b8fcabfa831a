#!/usr/bin/env bash
# The main job: builds the library and runs the example host against the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKLINK_TESTS=OFF >/dev/null
cmake --build build/demo --target dklink_demo
./build/demo/dklink_demo "$@"
