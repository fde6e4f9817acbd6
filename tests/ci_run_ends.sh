#!/usr/bin/env bash
# .ci/run ending on a failed stage: it prints its stages' times, and stops the Debian 13
# check that runs beside them, the command that check runs included, and waits while it takes
# its system down; or the check has ended already. A copy of .ci/run runs with stand-ins for
# the scripts of its stages: the test command fails once the check is where the case wants
# it, and the check runs a long command or fails at once.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/script_test.sh"
tree=$work/tree marks=$work/marks
mkdir -p "$tree/.ci" "$tree/scripts"
cp "$source_dir/.ci/run" "$tree/.ci/"
cp "$source_dir/scripts/times.sh" "$tree/scripts/"

cat >"$tree/scripts/test.sh" <<SCRIPT
#!/usr/bin/env bash
until [ -e "$marks/check-\$(cat "$work/plan")" ]; do sleep 0.1; done
sleep 0.5  # the check's end is seen by its parent
echo "tests failed"
exit 8
SCRIPT
# The check: notes its pid, then runs a long command or fails; it notes its system taken down.
cat >"$tree/scripts/release-check.sh" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
echo \$\$ >"$marks/check-pid"
trap 'touch "$marks/check-down"' EXIT
case "\$(cat "$work/plan")" in
  running) touch "$marks/check-running"; sleep 300 ;;
  ended) touch "$marks/check-ended"; exit 1 ;;
esac
SCRIPT
chmod +x "$tree/.ci/run" "$tree/scripts"/*.sh

for plan in running ended; do
  echo "== the test command failed, Debian 13's check $plan"
  echo "$plan" >"$work/plan"
  rm -rf "$marks"
  mkdir "$marks"
  set +e
  setsid "$tree/.ci/run" >"$work/out" 2>&1 </dev/null &
  session=$!
  wait "$session"
  status=$?
  set -e
  out=$(cat "$work/out")
  [ "$status" = 8 ] || fail ".ci/run ended with status $status: $out"
  grep -qxF "== times (.ci/run)" <<<"$out" || fail "no times: $out"
  grep -qE "^test command +[0-9]+ s$" <<<"$out" || fail "no time of the test command: $out"
  [ -e "$marks/check-down" ] || fail "the check did not take its system down"
  left=$(in_sessions "$session" "$(cat "$marks/check-pid")")
  [ -z "$left" ] || fail "still running after .ci/run ended: $left"
done
echo "all cases passed"
