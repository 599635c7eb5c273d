#!/usr/bin/env bash
# The status text and the query server on a queue whose jobs cannot move:
# a direct lpr job loops in the interpreter (its job task holds the turn of
# every lpr job), three lpr jobs for the print queue wait behind it in the
# server's list, and a framed print job comes after them.  A status
# request and a QMGetDiskSpace request on the framed connection of the
# print queue are answered at once, while all of them still wait; once
# lprm cancels the looping job every job prints, the framed one after the
# three lpr jobs that came before it.
# Usage: statusBesideQueue.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
ownAddress
fail() { echo "$1"; ls -l "$work/out" || true; cat "$log"; exit 1; }
pageOf() { [ -e "$work/out/job$1-page$2.png" ]; }

# A direct job that keeps the interpreter until it is removed.
printf '%%!PS\n(looping) = flush { } loop\n' > "$work/loop.ps"
for n in 1 2 3; do
    printf '%%!PS\n0 0 0 1 setcmykcolor 72 %d 200 40 rectfill showpage\n' $((100 * n)) > "$work/text$n.ps"
done
# Two pages: the framed job's pages are told from the lpr jobs' by the second.
printf '%%!PS\n0 0 0 1 setcmykcolor 300 300 100 100 rectfill showpage showpage\n' > "$work/framed.ps"

startController --listen "$address" --port-offset "$offset"
await "the controller is online"
lpr -P "direct@$at" -J loop "$work/loop.ps" || fail "lpr refused the looping job"
await "looping"
for n in 1 2 3; do
    lpr -P "print@$at" -J "text$n" "$work/text$n.ps" || fail "lpr refused text$n"
done
framed print "$work/framed.ps" 1500 > "$work/framed.out" 2>&1 &
framedJob=$!
printf '%%!ORV-PAPSTATUS' > "$work/status.req"
printf '%%!ORV-SERVICES    RQMM%28sQMGetDiskSpace' '' > "$work/space.req"
status="$(framed print "$work/status.req")" || fail "no status on the print queue: $status"
grep -q "status: " <<< "$status" || fail "the status on the print queue: $status"
space="$(framed print "$work/space.req")" || fail "no answer to QMGetDiskSpace on the print queue: $space"
grep -q "^[0-9]*|0\\\\n" <<< "$space" || fail "the answer to QMGetDiskSpace on the print queue: $space"
# Nothing moved meanwhile.
! grep -q "ENQUEUE: AppendJob" "$log" || fail "a print job was spooled while the looping job holds its turn"

lprm -P "direct@$at" || fail "lprm refused to cancel the looping job"
awaitThat "the framed job's pages" pageOf 5 2
wait "$framedJob" || fail "the framed print job failed: $(cat "$work/framed.out")"
for j in 2 3 4; do pageOf "$j" 1 || fail "job $j did not print"; done
for j in 2 3 4; do ! pageOf "$j" 2 || fail "the framed job printed before an lpr job queued ahead of it"; done
echo "$name: ok"
