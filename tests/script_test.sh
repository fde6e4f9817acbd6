# Sourced by the shell-based tests: fail with a reason, and a work directory that goes when
# the test ends.

fail() {
  echo "FAIL: $*"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The processes, zombies aside, of the sessions whose leaders' pids are given: what a test's
# program left running.
in_sessions() {
  ps -e -o sid=,stat=,pid=,args= | awk -v sids=" $* " 'index(sids, " " $1 " ") && $2 !~ /^Z/'
}
