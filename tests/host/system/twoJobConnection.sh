#!/usr/bin/env bash
# One LPD connection that brings two jobs, each a control file with a data
# file of its own (RFC 1179 allows it, in either order): on the direct queue
# each prints its own page; on the hold queue, the controller killed
# (kill -9) right after the last acknowledgement, each is in the queue once
# after the restart, with its own name.  Usage: twoJobConnection.sh PROGRAM
# DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
ownAddress
fail() { echo "$1"; cat "$log"; exit 1; }

# connection QUEUE TAG: sends the two jobs "TAG first" (a black square) and
# "TAG second" (a cyan one), data files before their control files, as
# LPRng orders them; fails unless every step is acknowledged.
connection() {
    python3 - "$(dirname "${BASH_SOURCE[0]}")" "$address" "$((515 + offset))" "$1" "$2" <<'END'
import sys
sys.path.insert(0, sys.argv[1])
from lpdConnection import send_jobs
host, port, queue, tag = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
jobs = []
for n, (name, colour) in enumerate([("first", b"0 0 0 1"), ("second", b"1 0 0 0")], start=1):
    df, cf = "dfA%03dhost" % n, "cfA%03dhost" % n
    page = b"%!PS\n" + colour + b" setcmykcolor 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill showpage\n"
    control = b"Hhost\nPtester\nJ%s %s\nl%s\nU%s\n" % (tag.encode(), name.encode(), df.encode(), df.encode())
    jobs.append((df, page, cf, control))
sys.exit(0 if send_jobs(host, port, queue, jobs) else 1)
END
}
listing() { lpq -P "hold@$at" 2>&1 || true; }
bothListedOnce() {
    local text
    text="$(listing)"
    [ "$(grep -cE " held first +[0-9]+ bytes" <<< "$text")" -eq 1 ] &&
        [ "$(grep -cE " held second +[0-9]+ bytes" <<< "$text")" -eq 1 ]
}
pageOf() { [ -e "$work/out/job$1-page1.pam" ]; }

run=0
startRun
connection direct printed || fail "the direct connection's jobs were not all acknowledged"
# A job's pages are written before it is done.
await "JOBIS: Job number 1 is done printing"
await "JOBIS: Job number 2 is done printing"
pageOf 1 && pageOf 2 || fail "a job of the connection printed no page: $(ls "$work/out")"
! cmp -s "$work/out/job1-page1.pam" "$work/out/job2-page1.pam" || fail "both jobs printed the same page"

connection hold held || fail "the hold connection's jobs were not all acknowledged"
kill -KILL "$pid"
wait "$pid" 2> /dev/null || true
pid=""
exec 3>&-
startRun
awaitThat "both jobs of the connection in the hold queue, each once" bothListedOnce
echo "$name: ok"
