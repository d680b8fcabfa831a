#!/usr/bin/env bash
# The 32-bit DLL itself at work: this machine runs no 32-bit code, so the drop-in DKLINK08.dll
# for 32-bit Windows runs under 32-bit Wine in the qemu virtual machine of vm-test.sh, whose
# kernel (Debian's amd64 kernel, built with 32-bit emulation) does run it. The initramfs holds
# busybox and Debian's 32-bit Wine (the package wine32 of the i386 architecture and everything it
# depends on); inside, Wine makes a prefix on tmpfs, then runs the Windows tests built for i686:
# driver_path_test, and host_test, a host's session on the DLL against a simulated camera. The
# guest reports on its serial console and powers off; this script reads the console with a time
# bound and passes only on a full pass.
#
#   scripts/vm-wine-test.sh      (builds the DLL and its tests with `scripts/windows.sh build`)
#
# Emulated, Wine is slow: on a 2-core machine without KVM (TCG), built and cached, it took 335 s
# to 699 s under a load of 6 to 9, 200 to 300 s of which Wine spent making its prefix. The test
# command does not run it.
#
# The packages are downloaded with `apt-get download` (the i386 ones through a package index of
# their own in build/windows/vm/cache/i386, so the host's dpkg and apt configuration stay as they
# are) and unpacked with dpkg-deb into build/windows/vm/cache, never installed; a second run
# downloads nothing (delete that folder to follow a newer Debian point release).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/vm-common.sh

windows=build/windows
vm=$windows/vm
cache=$vm/cache
time_bound=${DKLINK_VM_TIME_BOUND:-1800}
started=$(date +%s)

bash scripts/windows.sh build

# --- the kernel, busybox and 32-bit Wine, cached ------------------------------------------------
mkdir -p "$cache"
vm_kernel
vm_unpack busybox-static

i386=$PWD/$cache/i386
index=$i386/index
# i386 as the only architecture: the dependency closure then holds no amd64 packages.
vm_apt_options=(-o APT::Architecture=i386 -o APT::Architectures::=i386
                -o "Dir::State::Lists=$index/lists" -o "Dir::Cache=$index/cache"
                -o "Dir::State::status=$index/status")
if [[ ! -f $index/.updated ]]; then
  mkdir -p "$index/lists/partial" "$index/cache/archives/partial"
  : > "$index/status"
  apt-get "${vm_apt_options[@]}" -q update >/dev/null
  touch "$index/.updated"
fi
mapfile -t packages < <(
  apt-cache "${vm_apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances wine32 | grep -v '^[ <]' | sort -u)
((${#packages[@]} > 1)) || { echo "vm-wine-test: no dependencies of wine32 for i386" >&2; exit 1; }
cache=$i386 vm_unpack "${packages[@]}"

# The Wine tree, packed once for these packages and these scripts: the packages' files but the
# shared data (fonts, documentation), Wine's own (wine.inf, the code pages) excepted.
wine_cpio=$vm/wine.cpio
stamp=$( (cd "$i386" && for package in "${packages[@]}"; do echo "$package"_*.deb; done)
         sha256sum scripts/vm-wine-test.sh scripts/vm-common.sh)
if [[ ! -f $wine_cpio || $stamp != "$(cat "$vm/wine.stamp" 2>/dev/null)" ]]; then
  tree=$vm/wine-tree
  rm -rf "$tree" "$wine_cpio"
  mkdir -p "$tree"
  for package in "${packages[@]}"; do
    tar -C "$i386/$package" --exclude=./usr/share --exclude=./.unpacked -c . | tar -C "$tree" -x
    if [[ -d $i386/$package/usr/share/wine ]]; then
      mkdir -p "$tree/usr/share"
      cp -a "$i386/$package/usr/share/wine" "$tree/usr/share/"
    fi
  done
  # What libwine's postinst does on installation: Wine's own DLLs import zlib1.dll, which Wine
  # finds among its builtins, made from libz-mingw-w64's with the builtin mark after the MS-DOS
  # header.
  zlib=$tree/usr/i686-w64-mingw32/lib/zlib1.dll
  { head -c 64 "$zlib"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$zlib"; } \
    > "$tree/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  vm_pack "$tree" "$wine_cpio"
  rm -rf "$tree"
  echo "$stamp" > "$vm/wine.stamp"
fi

# --- the initramfs: the Wine tree, then busybox, the DLL and its tests --------------------------
root=$vm/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,opt/dklink}
cp "$cache/busybox-static/bin/busybox" "$root/bin/"
cp "$windows/i686/DKLINK08.dll" "$windows/i686/tests/windows/host_test.exe" \
   "$windows/i686/tests/windows/driver_path_test.exe" "$root/opt/dklink/"
{
  vm_init_head
  cat <<'GUEST'
# Wine's prefix and its server's socket on tmpfs; no display: the tests are console programs.
export PATH=/usr/lib/wine:/bin HOME=/tmp/home USER=root WINEARCH=win32 WINEPREFIX=/tmp/home/.wine
export WINEDEBUG=$(cat /opt/dklink/winedebug) WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"
uname -r

timed() {  # timed COMMAND...: runs it and says how long it took
  begin=$(date +%s)
  "$@"
  status=$?
  echo "dklink-vm: $1 took $(($(date +%s) - begin)) s"
  return $status
}
# On a terminal Wine draws its console's output with cursor movements; through a pipe it writes
# plain lines.
set -o pipefail
prefix() { wine wineboot --init 2>&1 | cat && wineserver -w; }
driver_path_test() { wine /opt/dklink/driver_path_test.exe 2>&1 | cat; }
host_test() {
  dll=$(wine winepath -w /opt/dklink/DKLINK08.dll) || return 1
  wine /opt/dklink/host_test.exe "$dll" 2>&1 | cat
}
step prefix timed prefix
step driver-path-test timed driver_path_test
step host-test timed host_test
wineserver -k
finish
GUEST
} > "$root/init"
chmod +x "$root/init"
# Wine's debug channels, for looking into a failure.
echo "${DKLINK_VM_WINEDEBUG:--all}" > "$root/opt/dklink/winedebug"
vm_pack "$root" "$vm/run.cpio"
# The kernel reads concatenated archives one after the other.
cat "$wine_cpio" "$vm/run.cpio" > "$vm/initramfs.cpio"
echo "vm-wine-test: initramfs of $(($(stat -c %s "$vm/initramfs.cpio") / 1048576)) MiB," \
     "ready after $(($(date +%s) - started)) s"

# --- the boot -----------------------------------------------------------------------------------
# Room for the archive, its unpacked copy and Wine's processes.
vm_boot vm-wine-test 3072 "$vm/initramfs.cpio"
