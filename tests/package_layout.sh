#!/usr/bin/env bash
# Builds the .deb and checks it the way Debian and a desktop would: lintian, the desktop
# entry and the AppStream data without an error or warning; the programs hardened as
# Debian's own (lintian's hardening and unneeded-section notes, hardening-check); every file where it belongs;
# the sample firmware; the manual pages with the sections added to the programs' help; the
# bash completion;
# and the window, started from the unpacked package in a Wayland-only session (weston) and
# in another working directory, finding its icon there.
set -euo pipefail
build_dir=$1
probe=$2
hardened=$3  # ON when the build has the hardening of Debian's packages (not under the sanitizers)

fail() {
  echo "FAIL: $*"
  exit 1
}

bash_completion=/usr/share/bash-completion/bash_completion
for tool in lintian hardening-check desktop-file-validate appstreamcli dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done
[ -r "$bash_completion" ] || fail "bash-completion is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/tamrixisp_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"

echo "== lintian"
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

echo "== hardening"
# lintian's notes at the info level: a section no program needs, or (in a build with the
# hardening; under the sanitizers it is left out) a hardening feature missing.
noted='binary-has-unneeded-section'
[ "$hardened" = ON ] && noted+='|hardening-[a-z-]+'
notes=$(lintian --display-info "$deb" | grep -E ": ($noted) " || true)
[ -z "$notes" ] || fail "lintian notes:
$notes"
if [ "$hardened" = ON ]; then
  # Control-flow protection is not among the features Debian's dpkg-buildflags gives here.
  # tamrixisp_boards is a shell script, so only the compiled programs are checked.
  hardening-check --nocfprotection "$root"/usr/bin/tamrixisp{,_gui,_sim} || fail "hardening-check"
else
  echo "hardening not checked: $build_dir is built without it (sanitizers or Debug)"
fi

echo "== desktop-file-validate"
desktop=$root/usr/share/applications/tamrixisp.desktop
report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
echo "$report"
! grep -qE ': (error|warning): ' <<<"$report" || fail "desktop-file-validate reports errors or warnings"

echo "== appstreamcli"
metainfo=$root/usr/share/metainfo/org.example.tamrixisp.metainfo.xml
appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net --strict "$root" || fail "appstreamcli validate-tree"

echo "== files"
files=(usr/bin/tamrixisp usr/bin/tamrixisp_gui usr/bin/tamrixisp_sim usr/bin/tamrixisp_boards
  usr/share/tamrixisp/favicon.ico usr/share/applications/tamrixisp.desktop
  usr/share/metainfo/org.example.tamrixisp.metainfo.xml
  usr/share/doc/tamrixisp/copyright usr/share/doc/tamrixisp/changelog.gz
  usr/share/bash-completion/completions/tamrixisp usr/share/bash-completion/completions/tamrixisp_boards)
for page in tamrixisp tamrixisp_gui tamrixisp_sim tamrixisp_boards; do files+=("usr/share/man/man1/$page.1.gz"); done
for f in "${files[@]}"; do
  [ -f "$root/$f" ] || fail "missing from the package: $f"
done
# The sample firmware for the installed simulated chip, as the build makes it.
for sample in blink.hex blink.bin; do
  cmp -s "$root/usr/share/doc/tamrixisp/examples/$sample" "$build_dir/examples/$sample" ||
    fail "usr/share/doc/tamrixisp/examples/$sample is not the build's sample"
done

