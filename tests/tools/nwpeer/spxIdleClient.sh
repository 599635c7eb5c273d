#!/usr/bin/env bash
# A workstation that names the direct queue over SPX and then sends
# nothing holds no turn of the queue and keeps its connection no longer
# than the wait time-out: nwpeer connects, names the queue and stays
# silent, keeping its connection alive; a job lpr sends to the direct queue
# meanwhile prints, and the controller ends the silent connection at the
# time-out, which nwpeer is told of.  The time-out is
# the interpreter's system parameter WaitTimeout (300 s unless a job sets
# it): a job sets it to 20 s before nwpeer connects, so that the test waits
# that long, not five minutes.
# Usage: spxIdleClient.sh PROGRAM NWPEER DISK WORK
set -euo pipefail
program="$1" nwpeer="$2" disk="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/../../host/system/controllerRun.sh"
lprClients
printf '%%!PS\n<< /WaitTimeout 20 >> setsystemparams\n(wait time-out ) print currentsystemparams /WaitTimeout get == flush\n' \
    > "$work/wait.ps"
printf '%%!PS\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/job.ps"
mkdir -p "$work/segment"

setKey ENABLE_NOVELL Yes
startPeer "$nwpeer" --segment "$work/segment" --spx-idle ZTE_4303_Direct --after "$work/connect" --timeout 1200
ownAddress
startController --listen "$address" --port-offset "$offset" --segment "$work/segment" --mac 0040bc000b01
await "the controller is online"
lpr -P "direct@$at" "$work/wait.ps"
await "RODAOutput:wait time-out 20"
await "JOBIS: Job number 1 is done printing"
: > "$work/connect"
peerHolds() { grep -qF "nwpeer: queue ZTE_4303_Direct held" "$work/peer.log"; }
awaitThat "the idle connection" peerHolds
lpr -P "direct@$at" "$work/job.ps"
awaitPages 1
page="$(compgen -G "$work/out/*.pam" | head -n 1)"
expectInk "$page"
awaitPeer "nwpeer: the idle connection was not ended"
cat "$work/peer.log"
grep -q "^nwpeer: the controller ended the connection after" "$work/peer.log" || { echo "nwpeer was not told"; exit 1; }
grep -qF "NETSPXRead: no data in 20 s, the connection is closed" "$log" || { echo "no close told"; cat "$log"; exit 1; }
stop
echo "$name: ok"
