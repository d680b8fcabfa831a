#!/usr/bin/env bash
# The main job: builds dklink and works the simulated camera with it: its information, its
# files as a tree, and one picture copied to this machine. The camera is kept in a data folder
# of the demo's own (build/demo/data), made fresh each run; `dklink` alone keeps sim:cam0 in
# ~/.local/share/dklink/cameras/cam0.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKLINK_TESTS=OFF >/dev/null
cmake --build build/demo --target dklink

dklink=$PWD/build/demo/tools/dklink/dklink
export XDG_DATA_HOME=$PWD/build/demo/data
rm -rf "$XDG_DATA_HOME" build/demo/pictures
mkdir -p build/demo/pictures

show() {
  echo "\$ dklink $*"
  "$dklink" "$@"
  echo
}
show info
show ls -R
show get 'A:\DCIM\100TOVIK\IMG_0001.JPG' -o build/demo/pictures
