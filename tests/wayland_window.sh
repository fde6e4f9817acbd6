#!/usr/bin/env bash
# The window in a Wayland-only session: Debian's weston on its headless backend (drawing
# into memory), WAYLAND_DISPLAY set, DISPLAY unset and no X server at all. The window must
# open natively on Wayland: its title goes out over the Wayland protocol, the compositor's
# screen shows it, it stays open until SIGTERM and the program then ends by the signal. A
# session taken for no display fails: start.sh would flash on the command line instead, and
# the window program would end with status 1. The screen is kept as a PNG for a person to
# look at.
# Usage: wayland_window.sh start SOURCE_DIR BUILD_DIR SCREENSHOT
#          scripts/start.sh on the build as it is, without an adapter: the window on the
#          simulated chip
#        wayland_window.sh program TAMRIXISP_GUI SCREENSHOT
#          the window program alone (the installed one, say)
set -euo pipefail
source "$(dirname "$0")/script_test.sh"

for tool in weston weston-screenshooter python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done
# Without Qt's Wayland plugin the window cannot open there at all.
dpkg-query -W -f='${Status}' qt6-wayland 2>/dev/null | grep -q 'install ok installed' ||
  fail "qt6-wayland is not installed (scripts/install-deps.sh installs it)"

# The session: a runtime directory of its own, as a login gives one, and no X display.
runtime=$work/runtime
mkdir -m 700 "$runtime"
socket=wayland-tamrixisp-test
session=(env -u DISPLAY -u QT_QPA_PLATFORM -u TAMRIXISP_PORTS XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket")
# No clock on the panel; --debug lets weston-screenshooter take the screen.
cat >"$work/weston.ini" <<'INI'
[shell]
clock-format=none
INI
setsid "${session[@]}" weston --backend=headless-backend.so --use-pixman --width=800 --height=600 \
  --socket="$socket" --config="$work/weston.ini" --debug --log="$work/weston.log" 2>>"$work/weston.log" &
# The process groups to end with the test: weston's, and that of the program tried.
groups=($!)
trap 'for group in "${groups[@]}"; do kill -TERM -- -"$group" 2>/dev/null || true; done; wait; rm -rf "$work"' EXIT
weston=${groups[0]}
for _ in $(seq 100); do
  [ ! -S "$runtime/$socket" ] || break
  kill -0 "$weston" 2>/dev/null || fail "weston did not start: $(cat "$work/weston.log")"
  sleep 0.1
done
[ -S "$runtime/$socket" ] || fail "weston made no socket in 10 s: $(cat "$work/weston.log")"

# The screen as a PNG in $1.
screenshot() {
  local dir=$work/shot
  rm -rf "$dir" && mkdir "$dir"
  mkdir -p "$(dirname "$1")"
  (cd "$dir" && "${session[@]}" weston-screenshooter) || fail "weston-screenshooter failed"
  mv "$dir"/*.png "$1"
}

# How many pixels of the PNG $1 have the colour $2 (six hex digits). The window's
# background has Qt's own window colour, there being no desktop theme here; the desktop
# behind it has none of it.
pixels_of_colour() {
  python3 - "$1" "$2" <<'PYTHON'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
pos, idat = 8, b""
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    pos += 12 + length
    if kind == b"IHDR":
        width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
assert depth == 8 and colour in (2, 6) and interlace == 0, "an 8-bit RGB or RGBA PNG expected"
step = 3 if colour == 2 else 4
stride = width * step
raw, previous, count = zlib.decompress(idat), bytearray(stride), 0
wanted = bytes.fromhex(sys.argv[2])
for y in range(height):
    kind = raw[y * (stride + 1)]
    row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):  # the PNG filters, undone
        a = row[i - step] if i >= step else 0
        b = previous[i]
        c = previous[i - step] if i >= step else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    count += sum(1 for x in range(0, stride, step) if row[x:x + 3] == wanted)
    previous = row
print(count)
PYTHON
}
window_colour=efefef
# The window's frame and fields leave well over this much of its 540 x 430 pixels bare.
window_pixels=30000

# The window's title request as WAYLAND_DEBUG logs it: libwayland 1.21 (Debian 12) writes
# xdg_toplevel@16.set_title(...), 1.23 (Debian 13) {Default Queue} -> xdg_toplevel#16.set_title(...).
titled='xdg_toplevel[@#][0-9]*\.set_title("TAMRIX ISP Flasher")'

# Waits until the window program of process $1, whose errors (the Wayland protocol among
# them) go to $2, has its window on the screen, and keeps the screen in $3.
wait_for_window() {
  local pid=$1 errors=$2 shot=$3 count=0
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || fail "the window program ended: $(grep -v '^\[' "$errors" | head -n 20)"
    grep -q "$titled" "$errors" && break
    sleep 0.2
  done
  grep -q "$titled" "$errors" ||
    fail "no Wayland window titled \"TAMRIX ISP Flasher\" in 30 s"
  for _ in $(seq 20); do
    screenshot "$shot"
    count=$(pixels_of_colour "$shot" "$window_colour")
    ((count < window_pixels)) || return 0
    sleep 0.5
  done
  fail "the screen shows no window ($count pixels of #$window_colour): see $shot"
}

# The window program's process in the session led by $1; false when none comes in 10 s.
window_process() {
  local pid
  for _ in $(seq 100); do
    pid=$(ps -e -o sid=,pid=,comm= | awk -v sid="$1" '$1 == sid && $3 == "tamrixisp_gui" {print $2}')
    [ -z "$pid" ] || { echo "$pid"; return 0; }
    sleep 0.1
  done
  return 1
}

# Ends the window by SIGTERM, as a logout does; the program led by $2 (the window itself,
# or start.sh around it) must end by it, 143.
close_window() {
  local gui=$1 leader=$2 status=0
  kill -TERM "$gui"
  wait "$leader" || status=$?
  [ "$status" -eq 143 ] || fail "exit status $status after SIGTERM, not 143"
}

mode=${1:-}
case $mode in
start)
  source_dir=$2 build_dir=$3 shot=$4
  dev=$work/dev
  mkdir "$dev"
  # A session as a Wayland desktop gives one, without Xwayland.
  setsid "${session[@]}" XDG_SESSION_TYPE=wayland WAYLAND_DEBUG=client TAMRIXISP_START_BUILD="$build_dir" \
    TAMRIXISP_START_DEV="$dev" "$source_dir/scripts/start.sh" >"$work/out" 2>"$work/err" </dev/null &
  start=$!
  groups+=("$start")
  gui=$(window_process "$start") || fail "start.sh started no window: $(cat "$work/out")"
  wait_for_window "$gui" "$work/err" "$shot"
  grep -q "^In the window, pick COM Port /dev/pts/[0-9]* and Firmware $build_dir/examples/blink.hex$" "$work/out" ||
    fail "start.sh did not name the simulated chip's port for the window: $(cat "$work/out")"
  ! grep -q "No display" "$work/out" || fail "start.sh took the Wayland session for no display: $(cat "$work/out")"
  close_window "$gui" "$start"
  # The simulated chip goes with start.sh.
  for _ in $(seq 100); do
    left=$(in_sessions "$start")
    [ -n "$left" ] || break
    sleep 0.1
  done
  [ -z "$left" ] || fail "still running 10 s after start.sh ended: $left"
  echo "start.sh opened the window natively on Wayland; screen: $shot"
  ;;
program)
  gui=$2 shot=$3
  # Without XDG_SESSION_TYPE: WAYLAND_DISPLAY alone is the display.
  setsid env -u XDG_SESSION_TYPE "${session[@]}" WAYLAND_DEBUG=client TAMRIXISP_PORTS=/dev/tamrixisp-no-such-port "$gui" \
    >"$work/out" 2>"$work/err" </dev/null &
  program=$!
  groups+=("$program")
  wait_for_window "$program" "$work/err" "$shot"
  close_window "$program" "$program"
  ! grep -q "no display found" "$work/err" || fail "the window program said: no display found"
  echo "$gui opened its window natively on Wayland; screen: $shot"
  ;;
*)
  fail "usage: $0 start SOURCE_DIR BUILD_DIR SCREENSHOT | program TAMRIXISP_GUI SCREENSHOT"
  ;;
esac