# Each drawn size in its own hicolor folder, and the PNG really of that size.
for size in 16 24 32 48 64 128; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/tamrixisp.png
  [ -f "$icon" ] || fail "missing from the package: ${icon#"$root"/}"
  width=$((16#$(od -An -j16 -N4 -tx1 "$icon" | tr -d ' \n')))
  height=$((16#$(od -An -j20 -N4 -tx1 "$icon" | tr -d ' \n')))
  [ "$width x $height" = "$size x $size" ] || fail "${icon#"$root"/} is $width x $height"
done

for licence in "License: MIT" "License: BSD-3-Clause" "License: LGPL-3" "2026 TAMRIX ISP developers"; do
  grep -qF "$licence" "$root/usr/share/doc/tamrixisp/copyright" || fail "copyright lacks \"$licence\""
done

# The changelog and the AppStream releases are written by hand: they must name this version.
version=$(dpkg-deb -f "$deb" Version)
zcat "$root/usr/share/doc/tamrixisp/changelog.gz" | head -n 1 | grep -qF "tamrixisp ($version) " ||
  fail "the changelog's latest entry is not version $version"
grep -qF "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

echo "== manual pages"
# page, then a line its roff source must hold: an added section or an option from the help.
while IFS='|' read -r page line; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -qxF -- "$line" || fail "$page.1 lacks the line: $line"
done <<'PAGES'
tamrixisp|.SH "EXIT STATUS"
tamrixisp|.SH PROGRESS
tamrixisp|.SH "STOPPING A RUN"
tamrixisp|.SH ENVIRONMENT
tamrixisp|.B TAMRIXISP_PORTS
tamrixisp|.SH WIRING
tamrixisp|.SH "BOOT MODE"
tamrixisp|.SH EXAMPLES
tamrixisp|.SH TROUBLESHOOTING
tamrixisp|Minimal command line interface for TAMRIX ISP
tamrixisp|write HEX file to flash and verify
tamrixisp|print the program's version and exit
tamrixisp|.SS "Ports:"
tamrixisp_gui|.SH ENVIRONMENT
tamrixisp_gui|.SH WIRING
tamrixisp_gui|Displays version information.
tamrixisp_sim|.SH "EXIT STATUS"
tamrixisp_sim|.SH EXAMPLES
tamrixisp_sim|step:kind[:nth[:delay]], e.g. WriteData:Nack:1 (repeatable; none by default)
tamrixisp_sim|.SH "FAULT STEPS"
tamrixisp_sim|.SH "FAULT KINDS"
tamrixisp_sim|.B CorruptLast
tamrixisp_sim|\fB\-\-bootloader\-version\fR UINT=0x31
tamrixisp_sim|print the program's version and exit
tamrixisp_sim|.SH FILES
tamrixisp_sim|.IR /usr/share/doc/tamrixisp/examples/blink.hex ", " /usr/share/doc/tamrixisp/examples/blink.bin
tamrixisp_boards|.SH SYNOPSIS
tamrixisp_boards|.SH "EXIT STATUS"
tamrixisp_boards|.SH ENVIRONMENT
tamrixisp_boards|.B TAMRIXISP_FLASHER
tamrixisp_boards|.SH EXAMPLES
tamrixisp_boards|write HEX file to flash and verify
tamrixisp_boards|print the version (the flasher's, of the same package) and exit
PAGES

echo "== bash completion"
mkdir -p "$work/files/sub"
touch "$work/files/"{a.hex,B.HEX,c.Hex,d.bin,"e f.hex"}
# For each line of standard input, the words after COMMAND (the last one being completed):
# what the package's completion of COMMAND offers, sorted, on one line. tamrixisp_boards
# lends the flasher's options from tamrixisp's completion, which bash-completion loads on
# demand: here from the unpacked package, as the user's own completion directory.
offered() {
  (cd "$work/files" && BASH_COMPLETION_USER_DIR=$root/usr/share/bash-completion bash --norc --noprofile -c '
  source "$1"
  source "$2"
  while read -r line; do
    eval "COMP_WORDS=($3 $line)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "_$3" "$3" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd,
  done' - "$bash_completion" "$root/usr/share/bash-completion/completions/$1" "$1")
}
completions=$(offered tamrixisp <<'WORDS'
-x ""
--hex ""
--hex=""
-e -x c
-f ""
--flash d
--h
-
-u ""
WORDS
)
expected='B.HEX,a.hex,c.Hex,e f.hex,sub
B.HEX,a.hex,c.Hex,e f.hex,sub
B.HEX,a.hex,c.Hex,e f.hex,sub
c.Hex
B.HEX,a.hex,c.Hex,d.bin,e f.hex,sub
d.bin
--help,--hex
--erase,--flash,--help,--hex,--lock,--unlock,--version,-e,-f,-h,-l,-u,-x
--erase,--flash,--help,--hex,--lock,--unlock,--version,-e,-f,-h,-l,-u,-x'
[ "$completions" = "$expected" ] || fail "completion offered:
$completions
instead of:
$expected"

# Before "--" the flasher's options and "--", after it the ports as paths; -h, --help and
# --version only as the first word, the only place where they are valid.
completions=$(offered tamrixisp_boards <<'WORDS'
-x ""
-f d
--l
-
--h
-e -
-e --h
-e -- ""
-e -- sub/ ""
WORDS
)
expected='B.HEX,a.hex,c.Hex,e f.hex,sub
d.bin
--lock
--,--erase,--flash,--help,--hex,--lock,--unlock,--version,-e,-f,-h,-l,-u,-x
--help,--hex
--,--erase,--flash,--hex,--lock,--unlock,-e,-f,-l,-u,-x
--hex
B.HEX,a.hex,c.Hex,d.bin,e f.hex,sub
B.HEX,a.hex,c.Hex,d.bin,e f.hex,sub'
[ "$completions" = "$expected" ] || fail "tamrixisp_boards completion offered:
$completions
instead of:
$expected"

echo "== tamrixisp_boards finds the installed flasher"
# With no TAMRIXISP_FLASHER and a PATH without tamrixisp, the flasher it runs can only be
# the package's own, beside it: it tries the port and reports the board failed.
boards=$root/usr/bin/tamrixisp_boards
no_port=/dev/tamrixisp-no-such-port
out=$(env -u TAMRIXISP_FLASHER PATH=/usr/bin:/bin "$boards" -e -- "$no_port" 2>&1) && status=0 || status=$?
echo "$out"
[ "$status" = 1 ] || fail "tamrixisp_boards -e ended with status $status"
grep -qxF "[$no_port] ERROR: No MCU in boot mode found!" <<<"$out" || fail "the installed flasher did not run"
grep -qxF "  $no_port: FAILED (exit status 1)" <<<"$out" || fail "no line for the board"
out=$(env -u TAMRIXISP_FLASHER PATH=/usr/bin:/bin "$boards" -f "" -- "$no_port" 2>&1) && status=0 || status=$?
[ "$status" = 2 ] || fail "tamrixisp_boards -f \"\" ended with status $status"
grep -qF "tamrixisp_boards: error: no action" <<<"$out" || fail "tamrixisp_boards -f \"\" said: $out"
! grep -qF "[$no_port]" <<<"$out" || fail "tamrixisp_boards -f \"\" ran a flasher: $out"

echo "== the window in a Wayland-only session"
# Qt's Wayland platform plugin, without which the window cannot open there.
dpkg-deb -f "$deb" Recommends | grep -qw qt6-wayland || fail "the package does not recommend qt6-wayland"
"$(dirname "$0")/wayland_window.sh" program "$root/usr/bin/tamrixisp_gui" "$build_dir/wayland/installed.png"

echo "== window icon"
cp "$probe" "$root/usr/bin/"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$(basename "$probe")")
echo "$out"
[ "$(echo "$out" | head -n 1)" = "$root/usr/share/tamrixisp/./favicon.ico" ]
[ "$(echo "$out" | tail -n 1)" = "icon" ]
