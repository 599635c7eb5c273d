#!/usr/bin/env bash
# More one-page jobs for the print queue than the controller remembers at
# work at once (32), sent on one LPD connection: five print, then a page
# waits for paper while the interpreter goes on with the jobs behind it.
# With every job it remembers at work, each job not yet done printing is
# listed; and however the controller then ends (kill -9, or two signals),
# each job acknowledged prints after the restarts on the same disk, and a
# job done printing is not interpreted again.
# Usage: printJobsAtWork.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
ownAddress
fail() { echo "$1"; cat "$log"; exit 1; }

first=5 jobs=45
# sendJobs: jobs 1 to $jobs on one connection, the one named "stopper" (a
# B5 page: paper the copier's trays do not hold) after job $first.  Each
# says its name on the console as it is interpreted ("RODAOutput:<<NAME>>").
# Fails unless every step is acknowledged.
sendJobs() {
    PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 - "$address" "$((515 + offset))" "$first" "$jobs" <<'END'
import sys
from lpdConnection import sub, sendAll
host, port, first, jobs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def job(n, name, page):
    df, cf = "dfA%03dhost" % n, "cfA%03dhost" % n
    control = b"Hhost\nPtester\nJ%s\nl%s\nU%s\n" % (name, df.encode(), df.encode())
    return sub(3, df, b"%!PS\n(<<" + name + b">>) print flush\n" + page) + sub(2, cf, control)
stream = b"\2print\n"
steps = 1
names = [b"job%d" % n for n in range(1, first + 1)] + [b"stopper"] + [b"job%d" % n for n in range(first + 1, jobs + 1)]
for n, name in enumerate(names, start=1):
    if name == b"stopper":
        page = b"<< /PageSize [516 729] >> setpagedevice 72 72 moveto 100 100 rlineto stroke showpage\n"
    else:
        page = b"0 0 0 1 setcmykcolor 72 72 moveto %d 0 rlineto 0 40 rlineto closepath fill showpage\n" % (4 * n)
    stream += job(n, name, page)
    steps += 4
sys.exit(0 if sendAll(host, port, stream, steps) else 1)
END
}

# The pages are not looked at (some hundred megabytes each): each look
# deletes those written.
dropPages() { rm -f "$work"/out/*.pam "$work"/out/*.png; }
# The jobs a run's console shows done (moved to the printed queue), or
# those it interpreted, by name: the interpreter's ids of that run paired
# with the names the jobs said while they were interpreted.
namesOf() {
    awk -v what="$1" '
        match($0, /JOBIS: Job number [0-9]+ is ripping/) {
            s = substr($0, RSTART, RLENGTH); split(s, w, " "); cur = w[4] }
        match($0, /<<[a-z0-9]+>>/) {
            name = substr($0, RSTART + 2, RLENGTH - 4); names[cur] = name
            if (what == "ripped") print name }
        match($0, /DESTORY: FINISHED [0-9]+,/) {
            s = substr($0, RSTART, RLENGTH - 1); split(s, w, " ")
            if (what == "finished") print (w[3] in names ? names[w[3]] : "unknown" w[3]) }' "$2"
}
# The stopper waits for paper and every job remembered is at work: the
# despooler waits for one to end (or, were it to take more, could not
# remember the next).
tableFull() {
    dropPages
    logHolds "Load B5 paper" && { logHolds "the next job waits for one to end" || logHolds "Unable to remember job"; }
}
listing() { lpq -P "print@$at" 2>&1 || true; }
queueEmpty() { dropPages; listing | grep -qF "no entries"; }
# Every job the run interpreted but the stopper (removed) is done.
allEnded() {
    dropPages
    [ -z "$(namesOf ripped "$log" | grep -vx stopper | sort -u | comm -23 - <(namesOf finished "$log" | sort -u))" ]
}
crash() {
    kill -KILL "$pid"
    wait "$pid" 2> /dev/null || true
    pid=""
    exec 3>&-
}
# Two signals: the second ends the program at once (the first may have
# ended it already: a page waiting for paper ends the stop's work).
twoSignals() {
    kill -INT "$pid"
    await "finishing the jobs taken"
    kill -INT "$pid" 2> /dev/null || true
    until ! kill -0 "$pid" 2> /dev/null; do
        [ "$SECONDS" -lt "$guard" ] || fail "$name still runs ${SECONDS} s after two signals"
        read -r -t 0.1 -u "$pause" || true
    done
    wait "$pid" 2> /dev/null || true
    pid=""
    exec 3>&-
}

run=0
startRun
sendJobs || fail "the jobs were not all acknowledged"
awaitThat "every job remembered at work" tableFull
# Every job not done printing when the listing was made is listed in it.
text="$(listing)"
namesOf finished "$log" | sort -u > "$work/finished1"
for j in $(seq 1 "$jobs"); do
    grep -qx "job$j" "$work/finished1" && continue
    [ "$(grep -cE " job$j( |$)" <<< "$text")" -eq 1 ] || fail "job$j, not yet printed, is not listed once: $text"
done
crash

startRun
awaitThat "every job remembered at work after the restart" tableFull
twoSignals

startRun
await "Load B5 paper"
stopper="$(listing | awk '$4 == "stopper" { print $3 + 0; exit }')"
[ -n "$stopper" ] || fail "the stopper is not listed"
lprm -P "print@$at" "$stopper" > /dev/null 2>&1 || true
awaitThat "the print queue empty" queueEmpty
awaitThat "every job taken ended" allEnded
crash

# Each job is done once over the three runs, and a job done in one run is
# not interpreted again in a later one.
done=""
for r in 1 2 3; do
    namesOf finished "$work/log$r" > "$work/finished$r"
    namesOf ripped "$work/log$r" | sort -u > "$work/ripped$r"
    if [ -n "$done" ]; then
        again="$(grep . <<< "$done" | sort -u | comm -12 - "$work/ripped$r" | tr '\n' ' ')"
        [ -z "$again" ] || fail "interpreted again in run $r after it was done: $again"
    fi
    done="$done$(cat "$work/finished$r")"$'\n'
done
twice="$(grep . <<< "$done" | sort | uniq -d | tr '\n' ' ')"
[ -z "$twice" ] || fail "done twice: $twice"
for j in $(seq 1 "$jobs"); do
    grep -qx "job$j" <<< "$done" || fail "job$j was acknowledged and never printed"
done
echo "$name: ok"
