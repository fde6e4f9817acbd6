#!/usr/bin/env bash
# Builds the .deb, unpacks it, and checks that the window started from the unpacked
# package in another working directory finds its icon there.
set -euo pipefail
build_dir=$1
probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build_dir" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/tamrixisp_*.deb)
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/tamrixisp usr/bin/tamrixisp_gui usr/share/tamrixisp/favicon.ico \
         usr/share/applications/tamrixisp.desktop usr/share/pixmaps/tamrixisp.png; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done

cp "$probe" "$work/root/usr/bin/"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
out=$(QT_QPA_PLATFORM=offscreen "$work/root/usr/bin/$(basename "$probe")")
echo "$out"
[ "$(echo "$out" | head -n 1)" = "$work/root/usr/share/tamrixisp/./favicon.ico" ]
[ "$(echo "$out" | tail -n 1)" = "icon" ]
