#!/usr/bin/env bash
# Fuzzes one target with libFuzzer, under the address and undefined-behaviour sanitizers.
# Configures build-fuzz/ with clang, builds the target and runs it from the committed corpus;
# new inputs go to build-fuzz/corpus/TARGET, a crashing input to build-fuzz/artifacts/TARGET/.
# With --merge instead of a time, adds to fuzz/corpus/TARGET the inputs found that reach code
# it does not.
#
# Usage: scripts/fuzz.sh intelhex|bootloader|cli SECONDS|--merge
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 intelhex|bootloader|cli SECONDS|--merge" >&2
  exit 2
}
(($# == 2)) || usage
target=$1
case $target in
  intelhex) max_len=4096 ;;
  bootloader) max_len=2048 ;;
  cli) max_len=512 ;;
  *) usage ;;
esac

./scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAMRIXISP_FUZZ=ON -DTAMRIXISP_LIBFUZZER=ON -DTAMRIXISP_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --target "fuzz_$target"

fuzzer=build-fuzz/bin/fuzz_$target
corpus=fuzz/corpus/$target
found=build-fuzz/corpus/$target
artifacts=build-fuzz/artifacts/$target/
mkdir -p "$found" "$artifacts"

if [[ $2 == --merge ]]; then
  # Edges alone, not how often each is hit, decide what is added: the committed corpus keeps
  # its seeds and gains the fewest inputs that reach the rest of the coverage.
  exec "$fuzzer" -use_counters=0 -set_cover_merge=1 -max_len=$max_len "$corpus" "$found"
fi
[[ $2 =~ ^[0-9]+$ ]] || usage
# One input taking 5 s is a hang: the bootloader target's waits cost no real time.
exec "$fuzzer" -max_total_time="$2" -max_len=$max_len -timeout=5 -rss_limit_mb=1024 \
  -artifact_prefix="$artifacts" -print_final_stats=1 "$found" "$corpus"
