#!/usr/bin/env bash
# The README's two commands on a fresh system of another Debian release (Debian 13, trixie,
# by default), as a user in the sudo group with no LANG set: in a minimal system made by
# debootstrap, the project is built with only what `scripts/install-deps.sh --for start`
# installs, then the rest that `--for test` installs comes, and the default preset's tests
# must pass; the .deb built there goes to scripts/cleanroom.sh, which installs it on a
# fresh system of the same release, flashes the sample and purges it without a trace (while
# the tests run, since it mostly waits on the archive). The source is the working tree's
# tracked files. Prints each step's time. Needs root (it runs sudo otherwise) and the network.
#
#   scripts/release-check.sh [--build-when FILE] [CODENAME]
#
# With --build-when it makes the system and installs start's packages at once, mostly
# downloading, and then waits until FILE exists before it builds: CI starts it beside its
# other stages, so that the waiting on the archive is done while they take the CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi
for tool in debootstrap chroot apt-get git; do
  command -v "$tool" >/dev/null || { echo "release-check.sh: $tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
build_when=
if [ "${1:-}" = --build-when ]; then
  build_when=$2
  shift 2
fi
codename=${1:-trixie}
source scripts/times.sh
source scripts/debian-root.sh
cleanroom=
# A step that failed may leave the clean room running: it is stopped and waited for, so that
# its system is down before this one's. It may have ended already: nothing to stop then.
finish() {
  if [ -n "$cleanroom" ]; then
    kill -- -"$cleanroom" 2>/dev/null || true
    wait "$cleanroom" 2>/dev/null || true
  fi
  take_root_down
  print_times "scripts/release-check.sh $codename"
}
trap finish EXIT

user=builder
home=/home/$user
# As the user, in the source tree, with what a login gives and nothing of ours.
as_user() {
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" \
    sh -c 'cd "$HOME/tamrixisp" && exec "$@"' sh "$@"
}

# logged LOG COMMAND...: the command's output in LOG, whose end is shown if it fails.
logged() {
  local log=$root_work/$1
  shift
  "$@" >"$log" 2>&1 || fail "$* (its log's end):
$(tail -n 40 "$log")"
}

timed "$codename: system" make_root "$codename" sudo
in_root useradd --create-home --groups sudo "$user"
echo "$user ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
chmod 0440 "$root/etc/sudoers.d/$user"
echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"  # which sudo looks up
mkdir "$root$home/tamrixisp"
git ls-files -z | tar --null -T - -c | tar -x -C "$root$home/tamrixisp"
in_root chown -R "$user:$user" "$home/tamrixisp"

step "$codename: start's packages, and the build with them alone"
timed "$codename: start's packages" logged start-packages.log as_user ./scripts/install-deps.sh --for start
head -n 1 "$root_work/start-packages.log"
if [ -n "$build_when" ]; then
  step "$codename: waiting for $build_when"
  timed "$codename: waiting" sh -c 'while [ ! -e "$1" ]; do sleep 2; done' sh "$build_when"
fi
timed "$codename: default build" logged build.log as_user sh -c 'cmake --preset default -DTAMRIXISP_FUZZ=ON && cmake --build --preset default'

step "$codename: test's packages"
timed "$codename: test's packages" logged test-packages.log as_user ./scripts/install-deps.sh --for test
head -n 1 "$root_work/test-packages.log"

# The package is made with test's packages (CPack's DEB generator reads the programs' libraries
# with file and dpkg-shlibdeps, which start's set has no need of). Its clean room waits on the
# archive most of its time: it runs while the tests run, its output kept for after them.
step "$codename: the package built there, to a fresh $codename system beside the tests"
logged package.log as_user sh -c 'cd build && cpack -G DEB -B ../package'
deb=$(ls "$root$home"/tamrixisp/package/tamrixisp_*.deb)
cp "$deb" "$root_work/"
# In a process group of its own, so that a stop reaches the command it runs too, which would
# otherwise run on in a system taken down.
setsid ./scripts/cleanroom.sh --release "$codename" "$root_work/$(basename "$deb")" >"$root_work/cleanroom.log" 2>&1 &
cleanroom=$!
cleanroom_start=$SECONDS

step "$codename: the default preset's tests"
timed "$codename: default tests" as_user ctest --preset default

step "$codename: the clean room of the package made there"
cleanroom_status=0
wait "$cleanroom" || cleanroom_status=$?
cleanroom=
note_time "$codename: clean room (beside)" $((SECONDS - cleanroom_start))
cat "$root_work/cleanroom.log"
((cleanroom_status == 0)) || fail "the clean room of the package made on $codename"
