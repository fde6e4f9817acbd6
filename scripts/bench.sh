#!/usr/bin/env bash
# Sets everything up, builds in release mode and prints the benchmark's tables: whole flashing
# runs against the paced simulated chip, and the Intel HEX reader against python3-intelhex.
# Arguments go to the benchmark: --quick is the short variant that CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release -DTAMRIXISP_BENCH=ON >/dev/null
cmake --build --preset release --target tamrixisp_bench
exec build-release/bin/tamrixisp_bench "$@"
