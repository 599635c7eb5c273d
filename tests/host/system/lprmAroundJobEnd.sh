#!/usr/bin/env bash
# lprm of a one-page job for the print queue, swept over the moments
# around its end: from while it is interpreted, through its page's
# compression and set-up at the engine, to after its page is out.  Each
# answer must say what then prints: a page of it written after lprm was
# answered "Job N dequeued" alone is a false answer; with "a sheet already
# at the engine still prints" the page comes out, written after lprm
# asked.  The console's count of the sheets that still come out says the
# same, the job log records the job cancelled, and lpq lists it no more.
# Usage: lprmAroundJobEnd.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
fail() { echo "$1"; tail -n 120 "$log"; exit 1; }
startOnOwnAddress

# One colour page that takes the interpreter a moment.
printf '%%!\n0.2 0.5 0.7 0.1 setcmykcolor 72 72 moveto 460 0 rlineto 0 640 rlineto closepath fill\n' > "$work/one.ps"
printf '0 0 0 1 setcmykcolor 100 720 moveto 40 0 rlineto 0 40 rlineto closepath fill showpage\n' >> "$work/one.ps"

now() { date +%s%N; }
# Jobs are sent as LPD jobs 1, 2, ... named "OWNER N"; the queue numbers
# them in that order from its own first number (lpq lists the first).
# The interpreter numbers the jobs it takes from 1: job<I>-page1.pam is the
# page of its Ith.
me="$(id -un)"
job=0
send() {
    job=$((job + 1))
    lpdJobs print "$me" 1 "$job" "$(cat "$work/one.ps")" || fail "job $job was not taken"
}
ripped() { grep -c "^JOBIS: Job number [0-9]* is ripping$" "$log" || true; }
interpreted() { grep "^JOBIS: Job number [0-9]* is ripping$" "$log" | sed -n "${1}s/^JOBIS: Job number \([0-9]*\) .*/\1/p"; }
pageOf() { [ -e "$work/out/job$1-page1.pam" ]; }
# writtenAfter I T: the page of the interpreter's job I was written (its
# name given) after the time T, in nanoseconds since the epoch.
writtenAfter() {
    pageOf "$1" || return 1
    [ "$(stat -c %.9Y "$work/out/job$1-page1.pam" | tr -d .)" -gt "$2" ]
}
idle() { grep -qF "no entries" <<< "$(lpq -P "print@$at" 2>&1 || true)"; }

# The queue's first number, and how long a job takes from its sending to
# its page out, on this build and machine.
send
text="$(lpq -P "print@$at" 2>&1 || true)"
first="$(awk -v me="$me" '$2 == me && $4 == me && $5 == "1" { print $3 + 0; exit }' <<< "$text")"
[ -n "$first" ] || fail "the first job is not listed: $text"
await "JOBIS: Job number 1 is done printing"
start=$(now)
( send ) &
sender=$!
await "JOBIS: Job number 2 is ripping"
taken=$((($(now) - start) / 1000000))
awaitThat "the second page" pageOf 2
span=$((($(now) - start) / 1000000))
wait "$sender" || fail "the second job was not taken"
job=2
await "JOBIS: Job number 2 is done printing"
echo "a job is interpreted $taken ms from its first byte on, its page is out after $span ms"

# The moments: from a little before the interpreter takes the job to a
# tenth beyond its page's coming out, in steps; each job alone at the
# controller.
# LPRM_SWEEP_SHARD=I/N takes every N-th of the moments from the I-th (0
# to N - 1), so that shards run side by side.
steps=${LPRM_SWEEP_STEPS:-28}
shard=${LPRM_SWEEP_SHARD:-0/1}
part=${shard%/*} parts=${shard#*/}
lines=0 stillPrinted=0 stopped=0 outBefore=0 missed=0 removed=""
from=$((taken * 9 / 10)) to=$((span * 11 / 10))
for ((k = part; k < steps; k += parts)); do
    delay=$((from + (to - from) * k / steps))
    number=$((first + job)) begun=$(ripped)
    # lprm at its moment from the job's first byte on, while the job is
    # sent; the times it asked and was answered.
    (
        read -r -t "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))" -u "$pause" || true
        now > "$work/asked"
        lprm -P "print@$at" "$number" > "$work/answer" 2>&1 || true
        now > "$work/answered"
    ) &
    remover=$!
    send
    wait "$remover"
    asked="$(cat "$work/asked")" answered="$(cat "$work/answered")" answer="$(cat "$work/answer")"
    awaitThat "job $job ended" idle
    # The interpreter's number of it, if it took it.
    i=""
    if [ "$(ripped)" -gt "$begun" ]; then
        i="$(interpreted $((begun + 1)))"
        await "JOBIS: Job number $i is done printing"
    fi
    said=0
    if grep -qxF "Job $number dequeued; a sheet already at the engine still prints" <<< "$answer"; then
        said=1
    elif ! grep -qxF "Job $number dequeued" <<< "$answer"; then
        # Nothing removed: lprm came before the job was taken, or after it
        # ended; either way its page prints whole, once.
        [ -z "$answer" ] && [ -n "$i" ] && pageOf "$i" || fail "lprm $job after $delay ms: \"$answer\""
        echo "after $delay ms: nothing removed"
        missed=$((missed + 1))
        continue
    fi
    echo "after $delay ms: \"$answer\""
    removed="$removed $job"
    if [ -z "$i" ]; then
        [ "$said" -eq 0 ] || fail "lprm $job after $delay ms: \"$answer\", and the interpreter never had it"
        stopped=$((stopped + 1))
        continue
    fi
    if [ "$said" -eq 0 ]; then
        ! writtenAfter "$i" "$answered" ||
            fail "lprm $job after $delay ms was answered \"$answer\", and its page was written after that"
        if pageOf "$i"; then outBefore=$((outBefore + 1)); else stopped=$((stopped + 1)); fi
    else
        writtenAfter "$i" "$asked" ||
            fail "lprm $job after $delay ms was answered \"$answer\", and no page of it was written after that"
        stillPrinted=$((stillPrinted + 1))
    fi
    # The console counts what the answer said.
    counted="$(sed -n "s/^VD_RemoveJob: job $i removed, \([0-9]*\) sheet(s) of it still come out$/\1/p" "$log")"
    [ -z "$counted" ] || [ "$counted" -eq "$said" ] ||
        fail "lprm $job answered \"$answer\" while the console counted $counted sheet(s) that still come out"
    [ -z "$counted" ] || lines=$((lines + 1))
done
echo "$(( (steps - part + parts - 1) / parts )) removals: $stopped stopped before their page printed, $stillPrinted answered with the sheet that still prints, $outBefore after their page was out, $missed found nothing"
[ "$lines" -gt 0 ] || fail "no removal reached the engine"

# The job log holds every job removed once, cancelled; lpq lists none of
# them.
logged="$(jobLogLines)"
for n in $removed; do
    [ "$(grep -c $'\t'"$me $n"'$' <<< "$logged" || true)" -eq 1 ] &&
        grep -qxF "Cancelled"$'\t'"$me"$'\t'"$me $n" <<< "$logged" ||
        fail "job $n was removed and is not in the job log once, cancelled: $(grep $'\t'"$me $n"'$' <<< "$logged" || true)"
done
text="$(lpq -P "print@$at" 2>&1 || true)"
grep -qF "no entries" <<< "$text" || fail "jobs are still listed: $text"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
