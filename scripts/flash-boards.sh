#!/usr/bin/env bash
# Flashes several boards at once: one tamrixisp per port, each with TAMRIXISP_PORTS naming
# only its own port, all started together. Each output line is prefixed with its board's
# port; at the end one line per board gives its result and exit status. The exit status is
# 0 when every board succeeded, 1 when any failed, 2 for a usage error of this script.
#
# The flasher is $TAMRIXISP_FLASHER if set, else build/bin/tamrixisp of this checkout if
# built, else tamrixisp from the PATH.
set -uo pipefail

usage() { echo "usage: $0 [FLASHER OPTION]... -- PORT..." >&2; }
usage_error() {
    usage
    echo "$0: error: $1" >&2
    exit 2
}

if [[ $# -eq 1 && ($1 == -h || $1 == --help) ]]; then
    usage 2>&1
    echo "Runs one tamrixisp per PORT at the same time, each with the FLASHER OPTIONs, e.g."
    echo "  $0 -f app.bin -- /dev/ttyUSB0 /dev/ttyUSB1"
    exit 0
fi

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

flasher=${TAMRIXISP_FLASHER:-}
if [[ -z $flasher ]]; then
    flasher="$(cd "$(dirname "$0")/.." && pwd)/build/bin/tamrixisp"
    [[ -x $flasher ]] || flasher=tamrixisp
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
