#!/usr/bin/env bash
# Builds the guest's initramfs: a static busybox, the guest's /init, the given programs
# with every shared library they link (found with ldd), the kernel modules of the virtio
# console and of QEMU's USB serial converter in their load order, and a directory of data
# files as /data.
#
#   build-initramfs.sh OUT.cpio KERNEL_ROOT INIT DATA_DIR PROGRAM...
#
# KERNEL_ROOT is an unpacked Debian kernel image package (lib/modules/VERSION/...).
set -euo pipefail

out=$1 kernel_root=$2 init=$3 data=$4
shift 4

fail() { echo "build-initramfs.sh: $*" >&2; exit 1; }
for tool in busybox cpio ldd objcopy; do command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"; done
busybox_path=$(command -v busybox)
# A dynamically linked busybox would need its own libraries; the Debian static one does not.
ldd "$busybox_path" >/dev/null 2>&1 && fail "$busybox_path is not static (install busybox-static)"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,run/lock,var/lock,data,lib/modules}
cp "$busybox_path" "$stage/bin/busybox"
install -m 755 "$init" "$stage/init"
cp -r "$data/." "$stage/data/"

for program in "$@"; do
  cp "$program" "$stage/bin/"
  # Lines such as "libQt6Core.so.6 => /lib/x86_64-linux-gnu/libQt6Core.so.6 (0x...)" and the
  # loader's own "/lib64/ld-linux-x86-64.so.2 (0x...)"; a static program has none.
  { ldd "$program" 2>/dev/null || true; } | { grep -o '/[^ ]*' || true; } | while read -r library; do
    mkdir -p "$stage$(dirname "$library")"
    cp -L "$library" "$stage$library"
  done
done

# The modules the virtio console and the USB serial converter need, each after those it
# depends on. Module names are written with "_" or "-" (xhci_pci in modules.alias is
# xhci-pci.ko), so a name matches either.
modules=$(echo "$kernel_root"/lib/modules/*/kernel)
[ -d "$modules" ] || fail "no kernel modules under $kernel_root"
declare -A placed=()
place_module() {
  local name=$1 file dependency
  [ -n "${placed[$name]:-}" ] && return
  file=$(find "$modules" \( -name "$name.ko" -o -name "${name//_/-}.ko" -o -name "${name//-/_}.ko" \) -print -quit)
  [ -n "$file" ] || fail "kernel module $name not found under $modules"
  for dependency in $(objcopy -O binary --only-section=.modinfo "$file" /dev/stdout | tr '\0' '\n' |
                      sed -n 's/^depends=//p' | tr ',' ' '); do
    place_module "$dependency"
  done
  placed[$name]=1
  cp "$file" "$stage/lib/modules/"
  echo "$name" >>"$stage/lib/modules/order"
}
# The module that serves a USB device, found as the kernel's hotplug would: the first
# pattern in modules.alias that the device's modalias matches.
driver_for() {
  local modalias=$1 word pattern module
  while read -r word pattern module; do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    [ "$word" = alias ] && [[ $modalias == $pattern ]] && { echo "$module"; return; }
  done <"$(dirname "$modules")/modules.alias"
  fail "no module for $modalias in modules.alias (scripts/install-deps.sh makes it)"
}
place_module virtio_pci
place_module virtio_console
for module in usb-common usbcore xhci-hcd xhci-pci usbserial; do place_module "$module"; done
# QEMU's usb-serial: an FT232BM converter (vendor 0403, product 6001, release 4.00) whose
# one interface is vendor-specific (class, subclass and protocol 0xff).
place_module "$(driver_for usb:v0403p6001d0400dc00dsc00dp00icFFiscFFipFFin00)"

(cd "$stage" && find . | cpio -o -H newc --quiet) >"$out"
