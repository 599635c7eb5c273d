#!/usr/bin/env bash
# Setup > Clear Queues on the panel clears every job the controller has
# accepted, however far each has got: 500 jobs sent to hold on one LPD
# connection and 40 to print on another, every one acknowledged, and the
# controller taken offline at once, so that most of them still wait in the
# server's list (received, not yet in their queue) when the operator
# clears the queues; the print queue's first jobs are queued or printed
# by then.  After the restart the clear brings, neither queue lists a job,
# and none of the jobs prints: a job sent afterwards to print is the first
# and only one to come out.  Then a stop (SIGINT), with nothing at work,
# ends because every job taken has printed, never at its bound.
# Usage: clearQueues.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
startOnOwnAddress
fail() { echo "$1"; tail -n 120 "$log"; hangReport; exit 1; }

listing() { lpq -P "$1@$at" 2>&1 || true; }
ofOwner() { grep -cE "^(active|[0-9]+(st|nd|rd|th)) +$2 " <<< "$1" || true; }
lastScreen() { grep -a "^LCD |" "$log" | tail -n 1; }
shows() { lastScreen | grep -qF -- "$1"; }
# press KEY SCREEN: the panel key, and the screen it brings.
press() {
    echo "panelKey $1" >&3
    awaitThat "the screen \"$2\" after key $1" shows "$2"
}
# The setup menu opens only once the jobs at work have ended: key 6 is
# passed over until then, and pressed again every two seconds.  (Pressed
# once more in the menu, it leaves it, and the next press opens it again.)
openSetup() {
    local tries=0
    until shows "|Setup"; do
        [ $((tries++)) -lt 600 ] || fail "the setup menu did not open"
        echo "panelKey 6" >&3
        for _ in $(seq 1 20); do
            shows "|Setup" && return 0
            read -r -t 0.1 -u "$pause" || true
        done
        kill -0 "$pid" 2> /dev/null || fail "$name ended"
    done
}
onlineCount() { grep -c "the controller is online" "$log" || true; }

holdJobs=500
printJobs=40
lpdJobs hold h "$holdJobs" 0 &
holdSender=$!
lpdJobs print p "$printJobs" 0 &
printSender=$!
wait "$holdSender" || fail "hold: the jobs were not all acknowledged"
wait "$printSender" || fail "print: the jobs were not all acknowledged"
echo "panelKey 8" >&3
await "LCD |Offline"
openSetup
press 5 "|System"
press 3 "|Clear Queues"
press 5 "Clear queues?"
press 3 "|Yes"
press 5 "Are you sure?"
press 3 "|Yes"
press 5 "Save Changes?"
echo "panelKey 5" >&3
restarted() { [ "$(onlineCount)" -ge 2 ]; }
awaitThat "the start after the clear" restarted
# What the interpreter began since the restart.
begunSince() {
    awk '/the controller is online/ { n++ } n >= 2 && /JOBIS: Job number [0-9]+ is ripping/' "$log" | wc -l
}
logHolds "goes to its queue" && fail "jobs received before the clear were taken again at the start"
held="$(ofOwner "$(listing hold)" h)"
queued="$(ofOwner "$(listing print)" p)"
[ "$held" -eq 0 ] && [ "$queued" -eq 0 ] ||
    fail "after the clear: $held of h's jobs listed in hold, $queued of p's in print"
# The next job to print is the first the interpreter begins after the
# restart.
lpdJobs print m 1 0 '%!PS
0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage
' || fail "the later job was not acknowledged"
nonePrinting() { [ "$(ofOwner "$(listing print)" m)" -eq 0 ]; }
awaitThat "the later job printed" nonePrinting
[ "$(begunSince)" -eq 1 ] || fail "$(begunSince) jobs begun after the clear, not the later job alone"
echo "cleared: $(grep -a "jobs removed as the queues are cleared" "$log" || echo "no removal said") ; the later job printed alone"

# A stop with nothing at work.
stopIdle
echo "$name: ok"
