#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need: among them the
# mingw-w64 cross compiler of the Windows build (its -posix form, whose C++ library has
# std::thread) and Wine, which runs that build's tests (scripts/wine-sandbox.sh).
# Idempotent: returns at once when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-serialport-dev libqt6serialport6-dev
  libcli11-dev
  binutils srecord
  xvfb xauth fonts-dejavu-core xdotool
  python3-intelhex
  clang libclang-rt-dev
  lintian devscripts help2man desktop-file-utils appstream bash-completion
  debootstrap tmux procps
  locales
  stress
  qemu-system-x86 busybox-static cpio kmod
  g++-mingw-w64-x86-64-posix wine64 nsis fonts-wine
)

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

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
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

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

# The virtual-machine test boots a Debian kernel. Its package is fetched and unpacked into
# build-vm/kernel, never installed: installing a kernel would run this machine's boot-loader
# and initramfs hooks. The version is the one linux-image-amd64 depends on.
kernel_dir="$(cd "$(dirname "$0")/.." && pwd)/build-vm/kernel"
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
if [ -z "$kernel_package" ]; then
  apt_get update -qq
  kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
fi
if [ ! -f "$kernel_dir/$kernel_package.unpacked" ]; then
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
# modules.alias, in which the test finds the driver of QEMU's USB serial converter.
for modules in "$kernel_dir"/root/lib/modules/*; do
  [ -d "$modules" ] || continue  # no kernel unpacked: the glob stands for itself
  [ -f "$modules/modules.alias" ] || PATH="$PATH:/usr/sbin:/sbin" depmod -b "$kernel_dir/root" "$(basename "$modules")"
done
