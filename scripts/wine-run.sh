#!/usr/bin/env bash
# Runs a Windows program under Wine for the Windows build's tests (its CMake emulator), and
# only inside scripts/wine-sandbox.sh: anywhere else Wine would map this machine's serial
# devices, its console among them, to COM ports.
#
# On a loaded machine Wine has (once, in a two-core run of the 258 tests) ended a test
# program at once with a failing status and not a byte written, not even Google Test's first
# line, which the program prints before anything of ours runs; the sandbox keeps Wine's own
# messages off. Such a start is said and made once more, with Wine's error messages on, so
# that a program that fails that way twice is reported with what Wine said. A program that
# wrote anything has started, and its status stands.
set -euo pipefail
if [ -z "${TAMRIXISP_WINE_SANDBOX:-}" ] || [ "${WINEPREFIX:-}" != "$TAMRIXISP_WINE_SANDBOX" ] || [ -e /dev/ttyS0 ]; then
  echo "wine-run.sh: Wine runs only inside scripts/wine-sandbox.sh (as: scripts/wine-sandbox.sh ctest --preset windows)" >&2
  exit 125
fi
output=$(mktemp)
trap 'rm -f "$output"' EXIT
status=0
"$TAMRIXISP_WINE" "$@" 2>&1 | tee "$output" || status=${PIPESTATUS[0]}
if ((status != 0)) && [ ! -s "$output" ]; then
  echo "wine-run.sh: Wine ended ${1##*/} with status $status before it wrote anything; starting it once more"
  status=0
  WINEDEBUG=err+all "$TAMRIXISP_WINE" "$@" 2>&1 || status=$?
fi
exit "$status"
