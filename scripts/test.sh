#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the normal build, then the whole suite
# again under the address and undefined-behaviour sanitizers, then the window, queue and
# worker tests under the thread sanitizer, and last the Windows build's tests under Wine.
# Where this machine cannot run a stage's tests (scripts/host.sh), it says so and goes on.
# Ends with the time each build and each preset's tests took, and the virtual-machine test's
# own time as CTest measured it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/times.sh
source scripts/host.sh
log=$(mktemp)
trap 'rm -f "$log"; print_times scripts/test.sh' EXIT

# ctest_logged PRESET LOG [ARG...]: the preset's tests, their output kept in LOG as well.
ctest_logged() { ctest --preset "$1" "${@:3}" | tee "$2"; }

./scripts/install-deps.sh --for test
ctest_args=()
if ! host_has_vm_kernel; then
  echo "test.sh: leaves out uart_vm, usb_serial_vm and usb_acm_vm: $no_vm_kernel_why"
  ctest_args=(-E '^(uart_vm|usb_serial_vm|usb_acm_vm)$')
fi
for preset in default debug tsan; do
  echo "== $preset build and tests"
  cmake --preset "$preset" -DTAMRIXISP_FUZZ=ON >/dev/null
  timed "$preset build" cmake --build --preset "$preset"
  timed "$preset tests" ctest_logged "$preset" "$log" "${ctest_args[@]}"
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
if host_wine_runs_x86_64; then
  timed "windows tests (Wine)" ./scripts/wine-sandbox.sh ctest --preset windows
else
  echo "test.sh: leaves out the Windows build's tests under Wine: $no_wine_why"
fi
