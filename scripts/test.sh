#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the normal build, then the whole suite
# again under the address and undefined-behaviour sanitizers, then the window, queue and
# worker tests under the thread sanitizer, and last the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
for preset in default debug tsan; do
  echo "== $preset build and tests"
  cmake --preset "$preset" -DTAMRIXISP_FUZZ=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# The Windows build's tests run under Wine, in a sandbox that keeps it away from this
# machine's devices, with a Wine prefix made for the run (scripts/wine-sandbox.sh).
echo "== windows build and tests under Wine"
windows_started=$SECONDS
cmake --preset windows >/dev/null
cmake --build --preset windows
./scripts/wine-sandbox.sh ctest --preset windows
echo "== windows stage: $((SECONDS - windows_started)) s"
