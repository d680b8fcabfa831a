#!/usr/bin/env bash
# The usb: backend against a real Linux USB stack, without hardware: boots Debian's own kernel in
# a qemu virtual machine (KVM when /dev/kvm is usable, otherwise TCG) whose initramfs holds
# busybox, the project's programs and their libraries, and the kernel's USB and vhci-hcd modules.
# Inside, a simulated camera served over USB/IP is attached to the guest's kernel through vhci-hcd,
# so that the library reaches it through usbcore, usbfs and libusb:
#   - the integration tests over the usb road (tests/support/camera_route.h), each test serving
#     and attaching its own camera, unplug included;
#   - dklink-camd on the guest's loopback, its camera attached by vhci_attach, then `dklink info`
#     and `dklink get` of a multi-megabyte picture, compared with the daemon's own copy.
# The guest has no network device. It reports on its serial console and powers off; this script
# reads the console with a time bound and passes only on a full pass.
#
#   scripts/vm-test.sh [BUILD_DIR]      (default build/test; the programs are built there)
#
# The kernel and busybox packages are downloaded with `apt-get download` and unpacked with
# dpkg-deb into BUILD_DIR/vm/cache, never installed; a second run downloads nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/vm-common.sh

build=${1:-build/test}
vm=$build/vm
cache=$vm/cache
# The whole guest run; TCG on a loaded machine is the slow case.
time_bound=${DKLINK_VM_TIME_BOUND:-1800}
started=$(date +%s)

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DDKLINK_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target integration_tests dklink dklink-camd vhci_attach

# --- the kernel and busybox, cached -------------------------------------------------------------
mkdir -p "$cache"
vm_kernel
vm_unpack busybox-static
modules=$(echo "$kernel_root"/lib/modules/*/kernel/drivers/usb)

# --- the initramfs ------------------------------------------------------------------------------
root=$vm/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,modules,opt/dklink}
cp "$cache/busybox-static/bin/busybox" "$root/bin/"
# Debian builds USB as modules and ships no modules.dep: the guest loads these in this order.
for module in common/usb-common core/usbcore usbip/usbip-core usbip/vhci-hcd; do
  cp "$modules/$module.ko" "$root/modules/"
done
for name in integration_tests dklink dklink-camd vhci_attach; do
  program=$(find "$build" -path "$vm" -prune -o -name "$name" -type f -perm -u+x -print | head -n 1)
  [[ -n $program ]] || { echo "vm-test: $name was not built" >&2; exit 1; }
  cp "$program" "$root/opt/dklink/"
  # The system's libraries at the paths the dynamic loader looks in, the loader itself
  # included; the project's own (found through a run path of the build) in opt/dklink/lib.
  ldd "$program" | grep -o '/[^ ]*' | while read -r library; do
    case $library in
      /lib*|/usr/*) cp -L --parents "$library" "$root/" ;;
      *) mkdir -p "$root/opt/dklink/lib"; cp -L "$library" "$root/opt/dklink/lib/" ;;
    esac
  done
done

{
  vm_init_head
  cat <<'GUEST'
export PATH=/opt/dklink:/bin LD_LIBRARY_PATH=/opt/dklink/lib

for module in usb-common usbcore usbip-core vhci-hcd; do
  insmod /modules/$module.ko || { echo "dklink-vm: FAIL insmod $module"; failed=1; finish; }
done
uname -r

# Every test serves and attaches its own camera; unplug is a vhci detach.
step integration-tests env DKLINK_TEST_ROUTES=usb LIBUSB_DEBUG=$(cat /opt/dklink/libusb-debug) \
  integration_tests --gtest_brief=1 "--gtest_filter=$(cat /opt/dklink/test-filter)"

# A camera of the daemon, attached as `usbip attach` would attach it. No udevd runs here, so
# libusb sees only devices present when it starts: each program below starts after the attach.
dklink_over_daemon() {
  mkdir -p /tmp/card /tmp/got
  dklink-camd --listen 127.0.0.1:3240 --camera cam0=/tmp/card > /tmp/camd.log 2>&1 &
  camd=$!
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    grep -q "1-1" /tmp/camd.log 2>/dev/null && break
    sleep 1
  done
  cat /tmp/camd.log
  path=$(vhci_attach 127.0.0.1 3240 1-1) || return 1
  device=/sys/bus/usb/devices/${path#usb:}
  ids=$(cat "$device/idVendor"):$(cat "$device/idProduct")
  echo "attached as $path, usb:$ids"
  dklink --device "usb:$ids" info || return 1
  dklink --device "$path" get 'A:\DCIM\100TOVIK\IMG_0003.JPG' -o /tmp/got || return 1
  picture=$(find /tmp/card -name IMG_0003.JPG | head -n 1)
  ls -l "$picture" /tmp/got/IMG_0003.JPG
  cmp "$picture" /tmp/got/IMG_0003.JPG || return 1
  kill $camd
  wait $camd
  return 0
}
step dklink-over-daemon dklink_over_daemon
finish
GUEST
} > "$root/init"
chmod +x "$root/init"
# The integration tests to run (a gtest filter), and libusb's log level, for looking into one.
echo "${DKLINK_VM_TEST_FILTER:-*}" > "$root/opt/dklink/test-filter"
echo "${DKLINK_VM_LIBUSB_DEBUG:-0}" > "$root/opt/dklink/libusb-debug"
vm_pack "$root" "$vm/initramfs.cpio.gz"

# --- the boot -----------------------------------------------------------------------------------
vm_boot vm-test 1024 "$vm/initramfs.cpio.gz"
