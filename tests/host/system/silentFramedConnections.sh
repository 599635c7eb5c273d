#!/usr/bin/env bash
# Framed connections to the print queue that send their command and a first
# segment header announcing 200 bytes, then nothing (80 of them, more than
# the controller holds), and a framed print job sent whole after them: its
# answer comes within the idle time (5 s, and a second or two for a loaded
# host), not after theirs one by one.  Then 80 that send a byte each second
# instead, an honest job whose data follow its header a second later, and
# the job: the job is answered as soon, and prints after the honest one.
# Every hostile connection is closed, each with a console line of its own.
# Usage: silentFramedConnections.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 40 "$log"; hangReport; exit 1; }
startOnOwnAddress

hostile=80
# Idle time and slack, in tenths of a second.
bound=70
printed() { grep -aoE "RODAOutput:(job|honest)[0-9]+" "$log" | cut -d: -f2 || true; }
# crowd ROUND [OPTION...]: a round of framedCrowd.py; its report in
# $work/ROUND.out.
crowd() {
    local round="$1"; shift
    python3 "$(dirname "${BASH_SOURCE[0]}")/framedCrowd.py" "$address" "$((515 + offset))" print "$@" \
        > "$work/$round.out" 2>&1 || fail "round $round: the clients failed: $(cat "$work/$round.out")"
    cat "$work/$round.out"
}
# answeredWithin ROUND JOB: the job's answer came within the bound.
answeredWithin() {
    local line tenths
    line="$(grep -F "JOB $2 " "$work/$1.out")" || fail "round $1: no report of $2"
    [[ "$line" == "JOB $2 answered in "* ]] || fail "round $1: $line"
    tenths="$(awk '{ printf "%d", $5 * 10 }' <<< "$line")"
    [ "$tenths" -le "$bound" ] || fail "round $1: $line, beyond the idle time"
}
ends() { grep -acF "tcpserver: the framed connection for print ends: " "$log" || true; }

crowd silent --hostile "$hostile" --jobs job1
answeredWithin silent job1
grep -qxF "HOSTILE closed $hostile of $hostile" "$work/silent.out" || fail "a silent connection stayed open"
[ "$(ends)" -eq "$hostile" ] || fail "$(ends) console lines for $hostile connections ended"

crowd trickling --hostile "$hostile" --trickle --late honest2 --jobs job2
answeredWithin trickling job2
answeredWithin trickling honest2
grep -qxF "HOSTILE closed $hostile of $hostile" "$work/trickling.out" || fail "a trickling connection stayed open"
[ "$(ends)" -eq $((2 * hostile)) ] || fail "$(ends) console lines for $((2 * hostile)) connections ended"

threePrinted() { [ "$(printed | wc -l)" -ge 3 ]; }
awaitThat "the three jobs' output" threePrinted
[ "$(printed | tr '\n' ' ')" = "job1 honest2 job2 " ] || fail "printed in another order: $(printed | tr '\n' ' ')"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
