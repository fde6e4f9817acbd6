#!/usr/bin/env bash
# scripts/install-deps.sh while another program holds apt's locks: it says once that it
# waits, tries apt-get again every 5 seconds, goes on when the lock is free and gives up
# with one clear line after 10 minutes; apt-get's other failures end it at once. A copy of
# the script runs with stand-ins first on PATH: apt-get follows a plan of answers, one a
# call, and sleep only notes how long it was asked to wait, so that no case touches this
# machine's apt or takes real time.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/script_test.sh"
bin=$work/bin
tree=$work/tree
mkdir -p "$bin" "$tree/scripts"
cp "$source_dir/scripts/install-deps.sh" "$source_dir/scripts/host.sh" "$tree/scripts/"
# The kernel for the virtual-machine test counts as unpacked already, with its module index.
kernel_package=linux-image-6.1.0-99-amd64
mkdir -p "$tree/build-vm/kernel/root/lib/modules/6.1.0-99-amd64"
touch "$tree/build-vm/kernel/$kernel_package.unpacked" "$tree/build-vm/kernel/root/lib/modules/6.1.0-99-amd64/modules.alias"

plan=$work/plan calls=$work/calls sleeps=$work/sleeps out=$work/out err=$work/err

# apt-get: logs its arguments and answers with the plan's next line (none left: success).
cat >"$bin/apt-get" <<SCRIPT
#!/usr/bin/env bash
echo "apt-get \$*" >>"$calls"
answer=\$(head -n 1 "$plan")
sed -i 1d "$plan"
case "\$answer" in
  lists) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
         echo "E: Unable to lock directory /var/lib/apt/lists/" >&2; exit 100 ;;
  frontend) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
            echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
            exit 100 ;;
  dpkg) echo "E: Could not get lock /var/lib/dpkg/lock. It is held by process 4242 (dpkg)" >&2
        echo "E: Unable to lock the administration directory (/var/lib/dpkg/), is another process using it?" >&2
        exit 100 ;;
  unknown) echo "E: Unable to locate package stress" >&2; exit 100 ;;
esac
SCRIPT
# sleep: notes its seconds, and whether the script had said that it waits by then.
cat >"$bin/sleep" <<SCRIPT
#!/usr/bin/env bash
if grep -q "^Waiting for apt's lock" "$out"; then echo "\$1 said" >>"$sleeps"; else echo "\$1 unsaid" >>"$sleeps"; fi
SCRIPT
# Every package is there but one, so that the script updates and installs.
cat >"$bin/dpkg-query" <<'SCRIPT'
#!/usr/bin/env bash
[ "${!#}" = stress ] || echo "install ok installed"
SCRIPT
cat >"$bin/apt-cache" <<SCRIPT
#!/usr/bin/env bash
echo "  Depends: $kernel_package"
SCRIPT
cat >"$bin/locale" <<'SCRIPT'
#!/usr/bin/env bash
echo de_DE.utf8
SCRIPT
cat >"$bin/dpkg" <<'SCRIPT'
#!/usr/bin/env bash
[ "$*" = --print-architecture ] && echo amd64
SCRIPT
cat >"$bin/sudo" <<'SCRIPT'
#!/usr/bin/env bash
exec "$@"
SCRIPT
chmod +x "$bin"/*

# Runs the script with apt-get answering the given plan; sets status.
install_deps() {
  printf '%s\n' "$@" >"$plan"
  : >"$calls"
  : >"$sleeps"
  set +e
  PATH="$bin:$PATH" "$tree/scripts/install-deps.sh" >"$out" 2>"$err" </dev/null
  status=$?
  set -e
}

waiting_lines() { grep -c "^Waiting for apt's lock (held by another program) \.\.\.$" "$out" || true; }

expect_calls() {
  local expected
  expected=$(printf '%s\n' "$@")
  [ "$(cat "$calls")" = "$expected" ] || fail "apt-get calls:
$(cat "$calls")
expected:
$expected"
}

update="apt-get update -qq"
install="apt-get install -y -qq --no-install-recommends stress"

echo "== no lock held: no waiting"
install_deps
[ "$status" = 0 ] || fail "status $status: $(cat "$err")"
[ "$(waiting_lines)" = 0 ] || fail "it said it waits: $(cat "$out")"
[ ! -s "$sleeps" ] || fail "it slept: $(cat "$sleeps")"
expect_calls "$update" "$install"

for lock in lists frontend dpkg; do
  echo "== the $lock lock held for three tries of the update, then free"
  install_deps "$lock" "$lock" "$lock"
  [ "$status" = 0 ] || fail "status $status: $(cat "$err")"
  [ "$(waiting_lines)" = 1 ] || fail "not one waiting line: $(cat "$out")"
  [ "$(cat "$sleeps")" = "$(printf '5 said\n5 said\n5 said')" ] || fail "sleeps: $(cat "$sleeps")"
  [ ! -s "$err" ] || fail "apt's lock messages were shown: $(cat "$err")"
  expect_calls "$update" "$update" "$update" "$update" "$install"
done

echo "== dpkg's lock held at the install"
install_deps "" frontend frontend
[ "$status" = 0 ] || fail "status $status: $(cat "$err")"
[ "$(waiting_lines)" = 1 ] || fail "not one waiting line: $(cat "$out")"
[ "$(cat "$sleeps")" = "$(printf '5 said\n5 said')" ] || fail "sleeps: $(cat "$sleeps")"
expect_calls "$update" "$install" "$install" "$install"

echo "== the lock held for good: 10 minutes, then one clear line"
install_deps $(printf 'frontend %.0s' $(seq 200))
[ "$status" = 1 ] || fail "status $status"
[ "$(waiting_lines)" = 1 ] || fail "not one waiting line: $(cat "$out")"
waited=$(awk '{ sum += $1 } END { print sum }' "$sleeps")
[ "$waited" = 600 ] || fail "it waited $waited s, not 600"
! grep -q unsaid "$sleeps" || fail "it waited before saying so"
[ "$(tail -n 1 "$err")" = "install-deps.sh: apt's lock is still held after 10 minutes; run this again once that program is done" ] ||
  fail "its last line: $(tail -n 1 "$err")"
grep -qF "It is held by process 4242 (unattended-upgr)" "$err" || fail "the holder is not named: $(cat "$err")"
[ "$(grep -c . "$calls")" = 121 ] || fail "$(grep -c . "$calls") tries, not one every 5 s for 10 minutes"
! grep -q install "$calls" || fail "it went on to the install"

echo "== another failure of apt-get: no waiting, its message as it is"
install_deps unknown
[ "$status" = 100 ] || fail "status $status"
[ "$(waiting_lines)" = 0 ] || fail "it said it waits: $(cat "$out")"
[ ! -s "$sleeps" ] || fail "it slept: $(cat "$sleeps")"
[ "$(cat "$err")" = "E: Unable to locate package stress" ] || fail "error stream: $(cat "$err")"
expect_calls "$update"
echo "all cases passed"
