#!/usr/bin/env bash
# Sets everything up, builds, and starts the program: the window on the machine's serial
# ports. With no chip to be found (no USB or ACM serial adapter, TAMRIXISP_PORTS unset) it
# starts the simulated chip as well, lists it alone in the window and names the sample
# firmware to flash into it; without a display it flashes that sample on the command line
# instead. The simulated chip stops when the window or the flash is over.
#
# For its tests: TAMRIXISP_START_BUILD names a build directory to take as it is (nothing is
# set up or built), TAMRIXISP_START_DEV the directory in which to look for adapters.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TAMRIXISP_START_BUILD:-}
if [ -z "$build" ]; then
  build=build
  ./scripts/install-deps.sh --for start
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
dev=${TAMRIXISP_START_DEV:-/dev}
flasher=$build/bin/tamrixisp
sample=$build/examples/blink.hex

# The serial adapters attached: USB-to-serial converters and USB modems (CDC ACM), by
# device and by their stable links.
attached=()
for found in "$dev"/ttyUSB* "$dev"/ttyACM* "$dev"/serial/by-id/*; do
  if [ -e "$found" ]; then attached+=("$found"); fi
done

has_display() { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }

no_display_note() {
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window cannot open."
}

# Starts tamrixisp_sim in the background, stopped again when this script ends, and sets
# sim_port to the pseudo-terminal it serves.
start_sim() {
  sim_output=$(mktemp)
  "$build/bin/tamrixisp_sim" >"$sim_output" &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -f "$sim_output"' EXIT
  for _ in $(seq 50); do
    sim_port=$(head -n 1 "$sim_output")
    if [ -n "$sim_port" ]; then return; fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "start.sh: the simulated chip did not start" >&2
  exit 1
}

real_chip_help() {
  echo "With a chip in boot mode on a USB-to-serial adapter, flash your own firmware with:"
  echo "  $flasher -x FIRMWARE.hex      (or -f FIRMWARE.bin)"
  echo "and name the adapter's port with TAMRIXISP_PORTS=/dev/ttyUSB0 (say) when there are several."
}

if [ -n "${TAMRIXISP_PORTS:-}" ] || ((${#attached[@]})); then
  if has_display; then exec "$build/bin/tamrixisp_gui"; fi
  no_display_note
  port=${TAMRIXISP_PORTS:-${attached[0]}}
  echo "Nothing is flashed: a chip on $port is yours to flash. Put it into boot mode and run:"
  echo "  TAMRIXISP_PORTS=$port $flasher -x FIRMWARE.hex      (or -f FIRMWARE.bin)"
  exit 0
fi

echo "No serial adapter found ($dev/ttyUSB*, $dev/ttyACM*, $dev/serial/by-id/*), so the simulated"
echo "chip tamrixisp_sim stands in for one, with a sample firmware made for it (no program"
echo "for a real board)."
start_sim
if has_display; then
  echo "In the window, pick COM Port $sim_port and Firmware $sample"
  echo "(or ${sample%.hex}.bin), then press \"Erase && Flash\". Closing the window stops the"
  echo "simulated chip."
  TAMRIXISP_PORTS=$sim_port "$build/bin/tamrixisp_gui"
  exit
fi
no_display_note
echo "The command-line flasher flashes the sample into the simulated chip on $sim_port instead:"
echo
echo "\$ TAMRIXISP_PORTS=$sim_port $flasher -x $sample"
TAMRIXISP_PORTS=$sim_port "$flasher" -x "$sample"
echo
real_chip_help
