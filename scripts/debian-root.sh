# Sourced by scripts/cleanroom.sh and scripts/release-check.sh: a fresh Debian system made by
# debootstrap in a directory of its own, from the archive this machine's apt uses, with
# /proc and a pseudo-terminal instance of its own mounted, and taken down again, whatever
# the step that failed, when the script ends. Needs root.

root_work=$(mktemp -d /var/tmp/tamrixisp-root.XXXXXX)
root=$root_work/root

take_root_down() {
  local mount
  for mount in "$root/dev/shm" "$root/dev/pts" "$root/proc"; do
    if mountpoint -q "$mount"; then umount -l "$mount"; fi
  done
  rm -rf --one-file-system "$root_work"
}
trap take_root_down EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}

# The commands as root of the system, with no variable of the caller's: LANG is root_lang's
# where the sourcing script sets one, and unset otherwise.
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ${root_lang:+LANG="$root_lang"} "$@"; }

# make_root CODENAME [PACKAGE,...]: the release's minimal system (debootstrap's minbase),
# with the packages named besides.
make_root() {
  local codename=$1 include=${2:-} mirror
  # The main component as apt reads its sources; another release comes from the same archive.
  mirror=$(apt-get indextargets --format '$(COMPONENT) $(REPO_URI)' |
    awk '$1 == "main" && $2 !~ /security/ {print $2; exit}')
  [ -n "$mirror" ] || fail "no archive's main component in /etc/apt/sources.list*"
  step "a minimal $codename system from $mirror"
  debootstrap --variant=minbase ${include:+--include="$include"} "$codename" "$root" "$mirror" \
    >"$root_work/debootstrap.log" 2>&1 || fail "debootstrap: $(tail -n 5 "$root_work/debootstrap.log")"
  mount -t proc proc "$root/proc"
  # A pseudo-terminal instance of its own, for the simulated chip.
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
}
