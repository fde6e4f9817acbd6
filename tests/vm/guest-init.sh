#!/bin/busybox sh
# The guest's /init. Mounts what the flasher needs, loads the virtio console's modules and
# then serves the host over that console (hvc0), one command line at a time:
#
#   host: <shell command line>         guest: its output, then "@@end STATUS"
#   host: quit                         guest: powers off
#
# The host's lines use the functions below, so that a scenario's output is read back in
# labelled lines ("flasher out: ...", "flasher err: ...", "flasher status: N"). The chip's port
# (the 16550A ttyS0, or the USB converter ttyUSB0) carries nothing but the flasher's own
# traffic: the console is hvc0.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock
for module in $(cat /lib/modules/order); do insmod "/lib/modules/$module.ko"; done
# The console's node appears a moment before its port opens, a long moment on a slow or busy
# machine; exec's failed redirection would end this shell, and with it the guest.
until (: </dev/hvc0) 2>/dev/null; do sleep 0.1; done
exec </dev/hvc0 >/dev/hvc0 2>&1
stty -echo -onlcr

# Runs a command and prints its status, then its standard output and error stream line by
# line, each line labelled: "LABEL status: N", "LABEL out: ...", "LABEL err: ...".
labelled_run() {
  label=$1
  shift
  "$@" >"/tmp/$label.out" 2>"/tmp/$label.err"
  print_labelled "$label" $?
}

# A finished command's status and output, as labelled_run prints them.
print_labelled() {
  echo "$1 status: $2"
  sed "s/^/$1 out: /" "/tmp/$1.out"
  sed "s/^/$1 err: /" "/tmp/$1.err"
}

flasher() { labelled_run flasher tamrixisp "$@"; }

# The flasher, sent SIGNAL when the host writes a line to the console (it does so as the
# simulated chip reaches the step it waits for), labelled as flasher() labels it.
flasher_signalled() {
  signal=$1
  shift
  tamrixisp "$@" >/tmp/flasher.out 2>/tmp/flasher.err &
  pid=$!
  read -r _ </dev/hvc0
  kill -"$signal" "$pid"
  wait "$pid" 2>/dev/null  # without the shell's "Terminated"
  print_labelled flasher $?
}

# The port the scenarios use: the 16550A, or the USB converter (the host sets port=/dev/ttyUSB0).
port=/dev/ttyS0

# The driver's settings and low-latency flag (and a converter's latency timer), labelled:
# "LABEL: 230400 8E1 none low_latency=1".
show_line() { echo "$1: $(uart_tool show "$port" 2>&1)"; }

# The same, as soon as a flasher holds the port (started in the background before the flasher).
show_line_while_held() { echo "$1: $(uart_tool show-held "$port" 2>&1)"; }

# Waits up to SECONDS for DEVICE, which a USB device's driver creates some time after the
# modules are loaded, or says that it never came.
wait_for_device() {
  tries=$(($2 * 10))
  while [ ! -e "$1" ]; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "no $1 after $2 s"; return 1; }
    sleep 0.1
  done
}

echo "@@ready"
while read -r line; do
  [ "$line" = quit ] && break
  eval "$line" </dev/null
  echo "@@end $?"
done
poweroff -f
