#!/usr/bin/env bash
# Console lines an operator may type, each answered truly and at once: a
# line of 100,000 characters is refused with a message and the line after
# it is answered; printPSFile of a folder or of a missing file is refused
# with a message and -1, and runs no job; the remote panel ends, lets its
# port go and starts again, twice (and a start while it runs fails with
# -1); a value too large for a switch is refused and the switch keeps its
# value.
# Usage: consoleLines.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
printf '%%!\n(hello\\n) print flush\n' > "$work/disk/hello.ps"
mkdir -p "$work/disk/folder"
ownAddress
startController --listen "$address" --port-offset "$offset"
await "the controller is online"

# count TEXT: how many lines of the log begin with the text.
count() { grep -ca "^$1" "$log" || true; }
answered() { [ "$(count "$1")" -gt "$2" ]; }
# ask LINE [TEXT]: types the line and waits for its answer, the next line
# beginning with TEXT ("value = " unless given); sets answer to it.
ask() {
    local text="${2:-value = }" before
    before="$(count "$text")"
    printf '%s\n' "$1" >&3
    awaitThat "the answer to ${1:0:40}" answered "$text" "$before"
    answer="$(grep -a "^$text" "$log" | tail -n 1)"
}
expect() {
    [ "$answer" = "$1" ] || { echo "$2: answered \"$answer\", not \"$1\""; cat "$log" | cut -c1-300; exit 1; }
}
logHas() { grep -qaF -- "$1" "$log" || { echo "no \"$1\" on the console"; cut -c1-300 "$log"; exit 1; }; }

# A line of 100,000 characters, then a short one.
{ head -c 100000 /dev/zero | tr '\0' x; echo; } >&3
ask 'getFun "nosuchName"'
expect "value = 0 = 0x0" "the line after the long one"
logHas "line too long"
if grep -qa "xxxxxxxxxxxxxxxx" "$log"; then echo "the long line was run"; exit 1; fi

# A folder and a missing file are refused and run no job; a file then prints.
ask 'printPSFile "/scsi0/folder"'
expect "value = -1 = 0xffffffff" "printPSFile of a folder"
logHas "/scsi0/folder is a folder"
ask 'printPSFile "/scsi0/nosuch.ps"'
expect "value = -1 = 0xffffffff" "printPSFile of a missing file"
logHas "File /scsi0/nosuch.ps does not exist"
ask 'printPSFile "/scsi0/hello.ps"'
expect "value = 0 = 0x0" "printPSFile of a file"
await "RODAOutput:hello"
jobs="$(grep -ca "RODA New Job message rcvd" "$log" || true)"
[ "$jobs" -eq 1 ] || { echo "$jobs jobs ran for one file"; cut -c1-300 "$log"; exit 1; }

# The remote panel: started, ended and started again, answering each time.
screen() {
    python3 - "$address" "$((22833 + offset))" << 'END'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(120) # a guard against a hang only
s.sendto(bytes([0, 0, 0, 1, 0, 0, 0, 7]), (sys.argv[1], int(sys.argv[2])))
print(len(s.recv(512)))
END
}
for round in 1 2 3; do
    ask TLCDStartRemoteConsole
    expect "value = 0 = 0x0" "start $round of the remote panel"
    [ "$(screen)" = 180 ] || { echo "the remote panel did not answer in round $round"; exit 1; }
    if [ "$round" -eq 3 ]; then
        ask TLCDStartRemoteConsole
        expect "value = -1 = 0xffffffff" "a second start while the remote panel runs"
    fi
    ask EndRemoteConsole
    expect "value = 0 = 0x0" "end $round of the remote panel"
done
if grep -qa "Cannot bind port" "$log"; then echo "a start found the port still held"; cut -c1-300 "$log"; exit 1; fi

# A value too large for the switch.
ask "RODA_PrintDebug = 1099511627776" "RODA_PrintDebug"
expect "RODA_PrintDebug: 1099511627776 does not fit in a word (-2147483648 to 2147483647, or up to 0xffffffff in hex)" \
    "a value too large"
ask "RODA_PrintDebug" "RODA_PrintDebug = "
expect "RODA_PrintDebug = 1" "the switch after a refused value"
echo "$name: ok"
