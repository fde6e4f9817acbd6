#!/usr/bin/env bash
# Installs the Debian packages the project needs, in two sets:
#   --for start  what building and running the programs needs (scripts/start.sh);
#   --for test   that and what the tests need besides (scripts/test.sh; the default): the
#                sanitizers' clang, Xvfb for the window, lintian for the package, QEMU with a
#                Debian kernel for the virtual-machine tests, the mingw-w64 cross compiler of
#                the Windows build (its -posix form, whose C++ library has std::thread) and
#                Wine, which runs that build's tests (scripts/wine-sandbox.sh).
# Says in one line what it installs and why. Quick when everything is there: no apt-get
# update then. Runs as root, or as a user who may use sudo, for what needs root.
set -euo pipefail
source "$(dirname "$0")/host.sh"

case "$*" in
  "" | "--for test") set_name=test ;;
  "--for start") set_name=start ;;
  *) echo "usage: install-deps.sh [--for start | --for test]" >&2; exit 2 ;;
esac

start_packages=(
  build-essential cmake ninja-build
  qt6-base-dev qt6-serialport-dev qt6-wayland
  libcli11-dev libgtest-dev libgmock-dev
  help2man
)
test_packages=(
  pkg-config binutils srecord
  xvfb xauth fonts-dejavu-core xdotool weston
  python3-intelhex
  clang libclang-rt-dev
  lintian devscripts desktop-file-utils appstream bash-completion
  debootstrap tmux procps
  locales
  stress
  g++-mingw-w64-x86-64-posix nsis
)
vm_packages=(qemu-system-x86 busybox-static cpio kmod xz-utils)
wine_packages=(wine64 fonts-wine)

packages=("${start_packages[@]}")
why="building and running the programs needs"
if [ "$set_name" = test ]; then
  packages+=("${test_packages[@]}")
  why="building, running and testing the programs needs"
  left_out=()
  if host_has_vm_kernel; then
    packages+=("${vm_packages[@]}")
  else
    left_out+=("${vm_packages[*]} and the kernel ($no_vm_kernel_why)")
  fi
  if host_wine_runs_x86_64; then
    packages+=("${wine_packages[@]}")
  else
    left_out+=("${wine_packages[*]} ($no_wine_why)")
  fi
  if ((${#left_out[@]})); then
    echo "install-deps.sh: leaves out on $host_arch: $(printf '%s; ' "${left_out[@]}" | sed 's/; $//')"
  fi
fi

sudo_cmd=()
as_whom=""
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
  as_whom=", with sudo (installing needs root)"
fi

# Another program may hold apt's locks (dpkg's, the package lists') for minutes: a fresh
# system runs its unattended upgrades. apt-get gives up at once then, so it is tried again
# every 5 seconds, for up to 10 minutes. Its other failures end the script as they come. Its
# messages are read in English, whatever the user's language.
apt_lock_pause=5
apt_lock_limit=600
apt_get() {
  local errors status waited=0
  errors=$(mktemp)
  for (( ; ; waited += apt_lock_pause)); do
    status=0
    "${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors" || status=$?
    if ((status == 0)) || ! grep -q "Could not get lock" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    ((waited == 0)) && echo "Waiting for apt's lock (held by another program) ..."
    if ((waited >= apt_lock_limit)); then
      grep "Could not get lock" "$errors" >&2
      rm -f "$errors"
      echo "install-deps.sh: apt's lock is still held after $((apt_lock_limit / 60)) minutes; run this again once that program is done" >&2
      exit 1
    fi
    sleep "$apt_lock_pause"
  done
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps.sh: installing what $why$as_whom: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps.sh: what $why is installed"
fi
[ "$set_name" = test ] || exit 0

# The window tests run once more under a locale that writes 2,5 for 2.5.
test_locale=de_DE.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  if grep -qs "^# *$test_locale UTF-8" /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i "s/^# *$test_locale UTF-8/$test_locale UTF-8/" /etc/locale.gen
  elif ! grep -qs "^$test_locale UTF-8" /etc/locale.gen; then
    echo "$test_locale UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# The virtual-machine tests boot a Debian kernel. Its package is fetched and unpacked into
# build-vm/kernel, never installed: installing a kernel would run this machine's boot-loader
# and initramfs hooks. The version is the one linux-image-amd64 depends on.
host_has_vm_kernel || exit 0
kernel_dir="$(cd "$(dirname "$0")/.." && pwd)/build-vm/kernel"
kernel_depends() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1; }
kernel_package=$(kernel_depends)
if [ -z "$kernel_package" ]; then
  apt_get update -qq
  kernel_package=$(kernel_depends)
  [ -n "$kernel_package" ] || { echo "install-deps.sh: apt knows no linux-image-amd64, whose kernel the virtual-machine tests boot" >&2; exit 1; }
fi
if [ ! -f "$kernel_dir/$kernel_package.unpacked" ]; then
  echo "install-deps.sh: fetching $kernel_package for the virtual-machine tests, unpacked into build-vm/kernel (not installed)"
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir"
  # As root, apt warns that its download runs unsandboxed: harmless for a package we only unpack.
  (cd "$kernel_dir" && apt-get download -qq "$kernel_package")
  deb=$(ls "$kernel_dir"/"$kernel_package"_*.deb)
  dpkg-deb -x "$deb" "$kernel_dir/root"
  rm -f "$deb"
  touch "$kernel_dir/$kernel_package.unpacked"
fi
# The package ships no module index (its installation makes one): depmod writes
# modules.alias, in which the test finds the driver of QEMU's USB serial converter. Debian 12's
# kernels keep their modules in lib/modules, Debian 13's in usr/lib/modules, which depmod -b
# reaches through a link in lib, as on a merged-/usr system.
root=$kernel_dir/root
if [ -d "$root/usr/lib/modules" ] && [ ! -e "$root/lib/modules" ]; then
  mkdir -p "$root/lib"
  ln -s ../usr/lib/modules "$root/lib/modules"
fi
found=0
for modules in "$root"/lib/modules/*/; do
  [ -d "$modules" ] || continue  # no modules: the glob stands for itself
  found=1
  [ -f "$modules/modules.alias" ] || PATH="$PATH:/usr/sbin:/sbin" depmod -b "$root" "$(basename "$modules")"
done
((found)) || echo "install-deps.sh: $kernel_package has no modules in lib/modules or usr/lib/modules, so no module index is made: the virtual-machine tests will find no drivers" >&2
