#!/usr/bin/env bash
# The Windows build: DKLINK08.dll for 32-bit Windows (the drop-in) and for 64-bit Windows, built
# from the same sources with MinGW-w64, the static checks of the 32-bit DLL, and the tests of the
# 64-bit DLL under 64-bit Wine (this machine runs no 32-bit code).
#
# Usage: scripts/windows.sh [build]   ("build" stops after the two DLLs and the static checks)
set -euo pipefail
cd "$(dirname "$0")/.."
root=build/windows
jobs=$(nproc)

fail() {
  echo "windows: $*" >&2
  exit 1
}

bash scripts/install-deps.sh windows ||
  fail "cannot install the Windows build's packages (MinGW-w64, wine64, python3-pefile)"
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64; do
  command -v "$tool" >/dev/null || fail "$tool is missing after installing the packages"
done

echo "=== the pictures of the simulated camera (encoded by the Linux build) ==="
# DKLINK_HOST_BUILD names a Linux build folder to reuse (the test command passes its own).
host=${DKLINK_HOST_BUILD:-$root/host}
if [[ -z ${DKLINK_HOST_BUILD:-} ]]; then
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDKLINK_TESTS=OFF \
        -DDKLINK_WERROR=ON >/dev/null
fi
cmake --build "$host" -j "$jobs" --target dklink_picture_catalogue
mkdir -p "$root"
catalogue=$PWD/$root/pictures.catalogue
"$host/dklink_picture_catalogue" "$catalogue.new"
# Rewritten only when it changed, so that the Windows builds do not embed it again.
if cmp -s "$catalogue.new" "$catalogue"; then rm "$catalogue.new"; else mv "$catalogue.new" "$catalogue"; fi

# -O2 rather than the release default -O3, at which GCC 12 reports out-of-bounds copies that are
# not there; no debug information, as the image is stripped.
for arch in i686 x86_64; do
  echo "=== DKLINK08.dll for $arch ==="
  cmake -S . -B "$root/$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-$arch.cmake \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DDKLINK_WERROR=ON \
        -DDKLINK_PICTURE_CATALOGUE="$catalogue" >/dev/null
  cmake --build "$root/$arch" -j "$jobs"
done

echo "=== static checks of the 32-bit DLL ==="
/usr/bin/python3 tests/windows/check_dll.py "$root/i686"

if [[ ${1:-} == build ]]; then
  echo "windows: both DLLs built and checked in $SECONDS s"
  exit 0
fi

echo "=== tests under 64-bit Wine ==="
export WINEPREFIX=$PWD/$root/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
/usr/lib/wine/wineserver -k 2>/dev/null || true  # a server left by an earlier run
rm -rf "$WINEPREFIX"
start=$SECONDS
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 ||
  fail "wine64 cannot create a prefix in $WINEPREFIX"
/usr/lib/wine/wineserver -w
echo "Wine prefix created in $((SECONDS - start)) s"
status=0
/usr/lib/wine/wine64 "$root/x86_64/tests/windows/driver_path_test.exe" || status=1
/usr/lib/wine/wine64 "$root/x86_64/tests/windows/host_test.exe" \
  "$(/usr/lib/wine/wine64 winepath -w "$PWD/$root/x86_64/DKLINK08.dll" 2>/dev/null)" || status=1
/usr/lib/wine/wineserver -k || true
((status == 0)) || fail "a test under Wine failed"
echo "windows: all checks and tests passed in $SECONDS s"
