#!/usr/bin/env bash
# Runs a command (the Windows build's tests: scripts/wine-sandbox.sh ctest --preset windows)
# with Wine kept away from this machine's devices, and with a Wine prefix made for the run
# and removed after it.
#
# Wine maps serial devices such as /dev/ttyS0 to COM ports by itself, and /dev/ttyS0 is this
# machine's console. So everything, the prefix's creation included, runs in a mount
# namespace of its own (unshare, as root) whose /dev holds no device but null, zero, full,
# random, urandom and a pseudo-terminal multiplexer of its own: the only serial lines Wine
# can see are the pseudo-terminals that a test makes there and maps itself. Before and after
# the command the prefix's COM ports are checked: one that leads anywhere but to such a
# pseudo-terminal fails the run.
#
# `scripts/wine-sandbox.sh --check` (run inside, as a test) does the checks alone.
set -euo pipefail

WINE=${TAMRIXISP_WINE:-/usr/lib/wine/wine64}
WINESERVER=${TAMRIXISP_WINESERVER:-/usr/lib/wine/wineserver64}
ALLOWED_DEVICES=(null zero full random urandom)

fail() {
  echo "wine-sandbox.sh: $*" >&2
  exit 1
}

# /dev as the sandbox has it, or the reason it is not so.
check_devices() {
  local node found=()
  while IFS= read -r node; do
    case "$node" in
      /dev/null | /dev/zero | /dev/full | /dev/random | /dev/urandom | /dev/pts/ptmx | /dev/pts/[0-9]*) ;;
      *) found+=("$node") ;;
    esac
  done < <(find /dev -xdev \( -type c -o -type b \) 2>/dev/null; find /dev -mindepth 1 -maxdepth 1 -type d ! -name pts ! -name shm)
  ((${#found[@]} == 0)) || fail "devices in sight of Wine: ${found[*]}"
  [ "$(stat -f -c %T /dev)" = tmpfs ] || fail "/dev is not the sandbox's own"
}

# Each COM port of the prefix must be one of the sandbox's pseudo-terminals.
check_ports() {
  local link target
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    [[ "$target" =~ ^/dev/pts/[0-9]+$ ]] || fail "COM port ${link##*/} of the prefix leads to $target, not to a pseudo-terminal of the sandbox"
  done
  if grep -qi '/dev/tty\|/dev/serial\|/dev/ttyS' "$WINEPREFIX"/system.reg 2>/dev/null; then
    fail "the prefix's registry names a device of this machine: $(grep -i '/dev/tty\|/dev/serial' "$WINEPREFIX"/system.reg | head -n 1)"
  fi
}

# A /dev of its own: a tmpfs with the harmless nodes bound in from the real one, and a
# pseudo-terminal instance of its own, so that no terminal of the machine shows either.
private_dev() {
  local real node
  real=$(mktemp -d /tmp/tamrixisp-dev.XXXXXX)
  mount --bind /dev "$real"
  mount -t tmpfs -o mode=0755,nosuid tamrixisp-dev /dev
  for node in "${ALLOWED_DEVICES[@]}"; do
    touch "/dev/$node"
    mount --bind "$real/$node" "/dev/$node"
  done
  umount "$real"
  rmdir "$real"
  mkdir /dev/pts /dev/shm
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 tamrixisp-pts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  mount -t tmpfs -o mode=1777,nosuid,nodev tamrixisp-shm /dev/shm
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
}

# The window's tests need a display: an Xvfb server of the run's own, on a free display
# number. It is there before the prefix is made, since the Wine session that makes it lives
# on, and a session started without a display gives every later window Wine's null driver.
# Once the prefix exists, windows get what Wine draws them with: Xvfb has no window manager,
# under which each window's close would wait about 2 s unless Wine's X11 driver manages no
# window itself (Managed=N); and Wine's own fonts (fonts-wine: Tahoma, Marlett for the
# caption's buttons) are used only from the prefix's Fonts folder.
display_pid=
start_display() {
  local number
  number=$(mktemp /tmp/tamrixisp-display.XXXXXX)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  display_pid=$!
  for ((tries = 0; tries < 100; tries++)); do
    [ -s "$number" ] && break
    sleep 0.1
  done
  [ -s "$number" ] || fail "Xvfb did not start (scripts/install-deps.sh installs xvfb)"
  export DISPLAY=":$(cat "$number")"
  rm -f "$number"
}
prepare_windows() {
  "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  [ -d /usr/share/wine/fonts ] || fail "no /usr/share/wine/fonts: scripts/install-deps.sh installs fonts-wine"
  ln -sf /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
}
stop_display() {
  [ -z "$display_pid" ] || kill "$display_pid" 2>/dev/null || true
}

if [ "${1:-}" = --check ]; then
  [ -n "${TAMRIXISP_WINE_SANDBOX:-}" ] || fail "--check runs inside the sandbox only"
  check_devices
  check_ports
  echo "no device of this machine in sight; COM ports: $(cd "$WINEPREFIX/dosdevices" && ls -d com* 2>/dev/null | tr '\n' ' ')"
  exit 0
fi

(($#)) || fail "usage: scripts/wine-sandbox.sh COMMAND [ARGUMENT ...]"
[ -x "$WINE" ] || fail "no $WINE: scripts/install-deps.sh installs wine64"

if [ "${TAMRIXISP_WINE_NAMESPACE:-}" != inside ]; then
  [ "$(id -u)" -eq 0 ] || fail "the mount namespace needs root (unshare --mount)"
  exec env TAMRIXISP_WINE_NAMESPACE=inside unshare --mount --propagation private -- "$0" "$@"
fi

private_dev
check_devices

run_dir=$(mktemp -d /tmp/tamrixisp-wine.XXXXXX)
export WINEPREFIX="$run_dir/prefix" WINEARCH=win64 WINEDEBUG=-all WINESERVER
# A new prefix would otherwise offer to download Mono and Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml="
export TAMRIXISP_WINE_SANDBOX="$WINEPREFIX" TAMRIXISP_WINE="$WINE"
unset DISPLAY WAYLAND_DISPLAY
start_display
end_wine() {
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  stop_display
  rm -rf "$run_dir"
}
trap end_wine EXIT

# The session's first process leaves Wine's own processes running, which would hold the
# caller's output open: they get a log of their own.
if ! "$WINE" wineboot --init >"$run_dir/wineboot.log" 2>&1; then
  cat "$run_dir/wineboot.log" >&2
  fail "the Wine prefix could not be made"
fi
prepare_windows
check_ports

status=0
"$@" || status=$?
check_ports
exit "$status"
