# Sourced by scripts/test.sh and .ci/run: runs steps noting how long each took, and prints
# the notes when the script ends (a failed step's too), so that a run's log ends with where
# its time went.

step_times=()

# timed LABEL COMMAND...: runs the command and notes its time under LABEL.
timed() {
  local label=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  note_time "$label" $((SECONDS - start))
  return "$status"
}

# note_time LABEL SECONDS
note_time() { step_times+=("$(printf '%-30s %6s s' "$1" "$2")"); }

print_times() {
  ((${#step_times[@]})) || return 0
  echo "== times ($1)"
  printf '%s\n' "${step_times[@]}"
}
