#!/usr/bin/env bash
# Fails when the program imports a DLL that Windows does not come with.
# Usage: imported_dlls.sh OBJDUMP PROGRAM.exe
set -euo pipefail
objdump=$1 program=$2
mapfile -t dlls < <("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
((${#dlls[@]})) || { echo "no import table read from $program" >&2; exit 1; }
status=0
for dll in "${dlls[@]}"; do
  case "$dll" in
    kernel32.dll | advapi32.dll | setupapi.dll | msvcrt.dll | user32.dll | gdi32.dll | comctl32.dll | comdlg32.dll) echo "imports $dll (part of Windows)" ;;
    *) echo "imports $dll, which Windows does not come with" >&2; status=1 ;;
  esac
done
exit "$status"
