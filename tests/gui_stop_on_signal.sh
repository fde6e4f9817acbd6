#!/usr/bin/env bash
# SIGTERM (a logout) to the shipped window program during a job, on an X display: the job
# stops between two exchanges with the simulated chip, which is never started, the port's
# settings and lock are given back, and the program ends by the signal.
# Usage: gui_stop_on_signal.sh TAMRIXISP_GUI TAMRIXISP_SIM   (under xvfb-run)
set -euo pipefail
gui=$1 sim=$2
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to 20 s for a line of the simulator's output.
wait_for_line() {
  for _ in $(seq 200); do
    grep -qx "$1" "$dir/sim.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the simulator never printed $1"
}

"$sim" --notify EraseDone:0 --report "$dir/report" >"$dir/sim.out" &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 100); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$dir/sim.out")
[ -n "$port" ] || fail "no device path from the simulator"
settings_before=$(stty -F "$port" -g)

TAMRIXISP_PORTS=$port QT_QPA_PLATFORM=xcb "$gui" &
gui_pid=$!
pids+=("$gui_pid")
window=$(xdotool search --sync --onlyvisible --name '^TAMRIX ISP Flasher$' | head -n 1)
# Erase Only needs no firmware file; the port is the one listed, the retry time 5 s. The
# focus starts on the port list: six tabs lead to Erase Only.
xdotool windowfocus --sync "$window"
xdotool key --delay 100 Tab Tab Tab Tab Tab Tab space
wait_for_line EraseDone:0  # the job now waits out the erase pause
kill -TERM "$gui_pid"
status=0
wait "$gui_pid" || status=$?
[ "$status" -eq 143 ] || fail "exit status $status, not 143 (SIGTERM)"

[ "$(stty -F "$port" -g)" = "$settings_before" ] || fail "the port's settings were not given back"
flock -n "$port" true || fail "the port is still locked"
kill -TERM "$sim_pid"
wait "$sim_pid" || true
grep -qx 'gos=' "$dir/report" || fail "the chip was started: $(grep gos= "$dir/report")"
grep -qx 'frames_whole=1' "$dir/report" || fail "a frame was left half sent"
echo "stopped by SIGTERM between exchanges; chip not started; port given back"
