#!/usr/bin/env bash
# scripts/start.sh's choices, on a build taken as it is and a directory of adapters of the
# test's own, with a window that stands in for the real one: without an adapter it serves
# the simulated chip and names it and the sample, in the window (on an X display, or in a
# Wayland-only session with DISPLAY unset) or, without a display, on the command line; with an adapter or TAMRIXISP_PORTS it opens the window on the ports as
# they are, and flashes nothing without a display. The flasher it runs refuses to run on
# anything but one pseudo-terminal, so that no case can probe a real port; and no program
# it started is left running.
set -euo pipefail
source_dir=$1
build_dir=$2
source "$(dirname "$0")/script_test.sh"
fake=$work/build
mkdir -p "$fake/bin" "$fake/examples"
ln -s "$build_dir/bin/tamrixisp_sim" "$fake/bin/tamrixisp_sim"
for sample in blink.hex blink.bin; do
  [ -s "$build_dir/examples/$sample" ] || fail "no sample $sample in $build_dir/examples"
  ln -s "$build_dir/examples/$sample" "$fake/examples/$sample"
done
calls=$work/calls

# The flasher: logs its ports and arguments, and runs only on one pseudo-terminal.
cat >"$fake/bin/tamrixisp" <<SCRIPT
#!/usr/bin/env bash
echo "flasher \${TAMRIXISP_PORTS-unset} \$*" >>"$calls"
case "\${TAMRIXISP_PORTS-}" in
  /dev/pts/*[!0-9]* | "") echo "refused to run on \${TAMRIXISP_PORTS:-every port}"; exit 99 ;;
  /dev/pts/*) exec "$build_dir/bin/tamrixisp" "\$@" ;;
  *) echo "refused to run on \$TAMRIXISP_PORTS"; exit 99 ;;
esac
SCRIPT
# The window: logs its ports; on a simulated chip it flashes the sample as its button would.
cat >"$fake/bin/tamrixisp_gui" <<SCRIPT
#!/usr/bin/env bash
echo "window \${TAMRIXISP_PORTS-unset}" >>"$calls"
case "\${TAMRIXISP_PORTS-}" in
  /dev/pts/*) "$fake/bin/tamrixisp" -x "$fake/examples/blink.hex" >"$work/window-flash" 2>&1 ;;
esac
SCRIPT
chmod +x "$fake/bin/tamrixisp" "$fake/bin/tamrixisp_gui"

none=$work/dev-none
adapter=$work/dev-adapter
by_id=$work/dev-by-id
mkdir -p "$none" "$adapter" "$by_id/serial/by-id"
touch "$adapter/ttyUSB0" "$by_id/serial/by-id/usb-FTDI_FT232R-if00-port0"

# Runs start.sh in a session of its own: dev, display, then NAME=VALUE for the environment.
# The display is an X display (:99), a Wayland one (wayland-0: a Wayland-only session,
# DISPLAY unset) or none (""). Sets out and status, and fails if anything of the session
# outlives the script.
start() {
  local dev=$1 display=$2
  shift 2
  local session=(DISPLAY="$display" WAYLAND_DISPLAY=)
  [[ $display == :* || -z $display ]] || session=(-u DISPLAY WAYLAND_DISPLAY="$display")
  : >"$calls"
  set +e
  env -u TAMRIXISP_PORTS "${session[@]}" TAMRIXISP_START_BUILD="$fake" \
    TAMRIXISP_START_DEV="$dev" "$@" setsid "$source_dir/scripts/start.sh" >"$work/out" 2>&1 </dev/null &
  local session=$!
  wait "$session"
  status=$?
  set -e
  out=$(cat "$work/out")
  # What start.sh stopped as it ended may take a moment to go on a busy machine: 10 s.
  local left
  for _ in $(seq 100); do
    left=$(in_sessions "$session")
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  fail "still running 10 s after start.sh ended: $left"
}

expect() {
  grep -qF -- "$1" <<<"$out" || fail "start.sh did not say \"$1\"; it said:
$out"
}

echo "== no adapter, no display: the sample flashed into the simulated chip on the command line"
start "$none" ""
[ "$status" = 0 ] || fail "status $status: $out"
expect "No display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
expect "SUCCESS: 8192 bytes written and verified."
expect "DONE."
expect "$fake/bin/tamrixisp -x FIRMWARE.hex"
grep -qxE "flasher /dev/pts/[0-9]+ -x $fake/examples/blink.hex" "$calls" || fail "flasher calls: $(cat "$calls")"
port=$(awk '{print $2}' "$calls")
expect "SUCCESS: Connection established via $port."
expect "\$ TAMRIXISP_PORTS=$port $fake/bin/tamrixisp -x $fake/examples/blink.hex"

for display in :99 wayland-0; do
  echo "== no adapter, display $display: the window lists the simulated chip alone and flashes the sample"
  start "$none" "$display"
  [ "$status" = 0 ] || fail "status $status: $out"
  grep -qxE "window /dev/pts/[0-9]+" "$calls" || fail "window calls: $(cat "$calls")"
  port=$(awk '/^window/ {print $2}' "$calls")
  expect "pick COM Port $port and Firmware $fake/examples/blink.hex"
  expect "\"Erase && Flash\""
  grep -qxF "DONE." "$work/window-flash" || fail "the window's flash: $(cat "$work/window-flash")"
done

# Each directory of adapters, with the port start.sh is to name.
for adapter_case in "$adapter $adapter/ttyUSB0" "$by_id $by_id/serial/by-id/usb-FTDI_FT232R-if00-port0"; do
  read -r dev port <<<"$adapter_case"
  for display in :99 wayland-0; do
    echo "== an adapter in $dev, display $display: the window as it is, no simulated chip"
    start "$dev" "$display"
    [ "$status" = 0 ] || fail "status $status: $out"
    [ "$(cat "$calls")" = "window unset" ] || fail "calls: $(cat "$calls")"
    ! grep -q "tamrixisp_sim" <<<"$out" || fail "a simulated chip was offered: $out"
  done

  echo "== an adapter in $dev, no display: nothing flashed, the command for the adapter named"
  start "$dev" ""
  [ "$status" = 0 ] || fail "status $status: $out"
  [ ! -s "$calls" ] || fail "calls: $(cat "$calls")"
  expect "No display"
  expect "Nothing is flashed"
  expect "TAMRIXISP_PORTS=$port $fake/bin/tamrixisp -x FIRMWARE.hex"
done

echo "== TAMRIXISP_PORTS set, a display: the window on those ports"
start "$none" ":99" TAMRIXISP_PORTS=/dev/ttyUSB7
[ "$(cat "$calls")" = "window /dev/ttyUSB7" ] || fail "calls: $(cat "$calls")"

echo "== TAMRIXISP_PORTS set, no display: nothing flashed"
start "$none" "" TAMRIXISP_PORTS=/dev/ttyUSB7
[ ! -s "$calls" ] || fail "calls: $(cat "$calls")"
expect "TAMRIXISP_PORTS=/dev/ttyUSB7 $fake/bin/tamrixisp -x FIRMWARE.hex"
echo "all cases passed"
