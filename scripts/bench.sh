#!/usr/bin/env bash
# Sets everything up, builds in release mode and prints the benchmark's tables: whole flashing
# runs against the paced simulated chip, the Windows build under Wine beside the Linux program,
# each window against its own command line, and the Intel HEX reader against python3-intelhex.
# Arguments go to the benchmark: --quick is the short variant that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release -DTAMRIXISP_BENCH=ON >/dev/null
cmake --build --preset release --target tamrixisp_bench
# The Windows build runs beside the Linux one under Wine, so the whole benchmark runs in the
# sandbox that keeps Wine away from this machine's devices (scripts/wine-sandbox.sh).
cmake --preset windows >/dev/null
cmake --build --preset windows --target tamrixisp_cli tamrixisp_gui window_driver
exec ./scripts/wine-sandbox.sh build-release/bin/tamrixisp_bench --windows "$PWD/build-windows/bin/tamrixisp.exe" \
  --windows-gui "$PWD/build-windows/bin/tamrixisp_gui.exe" --window-driver "$PWD/build-windows/bin/window_driver.exe" "$@"
