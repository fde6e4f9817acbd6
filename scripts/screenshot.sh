#!/usr/bin/env bash
# Remakes docs/window.png: the window after it flashed the sample firmware that start.sh
# offers into the simulated chip, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset default --target gui_flash_run tamrixisp_sim samples
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/gui_flash_run docs/window.png build/examples/blink.hex
