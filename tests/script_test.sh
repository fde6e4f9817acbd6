# Sourced by the shell-based tests: fail with a reason, and a work directory that goes when
# the test ends.

fail() {
  echo "FAIL: $*"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
