#!/usr/bin/env bash
# The shipped window program without a display: one line on the error stream and status 1,
# where Qt's platform plugin would abort it with a core dump; and told by Qt's own means to
# draw offscreen (QT_QPA_PLATFORM, -platform), it still opens its window.
# Usage: gui_no_display.sh TAMRIXISP_GUI
set -uo pipefail
gui=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expected="tamrixisp_gui: no display found; tamrixisp is the command-line flasher"
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE -u QT_QPA_PLATFORM)

# Without a display, whether Qt picks its platform itself or is told to use X11 or a
# display that is not there.
for way in "" QT_QPA_PLATFORM=xcb DISPLAY=:97; do
  # Status 1, not 134: Qt's abort, which dumps a core, never came.
  (ulimit -c 0; exec "${no_display[@]}" $way "$gui" >"$dir/out" 2>"$dir/err")
  status=$?
  [ "$status" -eq 1 ] || fail "${way:-default}: exit status $status, not 1: $(cat "$dir/err")"
  [ "$(cat "$dir/err")" = "$expected" ] || fail "${way:-default}: error stream: $(cat "$dir/err")"
  [ ! -s "$dir/out" ] || fail "${way:-default}: output: $(cat "$dir/out")"
done

# Whether process $1 has its own handler for SIGTERM (the SigCgt mask of /proc), which the
# program sets before it makes its application object.
catches_sigterm() {
  local mask
  mask=$(sed -n 's/^SigCgt:\s*//p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (( (16#$mask >> 14) & 1 ))
}

# Offscreen, the window opens; SIGTERM then closes it, and the program ends by the signal
# (a program that could not make its window would end with status 1 instead).
for way in "QT_QPA_PLATFORM=offscreen|" "|-platform offscreen"; do
  variable=${way%|*} arguments=${way#*|}
  "${no_display[@]}" $variable TAMRIXISP_PORTS=/dev/tamrixisp-no-such-port "$gui" $arguments 2>"$dir/err" &
  pid=$!
  for _ in $(seq 200); do catches_sigterm "$pid" && break; sleep 0.05; done
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  [ "$status" -eq 143 ] || fail "${variable:-$arguments}: exit status $status, not 143: $(cat "$dir/err")"
  ! grep -q "no display found" "$dir/err" || fail "${variable:-$arguments}: said no display"
done
echo "no display: one line and status 1; offscreen: the window opens"
