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
# The programs use Qt, which wants a UTF-8 locale (the initramfs carries C.utf8).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock
# Loads the modules that a list in /lib/modules names, in its order.
load_modules() {
  for module in $(cat "/lib/modules/$1"); do insmod "/lib/modules/$module.ko" || return; done
}
load_modules order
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

# The USB gadget link: a CDC-ACM gadget made through configfs on the software host
# controller, whose device side is /dev/ttyGS0 and whose host side, bound by cdc-acm, is
# /dev/ttyACM0. usbmon (on debugfs) records the bus.
gadget=/sys/kernel/config/usb_gadget/chip
make_gadget() {
  load_modules gadget-order || return
  mount -t configfs configfs /sys/kernel/config && mount -t debugfs debugfs /sys/kernel/debug || return
  mkdir -p "$gadget/strings/0x409" "$gadget/functions/acm.usb0" "$gadget/configs/c.1" || return
  echo 0x1d6b >"$gadget/idVendor" && echo 0x0104 >"$gadget/idProduct" || return
  echo tamrixisp >"$gadget/strings/0x409/product"
  ln -s "$gadget/functions/acm.usb0" "$gadget/configs/c.1/" && bind_gadget
}
# Binds the gadget to the controller and waits for the host's side (0.5 s or so after), whose
# node, made anew at each binding, is opened to every user, as a dialout group would be.
bind_gadget() {
  ls /sys/class/udc >"$gadget/UDC" && wait_for_device /dev/ttyACM0 10 && chmod 666 /dev/ttyACM0 /dev/ttyGS0
}
unbind_gadget() { echo "" >"$gadget/UDC"; }

# Seconds since boot, to the hundredth.
uptime_seconds() { cut -d ' ' -f 1 /proc/uptime; }

# The simulated chip on the gadget's tty, in the background: chip_start ARGS..., then
# chip_stop prints its report ("chip: gos=...") once it has ended, by itself (a hang-up) or
# by its SIGTERM. chip_waits_for STEP:N waits for its notice.
chip_start() {
  rm -f /tmp/chip.report /tmp/chip.flash
  tamrixisp_sim --attach /dev/ttyGS0 --report /tmp/chip.report --flash-dump /tmp/chip.flash "$@" \
    >/tmp/chip.out 2>/tmp/chip.err &
  chip=$!
  until [ -s /tmp/chip.out ]; do
    kill -0 "$chip" 2>/dev/null || { echo "chip err: $(cat /tmp/chip.err)"; return 1; }
    sleep 0.05
  done
}
chip_waits_for() {
  tries=3000
  until grep -qx "$1" /tmp/chip.out; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "no notice $1 from the chip in 60 s"; return 1; }
    sleep 0.02
  done
}
# Whether the chip ends by itself within 5 s, as it does when its tty hangs up.
chip_ends_by_itself() {
  tries=50
  while kill -0 "$chip" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "chip still serves a hung-up tty"; return 1; }
    sleep 0.1
  done
  echo "chip ended with its tty"
}
chip_stop() {
  kill "$chip" 2>/dev/null
  wait "$chip"
  sed 's/^/chip: /' /tmp/chip.report
}
# Whether the chip's flash holds FILE at OFFSET: "flash: FILE at OFFSET", or "flash differs".
chip_flash_holds() {
  if tail -c +$(($2 + 1)) /tmp/chip.flash | head -c "$(wc -c <"$1")" | cmp -s - "$1"; then
    echo "flash: $1 at $2"
  else
    echo "flash differs: $1 at $2"
  fi
}

# The bus, recorded while a scenario runs: usbmon_start, then usbmon_stop prints the control
# requests and the short bulk writes (a command, an address, a synchronisation byte), labelled
# "usb: " in usbmon's text form.
usbmon_start() {
  cat /sys/kernel/debug/usb/usbmon/0u >/tmp/usbmon &
  usbmon=$!
}
usbmon_stop() {
  sleep 0.2  # the last requests' records
  kill "$usbmon" 2>/dev/null
  wait "$usbmon" 2>/dev/null
  awk '$3 == "S" && ($4 ~ /^Co:/ || ($4 ~ /^Bo:/ && $6 <= 5))' /tmp/usbmon | sed 's/^/usb: /'
}

echo "@@ready"
while read -r line; do
  [ "$line" = quit ] && break
  eval "$line" </dev/null
  echo "@@end $?"
done
poweroff -f
