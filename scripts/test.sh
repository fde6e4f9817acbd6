#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the normal build, then the whole suite
# again under the address and undefined-behaviour sanitizers, then the window, queue and
# worker tests under the thread sanitizer, and last the Windows build's tests under Wine.
# Ends with the time each build and each preset's tests took, and the virtual-machine test's
# own time as CTest measured it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/times.sh
log=$(mktemp)
trap 'rm -f "$log"; print_times scripts/test.sh' EXIT

# ctest_logged PRESET LOG: the preset's tests, their output kept in LOG as well.
ctest_logged() { ctest --preset "$1" | tee "$2"; }

./scripts/install-deps.sh
for preset in default debug tsan; do
  echo "== $preset build and tests"
  cmake --preset "$preset" -DTAMRIXISP_FUZZ=ON >/dev/null
  timed "$preset build" cmake --build --preset "$preset"
  timed "$preset tests" ctest_logged "$preset" "$log"
  # CTest's line for each: "515/516 Test #513: uart_vm .....   Passed   54.43 sec".
  for vm_test in uart_vm usb_serial_vm usb_acm_vm; do
    vm_seconds=$(sed -n "s/^.* Test  *#[0-9]*: $vm_test \\.* *[A-Za-z*]* *\\([0-9.]*\\) sec\$/\\1/p" "$log")
    if [ -n "$vm_seconds" ]; then note_time "  of which $vm_test" "$vm_seconds"; fi
  done
done
# The Windows build's tests run under Wine, in a sandbox that keeps it away from this
# machine's devices, with a Wine prefix made for the run (scripts/wine-sandbox.sh).
echo "== windows build and tests under Wine"
cmake --preset windows >/dev/null
timed "windows build" cmake --build --preset windows
timed "windows tests (Wine)" ./scripts/wine-sandbox.sh ctest --preset windows
