#!/bin/bash
# Flashes several boards at once: one tamrixisp per port, each with TAMRIXISP_PORTS naming
# only its own port, all started together. Each output line is prefixed with its board's
# port; at the end one line per board gives its result and exit status. The exit status is
# 0 when every board succeeded, 1 when any failed, 2 for a usage error of this script.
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
touched.

Flasher options:
  -u, --unlock         unlock chip (remove read protection)
  -l, --lock           lock chip (set read protection)
  -e, --erase          perform a chip erase (implied with -f)
  -f, --flash PATH     write BIN file to flash and verify
  -x, --hex PATH       write HEX file to flash and verify

Options:
  -h, --help           show this help and exit

Examples:
  $program -f app.bin -- /dev/ttyUSB0 /dev/ttyUSB1
END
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

# The flasher: $TAMRIXISP_FLASHER if set; else tamrixisp beside this program (both in
# /usr/bin, or both in build/bin); else build/bin/tamrixisp of the checkout whose scripts/
# holds this program; else tamrixisp from the PATH.
flasher=${TAMRIXISP_FLASHER:-}
if [[ -z $flasher ]]; then
    here=$(dirname "$0")
    for flasher in "$here/tamrixisp" "$here/../build/bin/tamrixisp" tamrixisp; do
        [[ ! -f $flasher || ! -x $flasher ]] || break
    done
fi
command -v "$flasher" >/dev/null || usage_error "flasher not found: $flasher (build it, or set TAMRIXISP_FLASHER)"

# One board: its flasher's output and errors, line by line with the port in front. The
# status is the flasher's, not the prefixing loop's.
flash_board() {
    local port=$1 line
    shift
    TAMRIXISP_PORTS=$port "$flasher" "$@" 2>&1 | while IFS= read -r line || [[ -n $line ]]; do
        printf '[%s] %s\n' "$port" "$line"
    done
    return "${PIPESTATUS[0]}"
}

pids=()
for port in "${ports[@]}"; do
    flash_board "$port" "${options[@]}" &
    pids+=($!)
done

failed=0
statuses=()
for i in "${!pids[@]}"; do
    wait "${pids[$i]}"
    statuses+=($?)
done
echo "Boards:"
for i in "${!pids[@]}"; do
    port=${ports[$i]}
    if [[ ${statuses[$i]} -eq 0 ]]; then
        echo "  $port: ok (exit status 0)"
    else
        echo "  $port: FAILED (exit status ${statuses[$i]})"
        failed=1
    fi
done
exit "$failed"
