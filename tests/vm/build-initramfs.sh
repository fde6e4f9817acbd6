#!/usr/bin/env bash
# Builds the guest's initramfs: a static busybox, the guest's /init, the given programs
# with every shared library they link (found with ldd), a UTF-8 locale for them (C.utf8), the
# kernel modules of the virtio console, of QEMU's USB serial converter and of the USB gadget
# link (the software host controller, a CDC-ACM gadget and the host's cdc-acm driver) in
# their load order, and a directory of data files as /data.
#
#   build-initramfs.sh OUT.cpio KERNEL_ROOT INIT DATA_DIR PROGRAM...
#
# KERNEL_ROOT is an unpacked Debian kernel image package: its modules under lib/modules/VERSION
# (Debian 12) or usr/lib/modules/VERSION (Debian 13), each a plain .ko or a .ko.xz, and
# modules.builtin naming those built into the kernel. The guest's /init loads
# lib/modules/order at its start and lib/modules/gadget-order when a scenario asks for the
# gadget link.
set -euo pipefail

out=$1 kernel_root=$2 init=$3 data=$4
shift 4

fail() { echo "build-initramfs.sh: $*" >&2; exit 1; }
for tool in busybox cpio ldd objcopy xz; do command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"; done
busybox_path=$(command -v busybox)
# A dynamically linked busybox would need its own libraries; the Debian static one does not.
ldd "$busybox_path" >/dev/null 2>&1 && fail "$busybox_path is not static (install busybox-static)"

stage=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$stage" "$work"' EXIT
chmod 755 "$stage"  # the guest's root directory: a user without root runs programs in it too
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

# The modules, each after those it depends on. Module names are written with "_" or "-"
# (xhci_pci in modules.alias is xhci-pci.ko), so a name matches either.
version_dir=
for candidate in "$kernel_root"/lib/modules/* "$kernel_root"/usr/lib/modules/*; do
  [ -d "$candidate/kernel" ] && { version_dir=$candidate; break; }
done
[ -n "$version_dir" ] || fail "no kernel modules under $kernel_root (lib/modules or usr/lib/modules)"
modules=$version_dir/kernel
declare -A placed=()
# The module's file under $modules, plain or compressed; nothing when there is none.
module_file() {
  local name=$1 dashed=${1//_/-} underscored=${1//-/_}
  find "$modules" \( -name "$dashed.ko" -o -name "$underscored.ko" -o -name "$dashed.ko.xz" \
    -o -name "$underscored.ko.xz" \) -print -quit
}
# Whether the kernel has the module built in: modules.builtin lists it as kernel/.../name.ko.
built_in() {
  local dashed=${1//_/-} underscored=${1//-/_}
  grep -qE "/($dashed|$underscored)\.ko\$" "$version_dir/modules.builtin" 2>/dev/null
}
# The modules that the module file names as its dependencies. objcopy writes its output through
# a file of its own beside the output, so the output is a file in a directory of ours: /dev
# would refuse it to a user without root, and a failure inside the command substitution of the
# caller would pass unseen, leaving the guest a module whose symbols it lacks.
module_depends() {
  objcopy -O binary --only-section=.modinfo "$1" "$work/modinfo" || fail "cannot read the module information of $1"
  tr '\0' '\n' <"$work/modinfo" | sed -n 's/^depends=//p' | tr ',' ' '
}
# place_module NAME ORDER_FILE: copies the module (decompressed) and those it depends on into
# the initramfs, and appends each to ORDER_FILE after its dependencies, once.
place_module() {
  local name=$1 order=$2 file dependency dependencies plain
  [ -n "${placed[${name//-/_}]:-}" ] && return
  placed[${name//-/_}]=1
  file=$(module_file "$name")
  if [ -z "$file" ]; then
    built_in "$name" && return
    fail "kernel module $name not found under $modules, nor built in (modules.builtin)"
  fi
  plain=$stage/lib/modules/${name//-/_}.ko
  case $file in
    *.xz) xz -dc "$file" >"$plain" ;;
    *) cp "$file" "$plain" ;;
  esac
  dependencies=$(module_depends "$plain")
  for dependency in $dependencies; do
    place_module "$dependency" "$order"
  done
  echo "${name//-/_}" >>"$order"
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
order=$stage/lib/modules/order
: >"$order"
place_module virtio_pci "$order"
place_module virtio_console "$order"
for module in usb-common usbcore xhci-hcd xhci-pci usbserial; do place_module "$module" "$order"; done
# QEMU's usb-serial: an FT232BM converter (vendor 0403, product 6001, release 4.00) whose
# one interface is vendor-specific (class, subclass and protocol 0xff).
place_module "$(driver_for usb:v0403p6001d0400dc00dsc00dp00icFFiscFFipFFin00)" "$order"
# The gadget link, loaded only by the guest that uses it. The gadget's ACM function is asked
# for by name, which the kernel would load with a modprobe that the guest does not have:
# it is loaded before the configfs gadget is made. usbmon records the bus.
gadget_order=$stage/lib/modules/gadget-order
: >"$gadget_order"
for module in configfs dummy_hcd libcomposite usb_f_acm cdc-acm usbmon; do place_module "$module" "$gadget_order"; done

# The guest's Qt programs expect a UTF-8 locale; the host's C.utf8 is that of the same C library.
locale=/usr/lib/locale/C.utf8
[ -d "$locale" ] || fail "no $locale (the C library's package, libc-bin, has it)"
mkdir -p "$stage/usr/lib/locale"
cp -r "$locale" "$stage/usr/lib/locale/"

(cd "$stage" && find . | cpio -o -H newc --quiet) >"$out"
