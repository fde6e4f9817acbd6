#!/usr/bin/env bash
# scripts/release-check.sh ending on a failed step: it prints its steps' times, takes its
# system down and stops the clean room that runs beside its tests, which takes its own system
# down too, whether that clean room is still running, has ended or has failed. A copy of the
# scripts runs with stand-ins first on PATH: debootstrap makes an empty directory tree and
# notes it, mount mounts nothing, chroot answers each step as the case's plan says, and the
# clean room is a stand-in that makes its system with the real scripts/debian-root.sh, so
# that no case touches this machine's archive, mounts or root.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/script_test.sh"
bin=$work/bin
tree=$work/tree
mkdir -p "$bin" "$tree/scripts"
cp "$source_dir"/scripts/{release-check.sh,debian-root.sh,times.sh} "$tree/scripts/"
touch "$tree/README.md"
roots=$work/roots marks=$work/marks
# A system that a failed case left behind goes with the test.
clean_up() {
  [ ! -e "$roots" ] || while read -r root; do rm -rf "$(dirname "$root")"; done <"$roots"
  rm -rf "$work"
}
trap clean_up EXIT

cat >"$bin/id" <<'SCRIPT'
#!/usr/bin/env bash
if [ "$*" = -u ]; then echo 0; else exec /usr/bin/id "$@"; fi
SCRIPT
cat >"$bin/git" <<'SCRIPT'
#!/usr/bin/env bash
printf 'README.md\0'
SCRIPT
cat >"$bin/apt-get" <<'SCRIPT'
#!/usr/bin/env bash
echo "main http://deb.example.org/debian"
SCRIPT
printf '#!/bin/sh\n' >"$bin/mount"
# debootstrap [OPTION...] CODENAME ROOT MIRROR: the directories the scripts write into.
cat >"$bin/debootstrap" <<SCRIPT
#!/usr/bin/env bash
root=\${@: -2:1}
mkdir -p "\$root"/{etc/sudoers.d,home,proc,dev/pts,dev/shm,tmp}
echo "\$root" >>"$roots"
SCRIPT
# chroot [--userspec=USER:GROUP] ROOT COMMAND...: the user is made, the package is built, and
# the tests end as the case's plan says once the clean room is where the case wants it.
cat >"$bin/chroot" <<SCRIPT
#!/usr/bin/env bash
[[ \$1 != --userspec=* ]] || shift
root=\$1
case "\$*" in
  *useradd*) mkdir -p "\$root/home/builder" ;;
  *install-deps.sh*) echo "install-deps.sh: installed" ;;
  *cpack*) mkdir -p "\$root/home/builder/tamrixisp/package"
           touch "\$root/home/builder/tamrixisp/package/tamrixisp_0.1.0_amd64.deb" ;;
  *ctest*) until [ -e "$marks/cleanroom-\$(cat "$work/plan-cleanroom")" ]; do sleep 0.1; done
           sleep 0.5  # the clean room's end is seen by its parent
           [ "\$(cat "$work/plan-tests")" = pass ] || { echo "tests failed"; exit 8; } ;;
esac
SCRIPT
# The clean room: makes its system, then ends at once, runs on or fails, as planned.
cat >"$tree/scripts/cleanroom.sh" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
cd "\$(dirname "\$0")/.."
source scripts/debian-root.sh
make_root trixie
echo \$\$ >"$marks/cleanroom-pid"
case "\$(cat "$work/plan-cleanroom")" in
  ended) touch "$marks/cleanroom-ended" ;;
  failed) touch "$marks/cleanroom-failed"; exit 1 ;;
  running) touch "$marks/cleanroom-running"; sleep 300 ;;
esac
SCRIPT
chmod +x "$bin"/* "$tree/scripts/cleanroom.sh"

# check CLEANROOM TESTS FAILURE: release-check.sh in a session of its own, with the clean
# room and the tests as planned; it must fail saying FAILURE, print its times, leave no
# system made and nothing running of its session or the clean room's.
check() {
  local cleanroom=$1 tests=$2 failure=$3 out status session root left
  echo "== the clean room $cleanroom, the tests ${tests}ed"
  echo "$cleanroom" >"$work/plan-cleanroom"
  echo "$tests" >"$work/plan-tests"
  rm -rf "$marks" "$roots"
  mkdir "$marks"
  set +e
  PATH="$bin:$PATH" setsid "$tree/scripts/release-check.sh" trixie >"$work/out" 2>&1 </dev/null &
  session=$!
  wait "$session"
  status=$?
  set -e
  out=$(cat "$work/out")
  [ "$status" != 0 ] || fail "release-check.sh passed: $out"
  grep -qF -- "$failure" <<<"$out" || fail "release-check.sh did not say \"$failure\": $out"
  grep -qxF "== times (scripts/release-check.sh trixie)" <<<"$out" || fail "no times: $out"
  grep -qE "^trixie: default tests +[0-9]+ s$" <<<"$out" || fail "no time of the tests: $out"
  [ "$(wc -l <"$roots")" = 2 ] || fail "systems made: $(cat "$roots")"
  while read -r root; do
    [ ! -e "$(dirname "$root")" ] || fail "left behind: $(dirname "$root")"
  done <"$roots"
  left=$(in_sessions "$session" "$(cat "$marks/cleanroom-pid")")
  [ -z "$left" ] || fail "still running after release-check.sh ended: $left"
}

check ended fail "tests failed"
check running fail "tests failed"
check failed pass "FAIL: the clean room of the package made on trixie"
echo "all cases passed"
