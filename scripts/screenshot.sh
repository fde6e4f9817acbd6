#!/usr/bin/env bash
# Remakes docs/window.png: the window after a finished flash, under Xvfb, against the
# simulated chip.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset default --target gui_flash_run tamrixisp_sim
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/gui_flash_run docs/window.png
