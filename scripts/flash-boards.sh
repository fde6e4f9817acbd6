#!/bin/bash
# Flashes several boards at once: one tamrixisp per port, each with TAMRIXISP_PORTS naming
# only its own port, all started together. Each output line is prefixed with its board's
# port; at the end one line per board gives its result and exit status. The exit status is
# 0 when every board succeeded, 1 when any failed, 2 for a usage error of this script.
# Ctrl-C or SIGTERM stops every flasher, and the script then ends by that signal.
#
# The package installs this script as tamrixisp_boards beside tamrixisp, and the build
# copies it under that name into build/bin beside build/bin/tamrixisp.
set -uo pipefail

program=${0##*/}
usage() { echo "Usage: $program [FLASHER OPTION]... -- PORT..." >&2; }
usage_error() {
    usage
    echo "$program: error: $1" >&2
    exit 2
}

# The flasher: $TAMRIXISP_FLASHER if set; else tamrixisp beside this program (both in
# /usr/bin, or both in build/bin); else build/bin/tamrixisp of the checkout whose scripts/
# holds this program; else tamrixisp from the PATH.
find_flasher() {
    flasher=${TAMRIXISP_FLASHER:-}
    if [[ -z $flasher ]]; then
        local here
        here=$(dirname "$0")
        for flasher in "$here/tamrixisp" "$here/../build/bin/tamrixisp" tamrixisp; do
            [[ ! -f $flasher || ! -x $flasher ]] || break
        done
    fi
    command -v "$flasher" >/dev/null || usage_error "flasher not found: $flasher (build it, or set TAMRIXISP_FLASHER)"
}

# help2man makes the manual page from this help: its sections and option lines keep the
# layout help2man reads.
if [[ $# -eq 1 && ($1 == -h || $1 == --help) ]]; then
    usage 2>&1
    cat <<END

Flashes several boards at once: one tamrixisp per PORT, all started together, each
with TAMRIXISP_PORTS naming its PORT alone and with the FLASHER OPTIONs given before
"--". Each line that a flasher writes (output and errors) is prefixed with its [PORT],
and one line per board gives its result and exit status at the end. The FLASHER
OPTIONs must ask for an action: without one, or with only an empty path, no board is
touched. Ctrl-C (SIGINT) or SIGTERM stops every flasher between two exchanges with its
chip; each board then reads STOPPED, and the script ends by that signal.

Flasher options:
  -u, --unlock         unlock chip (remove read protection)
  -l, --lock           lock chip (set read protection)
  -e, --erase          perform a chip erase (implied with -f)
  -f, --flash PATH     write BIN file to flash and verify
  -x, --hex PATH       write HEX file to flash and verify

Options:
  -h, --help           show this help and exit
      --version        print the version (the flasher's, of the same package) and exit

Examples:
  $program -f app.bin -- /dev/ttyUSB0 /dev/ttyUSB1
END
    exit 0
fi
# The script is of the flasher's package, and so of its version.
if [[ $# -eq 1 && $1 == --version ]]; then
    find_flasher
    version=$("$flasher" --version) || exit 1
    echo "$program ${version##* }"
    exit 0
fi

# Whether the flasher options ask for an action, read as tamrixisp reads them: a flag -u,
# -l or -e (alone, long, or in a cluster such as -ue), or -f or -x with a path that is not
# empty (-f PATH, -fPATH, --flash PATH, --flash=PATH). The flasher takes an empty path alone
# for no action and ends with status 0, which would count as a board flashed: on a bench
# that is a variable left unset (-f "$FW").
asks_action() {
    local arg letters
    while (($#)); do
        arg=$1
        shift
        case $arg in
        --unlock | --lock | --erase) return 0 ;;
        --flash=* | --hex=*) [[ -z ${arg#*=} ]] || return 0 ;;
        --flash | --hex)
            [[ -z ${1-} ]] || return 0
            (($# == 0)) || shift
            ;;
        -[!-]*)
            letters=${arg#-}
            while [[ -n $letters ]]; do
                case ${letters:0:1} in
                u | l | e) return 0 ;;
                f | x)
                    [[ -z ${letters:1} && -z ${1-} ]] || return 0
                    (($# == 0)) || shift
                    break
                    ;;
                *) break ;;
                esac
                letters=${letters:1}
            done
            ;;
        esac
    done
    return 1
}

options=()
while [[ $# -gt 0 && $1 != -- ]]; do
    options+=("$1")
    shift
done
[[ $# -gt 0 ]] || usage_error "no '--' before the ports"
shift
ports=("$@")
[[ ${#ports[@]} -gt 0 ]] || usage_error "no port after '--'"
declare -A seen=()
for port in "${ports[@]}"; do
    [[ -n $port ]] || usage_error "empty port name"
    # TAMRIXISP_PORTS separates its paths with ':'; such a name (a by-path link, say) would
    # reach the flasher as two ports.
    [[ $port != *:* ]] || usage_error "port name with ':' (use its /dev/serial/by-id link or device): $port"
    [[ -z ${seen[$port]:-} ]] || usage_error "port given twice: $port"
    seen[$port]=1
done
asks_action "${options[@]}" || usage_error "no action: give -u, -l, -e, -f PATH or -x PATH (an empty PATH is none)"

find_flasher

# One board's lines, read from its flasher's output and errors, with the port in front.
# Signals are left to the script: on Ctrl-C or SIGTERM the lines of a stopping flasher
# must still be printed.
prefix_lines() {
    local port=$1 line
    trap '' INT TERM
    while IFS= read -r line || [[ -n $line ]]; do
        printf '[%s] %s\n' "$port" "$line"
    done
}

# Ctrl-C or SIGTERM: one SIGTERM to each flasher started, which stops its run between two
# exchanges with the chip. A flasher started in the background of this script has SIGINT
# ignored, and keeps it so, so the terminal's Ctrl-C never reaches it. A SIGTERM to the
# whole process group (a service manager, a CI runner, timeout) has reached each flasher
# already; the flasher takes the one from here as the same stop.
stop_signal=
signals=0
flashers=()
signalled=0  # how many of the flashers, in their order, were sent the SIGTERM
signal_flashers() {
    [[ -n $stop_signal ]] || return 0
    local rest=("${flashers[@]:signalled}")
    signalled=${#flashers[@]}
    ((${#rest[@]} == 0)) || kill -TERM "${rest[@]}" 2>/dev/null
}
stop() {
    signals=$((signals + 1))
    [[ -z $stop_signal ]] || return 0
    stop_signal=$1
    signal_flashers
}
trap 'stop INT' INT
trap 'stop TERM' TERM

# Sets `status` to the exit status of the child `pid`. A trapped signal cuts a wait short
# (with 128 + its number) while the child may still run, so such a wait is repeated; bash
# keeps the status of an ended child for a later wait.
wait_for() {
    local pid=$1 before
    while :; do
        before=$signals
        wait "$pid"
        status=$?
        ((signals != before)) || return 0
    done
}

# Each flasher is started itself in the background (not in a subshell around it), so that
# its process ID is the one signalled; its lines go to a prefixing reader of this script's.
readers=()
for port in "${ports[@]}"; do
    [[ -z $stop_signal ]] || break
    exec {lines}> >(prefix_lines "$port")
    readers+=($!)
    TAMRIXISP_PORTS=$port "$flasher" "${options[@]}" >&"$lines" 2>&1 &
    flashers+=($!)
    exec {lines}>&-
done
# A stop that came while the last flasher was being started has not reached it yet.
signal_flashers

statuses=()
for pid in "${flashers[@]}"; do
    wait_for "$pid"
    statuses+=("$status")
done
for pid in "${readers[@]}"; do wait_for "$pid"; done

failed=0
echo "Boards:"
for i in "${!flashers[@]}"; do
    port=${ports[$i]}
    status=${statuses[$i]}
    if [[ $status -eq 0 ]]; then
        echo "  $port: ok (exit status 0)"
    elif [[ -n $stop_signal && $status -eq 143 ]]; then
        echo "  $port: STOPPED (exit status 143)"
    else
        echo "  $port: FAILED (exit status $status)"
        failed=1
    fi
done
# Stopped, the script ends by the signal it got (130 for Ctrl-C), as the flashers do.
if [[ -n $stop_signal ]]; then
    trap - "$stop_signal"
    kill -s "$stop_signal" $$
fi
exit "$failed"
