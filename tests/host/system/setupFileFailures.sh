#!/usr/bin/env bash
# A set-up file that fails (an error, a syntax error) or never ends is named
# on the console and ends no job: each job sent with lpr after it prints
# its page, the one behind the endless set-up once the set-up's bound has
# stopped it.
# Usage: setupFileFailures.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
fail() { echo "$1"; cat "$log"; exit 1; }
setup="$work/disk/q415/fsetup.ps"

freePortOffset
at="127.0.0.1%$((515 + offset))"
startController --port-offset "$offset"
await "the controller is online"

printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/page.ps"
pages=0
# sendWith SETUP MESSAGE: the set-up file holds SETUP; a job sent with lpr
# prints its page, with ink, and the console holds MESSAGE.
sendWith() {
    printf '%s\n' "$1" > "$setup"
    lpr -P "direct@$at" -J "after a set-up that fails" "$work/page.ps"
    pages=$((pages + 1))
    awaitPages "$pages"
    expectInk "$work/out/$(ls "$work/out" | grep '\.pam$' | sort | sed -n "${pages}p")"
    logHolds "$2" || fail "the console does not say \"$2\""
}
sendWith '1 0 div' \
    "RODA: the set-up file /scsi0/q415/fsetup.ps failed (undefinedresult): the job runs without it"
sendWith '1 2 userdict begin }' \
    "RODA: the set-up file /scsi0/q415/fsetup.ps failed (syntaxerror): the job runs without it"
sendWith '{} loop' \
    "RODA: the set-up file /scsi0/q415/fsetup.ps did not end within 30 s: it was stopped, the job runs without it"
! grep -qF "%%[ Error" "$log" || fail "a job ended in an error"
stop
echo "$name: ok"
