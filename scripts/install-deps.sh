#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
set -euo pipefail

# libturbojpeg0-dev encodes the simulated camera's pictures; tshark decodes the USB/IP test capture;
# CLI11 and nlohmann-json build dklink; pkgconf finds the installed library in the install test;
# libusb-1.0-0-dev reaches real cameras; qemu-system-x86 and cpio boot the virtual machine of
# scripts/vm-test.sh (its kernel and busybox are downloaded and unpacked, never installed);
# Google Benchmark builds the benchmarks, which scripts/bench.sh runs with valgrind and reports
# with python3; GNU time measures the command-line host's peak memory there.
packages=(cmake ninja-build g++ clang binutils libgtest-dev libgmock-dev libturbojpeg0-dev tshark
          libcli11-dev nlohmann-json3-dev pkgconf libusb-1.0-0-dev qemu-system-x86 cpio
          libbenchmark-dev valgrind python3 time)
# With "windows": the cross compilers of the Windows build, 64-bit Wine for its tests and the PE
# reader of its static checks.
if [[ ${1:-} == windows ]]; then
  packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686
             binutils-mingw-w64-x86-64 wine64 python3-pefile)
fi
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  # tshark's package asks whether non-root users may capture; the tests only read a file.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
