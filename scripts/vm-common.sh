# Sourced by the scripts that boot Debian's own kernel in a qemu virtual machine (vm-test.sh,
# vm-wine-test.sh): the packages they unpack, the kernel, the guest's init, the initramfs and the
# boot with its time-bounded console.
#
# The caller sets `vm` (its work folder), `cache` (where packages are kept: each is downloaded
# with `apt-get download` and unpacked with dpkg-deb once, never installed), `time_bound` (seconds
# for the whole guest run) and `started` (the script's start, from date +%s).

# Extra options of apt-get and apt-cache, for a package index other than the host's.
vm_apt_options=()

# vm_unpack PACKAGE...: downloads each package's .deb once (those missing in one apt-get call)
# and unpacks it once into cache/PACKAGE.
vm_unpack() {
  local package debs missing=()
  for package in "$@"; do
    debs=("$cache/${package}"_*.deb)
    [[ -f ${debs[0]} ]] || missing+=("$package")
  done
  if ((${#missing[@]})); then
    # apt-get download writes into the current folder; its sandbox user may not reach it.
    (cd "$cache" && apt-get "${vm_apt_options[@]}" download -q "${missing[@]}" 2>&1 |
       grep -v "unsandboxed as root" || true)
  fi
  for package in "$@"; do
    debs=("$cache/${package}"_*.deb)
    [[ -f ${debs[0]} ]] || { echo "vm: could not download $package" >&2; exit 1; }
    if [[ ! -f $cache/$package/.unpacked ]]; then
      rm -rf "${cache:?}/$package"
      dpkg-deb -x "${debs[0]}" "$cache/$package"
      touch "$cache/$package/.unpacked"
    fi
  done
}

# vm_kernel: unpacks Debian's amd64 kernel and sets kernel_package, kernel_root and kernel (the
# image to boot). linux-image-amd64 is only a metapackage: the kernel is the versioned package it
# depends on, in the host's package index.
vm_kernel() {
  kernel_package=$(apt-cache depends linux-image-amd64 |
                   sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-amd64\)$/\1/p' | head -n 1)
  if [[ -z $kernel_package ]]; then
    echo "vm: the package index names no linux-image-*-amd64 (run apt-get update)" >&2
    exit 1
  fi
  # From the host's own package index, whatever index the caller set.
  local vm_apt_options=()
  vm_unpack "$kernel_package"
  kernel_root=$cache/$kernel_package
  kernel=$(echo "$kernel_root"/boot/vmlinuz-*)
}

# vm_init_head: the beginning of the guest's /init (a busybox shell script): the file systems,
# the console, and `step NAME COMMAND...` and `finish`, which report on the serial console
# ("dklink-vm: ALL PASSED" only if every step passed) and power the guest off.
vm_init_head() {
  cat <<'GUEST'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
# Named objects' lock files live in /dev/shm, which every user may write: sticky, as on a host.
mkdir -p /dev/shm
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t tmpfs -o mode=1777 tmp /tmp
ip link set lo up

step() {  # step NAME COMMAND...: runs it and reports its end on the console
  echo "dklink-vm: step $1"
  name=$1; shift
  if "$@"; then echo "dklink-vm: PASS $name"; else echo "dklink-vm: FAIL $name"; failed=1; fi
}
finish() {
  if [ -z "$failed" ]; then echo "dklink-vm: ALL PASSED"; else echo "dklink-vm: SOME FAILED"; fi
  sync
  poweroff -f
}
failed=
GUEST
}

# vm_pack ROOT ARCHIVE: the folder as a newc cpio archive, compressed when ARCHIVE ends in .gz.
vm_pack() {
  if [[ $2 == *.gz ]]; then
    (cd "$1" && find . | cpio -o -H newc --quiet) | gzip -1 > "$2"
  else
    (cd "$1" && find . | cpio -o -H newc --quiet) > "$2"
  fi
}

# vm_boot NAME MEMORY INITRD: boots the kernel with INITRD and MEMORY (MiB) on two processors,
# without network, its serial console in vm/console.log; prints the console and passes only if
# the guest reported a full pass within time_bound.
vm_boot() {
  local name=$1 memory=$2 initrd=$3 accel status=0 elapsed
  if [[ -r /dev/kvm && -w /dev/kvm ]]; then
    accel=(-accel kvm -cpu host)
  else
    accel=(-accel tcg)
  fi
  local console=$vm/console.log
  echo "$name: booting $kernel_package with ${accel[1]}; console in $console"
  timeout --kill-after=10 "$time_bound" \
    qemu-system-x86_64 "${accel[@]}" -m "$memory" -smp 2 -nodefaults -nographic -no-reboot \
      -nic none -serial "file:$console" -monitor none \
      -kernel "$kernel" -initrd "$initrd" \
      -append "console=ttyS0 loglevel=3 panic=-1" || status=$?
  cat "$console"
  elapsed=$(($(date +%s) - started))
  if ((status == 124 || status == 137)); then
    echo "$name: the guest did not finish within ${time_bound} s"
    exit 1
  fi
  if ((status != 0)) || ! grep -q "^dklink-vm: ALL PASSED" "$console"; then
    echo "$name: FAILED (qemu status $status) after ${elapsed} s"
    exit 1
  fi
  echo "$name: passed in ${elapsed} s (${accel[1]})"
}
