#!/usr/bin/env bash
# A job log whose last record a crash tore (the first 200 bytes of it
# appended): the start names it, and the records of the jobs after it are
# listed as they were written, by a QMGetJobLogAll request too, none of
# them dated 1970.
# Usage: tornJobLog.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
setKey ENABLE_TCPIP Yes
fail() { echo "$1"; cat "$log"; exit 1; }
joblog="$work/disk/spool/joblogfile"
logSize() { [ -f "$joblog" ] && stat -c %s "$joblog" || echo 0; }
logAtLeast() { [ "$(logSize)" -ge "$1" ]; }

# A printed job's record, then the first 200 bytes of it once more.
freePortOffset
startController --port-offset "$offset"
await "the controller is online"
printf '%%!PS\n72 72 moveto 100 100 rlineto stroke showpage\n' > "$work/disk/page.ps"
echo 'printPSFile "/scsi0/page.ps"' >&3
awaitThat "the printed job's record" logAtLeast 456
stop
head -c 200 "$joblog" >> "$joblog"
[ "$(logSize)" -eq 656 ] || fail "the job log holds $(logSize) bytes"

# Five jobs that fail.
log="$work/log2"
freePortOffset
startController --port-offset "$offset"
await "the controller is online"
for n in 1 2 3 4 5; do
    printf '%%!PS\n1 0 div\n' > "$work/disk/failing$n.ps"
    echo "printPSFile \"/scsi0/failing$n.ps\"" >&3
    awaitThat "the record of failing job $n" logAtLeast $((456 * (n + 1)))
done
[ "$(logSize)" -eq $((456 * 6)) ] || fail "the job log holds $(logSize) bytes, not six records"
listing="$(framedAnswers QMGetJobLogAll)"
# The printed job's record, then the five failed ones (the jobs of the
# console carry no names): each line begins with its status.
failed="$(grep -oF 'Error\tUnknown\tUnknown\t' <<< "$listing" | wc -l)"
[ "$failed" -eq 5 ] || fail "$failed failed jobs listed, not 5: $listing"
[ "$(grep -oF 'OffendingCommand: div' <<< "$listing" | wc -l)" -eq 5 ] || fail "the failed jobs' errors: $listing"
grep -qF '0|OK\tUnknown\t' <<< "$listing" || fail "the record before the tear is not listed: $listing"
grep -qF '0|0\n6\n' <<< "$listing" || fail "the listing does not count six records: $listing"
! grep -qF "01/01/70" <<< "$listing" || fail "a record dated 1970 is listed: $listing"
logHolds "JOBLOG: the job log /scsi0/spool/joblogfile ends in a torn record (200 of 456 bytes)" ||
    fail "the torn job log was not named"
stop
echo "$name: ok"
