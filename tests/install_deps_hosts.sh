#!/usr/bin/env bash
# scripts/install-deps.sh's two sets, as root and as a user with sudo, on amd64 and on an
# architecture without the amd64 kernel or a Wine for x86-64 programs, with Debian 12's and
# Debian 13's kernel layouts; and the stages scripts/test.sh runs on each. Copies of the
# scripts run with stand-ins first on PATH (apt-get, dpkg, sudo, cmake, ctest ...) that log
# their calls, so that no case touches this machine's packages or builds anything.
set -euo pipefail
source_dir=$1
source "$(dirname "$0")/script_test.sh"
bin=$work/bin
tree=$work/tree
mkdir -p "$bin" "$tree/scripts"
cp "$source_dir"/scripts/{install-deps.sh,host.sh,test.sh,times.sh} "$tree/scripts/"
calls=$work/calls installed=$work/installed out=$work/out err=$work/err

# Every stand-in logs its name and arguments; the environment picks the architecture
# (ARCH), the user (USER_ID) and the kernel package's layout (KERNEL_LAYOUT).
stand_in() { printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\n%s\n' "$1" "$calls" "${2:-}" >"$bin/$1"; }
stand_in apt-get 'if [ "$1" = download ]; then touch "${3}_1_amd64.deb"; fi'
stand_in apt-cache 'echo "  Depends: $KERNEL"'
stand_in dpkg '[ "$1" = --print-architecture ] && echo "$ARCH"'
stand_in dpkg-deb 'mkdir -p "$3/$KERNEL_LAYOUT/${KERNEL#linux-image-}"'
stand_in depmod
stand_in id 'echo "$USER_ID"'
stand_in sudo 'exec "$@"'
stand_in locale 'echo de_DE.utf8'
stand_in cmake
stand_in ctest
stand_in wine-sandbox.sh
cat >"$bin/dpkg-query" <<SCRIPT
#!/usr/bin/env bash
grep -qx "\${!#}" "$installed" && echo "install ok installed"
exit 0
SCRIPT
chmod +x "$bin"/*
ln -s "$bin/wine-sandbox.sh" "$tree/scripts/wine-sandbox.sh"

start_set="build-essential cmake ninja-build qt6-base-dev qt6-serialport-dev qt6-wayland libcli11-dev libgtest-dev libgmock-dev help2man"
sed -n '/^test_packages=(/,/^)/p; /^vm_packages=/p; /^wine_packages=/p' "$source_dir/scripts/install-deps.sh" >"$work/sets"
source "$work/sets"
vm_set="${vm_packages[*]}" wine_set="${wine_packages[*]}"
test_set="${test_packages[*]}"

# install_deps ARCH USER_ID INSTALLED KERNEL_LAYOUT [OPTION...]: runs the copy; sets status.
install_deps() {
  local arch=$1 user=$2 present=$3 layout=$4
  shift 4
  printf '%s\n' $present >"$installed"
  : >"$calls"
  rm -rf "$tree/build-vm"
  set +e
  ARCH=$arch USER_ID=$user KERNEL=linux-image-6.12.99-amd64 KERNEL_LAYOUT=$layout PATH="$bin:$PATH" \
    "$tree/scripts/install-deps.sh" "$@" >"$out" 2>"$err" </dev/null
  status=$?
  set -e
}

expect_status() { [ "$status" = "$1" ] || fail "status $status, not $1: $(cat "$out" "$err")"; }
expect_line() { grep -qxF -- "$1" "$out" || fail "no line \"$1\" in:
$(cat "$out")"; }
called() { grep -qxF -- "$1" "$calls"; }
expect_call() { called "$1" || fail "no call \"$1\" in:
$(cat "$calls")"; }
expect_no_call() { ! grep -q -- "$1" "$calls" || fail "a call matching \"$1\":
$(cat "$calls")"; }

echo "== --for start with everything there: the quick path, one line, no kernel"
install_deps amd64 0 "$start_set" usr/lib/modules --for start
expect_status 0
[ "$(cat "$out")" = "install-deps.sh: what building and running the programs needs is installed" ] ||
  fail "its output: $(cat "$out")"
expect_no_call apt-get
expect_no_call apt-cache
expect_no_call sudo

echo "== --for start as a user with sudo: only start's missing packages, through sudo, said"
install_deps amd64 1000 "build-essential cmake" usr/lib/modules --for start
expect_status 0
missing=${start_set#build-essential cmake }
expect_line "install-deps.sh: installing what building and running the programs needs, with sudo (installing needs root): $missing"
expect_call "sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get update -qq"
expect_call "sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing"
expect_no_call clang
expect_no_call apt-cache

echo "== --for test on amd64, Debian 13's kernel layout: every set, the kernel unpacked and indexed"
install_deps amd64 0 "" usr/lib/modules --for test
expect_status 0
expect_call "apt-get install -y -qq --no-install-recommends $start_set $test_set $vm_set $wine_set"
expect_call "apt-get download -qq linux-image-6.12.99-amd64"
expect_call "depmod -b $tree/build-vm/kernel/root 6.12.99-amd64"
[ "$(readlink "$tree/build-vm/kernel/root/lib/modules")" = ../usr/lib/modules ] || fail "usr/lib/modules is not reached through lib/modules"
! grep -q "leaves out" "$out" || fail "it left something out: $(cat "$out")"

echo "== no option: the same as --for test; Debian 12's layout; everything there: no update"
install_deps amd64 0 "$start_set $test_set $vm_set $wine_set" lib/modules
expect_status 0
expect_line "install-deps.sh: what building, running and testing the programs needs is installed"
expect_no_call "apt-get update"
expect_call "depmod -b $tree/build-vm/kernel/root 6.12.99-amd64"

echo "== a kernel package without modules: said, and no depmod"
install_deps amd64 0 "$start_set $test_set $vm_set $wine_set" boot --for test
expect_status 0
grep -q "^install-deps.sh: linux-image-6.12.99-amd64 has no modules in lib/modules or usr/lib/modules" "$err" ||
  fail "not said: $(cat "$err")"
expect_no_call depmod

echo "== --for test on arm64: no Wine, QEMU or kernel, said in one line; start's set and the rest"
install_deps arm64 1000 "" usr/lib/modules --for test
expect_status 0
expect_line "install-deps.sh: leaves out on arm64: $vm_set and the kernel (the virtual-machine tests boot linux-image-amd64, which arm64's archive lacks); $wine_set (Debian's Wine on arm64 runs no x86-64 programs, which the Windows build's are)"
expect_call "sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $start_set $test_set"
expect_no_call apt-cache
expect_no_call download
[ ! -e "$tree/build-vm" ] || fail "a kernel directory was made"

echo "== --for start on arm64: nothing left out of it"
install_deps arm64 0 "" usr/lib/modules --for start
expect_status 0
! grep -q "leaves out" "$out" || fail "it said it leaves out: $(cat "$out")"
expect_call "apt-get install -y -qq --no-install-recommends $start_set"

echo "== an unknown option: usage, status 2, nothing installed"
install_deps amd64 0 "" lib/modules --for everything
expect_status 2
[ "$(cat "$err")" = "usage: install-deps.sh [--for start | --for test]" ] || fail "error stream: $(cat "$err")"
expect_no_call apt-get

# scripts/test.sh with install-deps.sh, cmake, ctest and the Wine sandbox standing in.
cat >"$tree/scripts/install-deps.sh" <<SCRIPT
#!/usr/bin/env bash
echo "install-deps.sh \$*" >>"$calls"
SCRIPT
chmod +x "$tree/scripts/install-deps.sh"
test_script() {
  : >"$calls"
  set +e
  ARCH=$1 PATH="$bin:$PATH" "$tree/scripts/test.sh" >"$out" 2>"$err" </dev/null
  status=$?
  set -e
}

echo "== test.sh on amd64: every stage"
test_script amd64
expect_status 0
expect_call "install-deps.sh --for test"
for preset in default debug tsan; do expect_call "ctest --preset $preset"; done
expect_call "cmake --build --preset windows"
expect_call "wine-sandbox.sh ctest --preset windows"
! grep -q "leaves out" "$out" || fail "it left a stage out: $(cat "$out")"

echo "== test.sh on arm64: every stage but the VM tests and Wine's, each named in one line"
test_script arm64
expect_status 0
for preset in default debug tsan; do expect_call "ctest --preset $preset -E ^(uart_vm|usb_serial_vm|usb_acm_vm)$"; done
expect_call "cmake --build --preset windows"
expect_no_call wine-sandbox.sh
expect_line "test.sh: leaves out uart_vm, usb_serial_vm and usb_acm_vm: the virtual-machine tests boot linux-image-amd64, which arm64's archive lacks"
expect_line "test.sh: leaves out the Windows build's tests under Wine: Debian's Wine on arm64 runs no x86-64 programs, which the Windows build's are"
echo "all cases passed"
