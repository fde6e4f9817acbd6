#!/usr/bin/env bash
# Writes the fuzz targets' seeds into OUT/intelhex, OUT/bootloader and OUT/cli: HEX files made
# by objcopy and srec_cat, the simulated chip's transcripts, and a few command lines.
# Usage: fuzz/make_seeds.sh OUT PATH/TO/make_chip_seeds
set -euo pipefail
out=$1
chip_seeds=$2
mkdir -p "$out"/intelhex "$out"/bootloader "$out"/cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

image() {  # image NAME SIZE: SIZE bytes of firmware-like text
  head -c "$2" <(yes 'TAMRIX firmware 0123456789 ~!') >"$work/$1.bin"
}
image empty 0
image small 17
image one 64
image two 300

hex=$out/intelhex
objcopy -I binary -O ihex "$work/small.bin" "$hex/objcopy_at_zero.hex"
srec_cat "$work/empty.bin" -binary -o "$hex/srec_empty.hex" -intel
objcopy -I binary -O ihex --change-addresses 0x08000000 "$work/two.bin" "$hex/objcopy_flash.hex"
objcopy -I binary -O ihex --change-addresses 0x0800FFF0 "$work/one.bin" "$hex/objcopy_64k_edge.hex"
objcopy -I binary -O ihex --change-addresses 0xFFFFFFC0 "$work/one.bin" "$hex/objcopy_top.hex"

# srec_cat: 32-bit linear addresses (4) and 20-bit segmented ones (3), several record sizes.
for size in 16 32 255; do
  srec_cat "$work/two.bin" -binary -offset 0x08000000 -o "$hex/srec_linear_$size.hex" -intel \
    -address-length=4 -output_block_size=$size
done
for size in 16 64; do
  srec_cat "$work/one.bin" -binary -offset 0x0FFE0 -o "$hex/srec_segmented_$size.hex" -intel \
    -address-length=3 -output_block_size=$size
done
srec_cat "$work/one.bin" -binary -offset 0x08000000 "$work/small.bin" -binary -offset 0x08004000 \
  -o "$hex/srec_two_segments.hex" -intel -address-length=4
srec_cat "$work/small.bin" -binary -offset 0x08000000 -o "$hex/srec_crlf.hex" -intel -address-length=4 -crlf

"$chip_seeds" "$out/bootloader"

cli() {  # cli NAME ARG...: the arguments separated by NUL bytes
  local name=$1
  shift
  local first=1
  : >"$out/cli/$name"
  for arg in "$@"; do
    ((first)) || printf '\0' >>"$out/cli/$name"
    printf '%s' "$arg" >>"$out/cli/$name"
    first=0
  done
}
cli none
cli help -h
cli help_long --help
cli unlock_lock -u -l
cli erase --erase
cli flash -f app.bin
cli hex_and_erase -x app.hex -e
cli flash_equals --flash=app.bin
cli grouped_flags -ule
cli glued_value -fapp.bin
cli both_images -f a.bin -x b.hex
cli empty_path -f ''
cli bare_argument bare
cli after_separator -u -- -l
