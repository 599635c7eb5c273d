#!/usr/bin/env bash
# A big job (tens of megabytes of comment lines, then a page) cancelled with
# lprm at each step of its way ends, and the plain job sent next prints its
# page: sent to the direct queue and cancelled while the interpreter reads
# it; sent to the print queue and cancelled while it is spooled, and while
# the despooler reads it back to the interpreter.  Nothing of the big job
# prints and nothing of it stays in the spool folder; the job log holds it
# once wherever it was cancelled (cancelled, where it never reached the
# interpreter).  Usage:
# bigJobCancel.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
startOnOwnAddress

# 40 MB of comment lines, then a loop without end before the page that must
# never print: the interpreter reads the comments faster than lprm comes, and
# a job that had reached its page would rightly leave its sheet at the engine.
# So the job is at the interpreter until the cancel ends it, whatever the
# host's speed.
line="% a comment line of a long document, as a scanner or a driver writes it"
{
    printf '%%!PS-Adobe-3.0\n%%%%Title: big\n%%%%EndComments\n'
    awk -v line="$line" -v n=$((40 * 1024 * 1024 / (${#line} + 1))) 'BEGIN { for (i = 0; i < n; i++) print line }'
    printf '{ } loop\n72 72 moveto 300 300 rlineto stroke showpage\n'
} > "$work/big.ps"
printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' \
    > "$work/plain.ps"

listing() { lpq -P "$1@$at" 2>&1 || true; }
listingHolds() { listing "$1" | grep -qE -- "$2"; }
# The jobs the interpreter has begun so far.
begun() { grep -acF "RODA New Job message rcvd" "$log" || true; }
moreBegun() { [ "$(begun)" -gt "$1" ]; }
# A sub-file of a job being spooled into the print queue's folder.
spooling() { [ -n "$(find "$work/disk/spool/lpq1" -type f -size +0 2> /dev/null | head -1)" ]; }
pages=0
# cancelled QUEUE STEP NAME [STATUS]: lprm removes all the agent's jobs
# wherever they are; the big job ends (the queue lists nothing) and leaves
# no spool file; the plain job then prints its page, the only new one.  The
# big job, NAME, is in the job log once (with that status, when given) by
# the time the plain job is.
cancelled() {
    local answer
    answer="$(lprm -P "$1@$at" all 2>&1 || true)"
    grep -qE "Job [0-9]+ dequeued" <<< "$answer" || { echo "lprm $2: \"$answer\""; listing "$1"; cat "$log"; exit 1; }
    awaitThat "the end of the big job cancelled $2" listingHolds "$1" "no entries"
    lpr -P "$1@$at" -J "plain after $2" "$work/plain.ps"
    pages=$((pages + 1))
    awaitPages "$pages"
    # The plain job's page has come, after where the big job's would.
    awaitThat "an empty print queue folder after $2" noSpoolFiles
    local count
    filesCount "$work/out" .pam
    [ "$count" -eq "$pages" ] || { echo "the big job cancelled $2 printed"; ls -l "$work/out"; exit 1; }
    awaitThat "the plain job after $2 in the job log" logHoldsJob "plain after $2"
    local records
    records="$(jobLogLines | awk -F '\t' -v j="$3" '$3 == j')"
    [ "$(wc -l <<< "$records")" -eq 1 ] && [ -n "$records" ] && { [ -z "${4:-}" ] || [ "${records%%$'\t'*}" = "$4" ]; } || {
        echo "the big job cancelled $2 is not in the job log once${4:+, $4}:"; jobLogLines; exit 1; }
}
logHoldsJob() { jobLogLines | awk -F '\t' -v j="$1" '$3 == j { found = 1 } END { exit !found }'; }
noSpoolFiles() { [ -z "$(find "$work/disk/spool/lpq1" -type f 2> /dev/null | head -1)" ]; }

# Direct: the interpreter reads it.
n="$(begun)"
lpr -P "direct@$at" -J "big direct" "$work/big.ps"
awaitThat "the big job at the interpreter" moreBegun "$n"
cancelled direct "while the interpreter reads it" "big direct"

# Print queue: while it is spooled (or, should the disk be quicker than
# lprm, queued or read back).
lpr -P "print@$at" -J "big spooled" "$work/big.ps"
awaitThat "the big job being spooled" spooling
cancelled print "while it is spooled" "big spooled" Cancelled

# Print queue: spooled whole, then read back to the interpreter.
n="$(begun)"
lpr -P "print@$at" -J "big read back" "$work/big.ps"
awaitThat "the big job read back" moreBegun "$n"
cancelled print "while it is read back" "big read back"
