#!/usr/bin/env bash
# scripts/wine-run.sh, the Windows tests' emulator, with a stand-in for Wine that follows a
# plan: a program that Wine ends before it wrote anything is started once more, with Wine's
# error messages on, and the second start's status stands; a program that wrote anything is
# never started again, whatever its status. Runs inside scripts/wine-sandbox.sh, as the
# emulator does.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/../script_test.sh"
starts=$work/starts
cat >"$work/wine" <<SCRIPT
#!/usr/bin/env bash
echo "\$1 WINEDEBUG=\$WINEDEBUG" >>"$starts"
case "\$1:\$(wc -l <"$starts")" in
  silent_then_passes:1) exit 3 ;;
  silent_then_passes:*) echo "[  PASSED  ] 1 test." ;;
  always_silent:*) exit 5 ;;
  fails_with_a_line:*) echo "[  FAILED  ] 1 test."; exit 1 ;;
  passes:*) echo "[  PASSED  ] 1 test." ;;
esac
SCRIPT
chmod +x "$work/wine"

# program, its status, its starts, and the line it ends with
cases=(
  "silent_then_passes|0|2|[  PASSED  ] 1 test."
  "always_silent|5|2|wine-run.sh: Wine ended always_silent with status 5 before it wrote anything; starting it once more"
  "fails_with_a_line|1|1|[  FAILED  ] 1 test."
  "passes|0|1|[  PASSED  ] 1 test."
)
for case in "${cases[@]}"; do
  IFS='|' read -r program want_status want_starts want_last <<<"$case"
  rm -f "$starts"
  status=0
  output=$(TAMRIXISP_WINE="$work/wine" WINEDEBUG=-all "$source_dir/scripts/wine-run.sh" "$program" 2>&1) || status=$?
  [ "$status" = "$want_status" ] || fail "$program: status $status, not $want_status: $output"
  [ "$(wc -l <"$starts")" = "$want_starts" ] || fail "$program: started $(wc -l <"$starts") times, not $want_starts"
  [ "$(tail -n 1 <<<"$output")" = "$want_last" ] || fail "$program: ended with '$(tail -n 1 <<<"$output")', not '$want_last'"
  if [ "$want_starts" = 2 ]; then
    [ "$(sed -n 2p "$starts")" = "$program WINEDEBUG=err+all" ] || fail "$program: started again as $(sed -n 2p "$starts")"
  fi
done
echo "wine-run.sh starts again only a program that wrote nothing, and its second status stands"
