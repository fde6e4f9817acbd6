#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the normal build, then the whole suite
# again under the address and undefined-behaviour sanitizers, then the window, queue and
# worker tests under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
for preset in default debug tsan; do
  echo "== $preset build and tests"
  cmake --preset "$preset" -DTAMRIXISP_FUZZ=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
