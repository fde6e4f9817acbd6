#!/usr/bin/env bash
# Runs a Windows program under Wine for the Windows build's tests (its CMake emulator), and
# only inside scripts/wine-sandbox.sh: anywhere else Wine would map this machine's serial
# devices, its console among them, to COM ports.
set -euo pipefail
if [ -z "${TAMRIXISP_WINE_SANDBOX:-}" ] || [ "${WINEPREFIX:-}" != "$TAMRIXISP_WINE_SANDBOX" ] || [ -e /dev/ttyS0 ]; then
  echo "wine-run.sh: Wine runs only inside scripts/wine-sandbox.sh (as: scripts/wine-sandbox.sh ctest --preset windows)" >&2
  exit 125
fi
exec "$TAMRIXISP_WINE" "$@"
