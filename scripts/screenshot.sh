#!/usr/bin/env bash
# Remakes docs/window.png: the window after it flashed the sample firmware that start.sh
# offers into the simulated chip, under Xvfb; and docs/window-windows.png, the Windows
# build's window after the same, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset default --target gui_flash_run tamrixisp_sim samples
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/gui_flash_run docs/window.png build/examples/blink.hex
# docs/window-windows.png: tamrixisp_gui.exe under Wine after the same flash.
cmake --preset windows >/dev/null
cmake --build --preset windows --target tamrixisp_gui window_driver
cmake --build --preset default --target windows_window_shot
./scripts/wine-sandbox.sh env TAMRIXISP_WINDOWS_GUI="$PWD/build-windows/bin/tamrixisp_gui.exe" \
  TAMRIXISP_WINDOW_DRIVER="$PWD/build-windows/bin/window_driver.exe" \
  build/bin/windows_window_shot docs/window-windows.png "$PWD/build/examples/blink.hex"
