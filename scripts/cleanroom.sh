#!/usr/bin/env bash
# The package on a fresh machine: builds a minimal Debian system with debootstrap, from the
# archive this machine uses, of this machine's release or of the one named, installs the .deb
# there with apt (so that its declared dependencies alone must suffice), flashes
# tamrixisp_sim with tamrixisp and the installed sample, runs tamrixisp_gui --version and the
# window on Qt's offscreen platform, purges the package and checks that no file of it is
# left. Needs root (it runs sudo otherwise) and the network.
#
#   scripts/cleanroom.sh [--release CODENAME] [PACKAGE.deb]
#       default: this machine's release, and the package of build/, made by cpack
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
for tool in debootstrap chroot apt-get; do
  command -v "$tool" >/dev/null || { echo "cleanroom.sh: $tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
if [ "${1:-}" = --release ]; then
  codename=$2
  shift 2
fi
root_lang=C.UTF-8
source scripts/debian-root.sh
work=$root_work

deb=${1:-}
if [ -z "$deb" ]; then
  step "the package of build/"
  cmake --build --preset default >/dev/null
  (cd build && cpack -G DEB -B "$work/out" >/dev/null)
  deb=$(ls "$work"/out/tamrixisp_*.deb)
fi

make_root "$codename"

step "apt installs $(basename "$deb") and what it depends on"
cp "$deb" "$root/tmp/tamrixisp.deb"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/tamrixisp.deb \
  >"$work/install.log" 2>&1 || fail "apt-get install: $(tail -n 20 "$work/install.log")"
mapfile -t owned < <(in_root dpkg -L tamrixisp)

step "tamrixisp flashes tamrixisp_sim"
flash=$(in_root sh -c '
  tamrixisp_sim >/tmp/sim &
  sim=$!
  for i in $(seq 50); do [ -s /tmp/sim ] && break; sleep 0.1; done
  TAMRIXISP_PORTS=$(head -n 1 /tmp/sim) tamrixisp -x /usr/share/doc/tamrixisp/examples/blink.hex 2>&1
  status=$?
  kill $sim
  wait $sim
  exit $status') || fail "the flash: $flash"
echo "$flash"
grep -qxF "DONE." <<<"$flash" || fail "the flash did not end with DONE."

step "tamrixisp_gui --version, and the window on the offscreen platform"
version=$(in_root tamrixisp_gui --version) || fail "tamrixisp_gui --version: $version"
echo "$version"
[ "$version" = "tamrixisp_gui $(dpkg-deb -f "$deb" Version)" ] || fail "tamrixisp_gui --version said: $version"
# The window runs until it is stopped: still up after 3 s, it has started (a missing
# library or platform plugin ends it at once).
set +e
window=$(in_root env QT_QPA_PLATFORM=offscreen TAMRIXISP_PORTS=/dev/null timeout 3 tamrixisp_gui 2>&1)
status=$?
set -e
[ "$status" = 124 ] || fail "the window ended with status $status: $window"

step "apt purges the package"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tamrixisp >"$work/purge.log" 2>&1 ||
  fail "apt-get purge: $(tail -n 20 "$work/purge.log")"
for path in "${owned[@]}"; do
  [ -e "$root$path" ] || continue
  # A directory that other packages share may stay, such as /usr/bin.
  [ -d "$root$path" ] && in_root dpkg -S "$path" >/dev/null 2>&1 && continue
  fail "left behind after the purge: $path"
done
echo "cleanroom: the package installed, flashed, opened its window and purged without a trace"
