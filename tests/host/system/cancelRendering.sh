#!/usr/bin/env bash
# A job cancelled with lprm at any step leaves nothing of its pages on the
# next job's page: a page of thousands of large filled curves cancelled while
# it is interpreted, and cancelled once its bands go to the copier with the
# next job already waiting behind it, and a job of five such pages cancelled
# once its first page is out, are each followed by the plain one-page job
# (JOBS/plainPage.ps), whose page is byte for byte the page it printed alone
# at the start.  The heavy page cancelled while it renders must not come
# out: the cancel reached it then.  Usage: cancelRendering.sh PROGRAM DISK
# JOBS WORK
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
# Its own loopback address, so that no other controller a test started
# holds the ports.
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
offset=20000
at="$address%$((515 + offset))"
startController --listen "$address" --port-offset "$offset"
await "the controller is online"

# Curves across the whole sheet, in colours of their own: every band of the
# page is busy with all of them.
curves() {
    printf '0 1 %d { /i exch def\n' "$(($1 - 1))"
    printf '  i 7 mod 7 div i 5 mod 5 div 0.6 i 3 mod 4 div setcmykcolor\n'
    printf '  i 97 mod 6 mul 10 moveto 500 900 -400 -300 150 770 rcurveto closepath fill } for\n'
}
{ printf '%%!\n'; curves 4000; printf 'showpage\n'; } > "$work/heavy.ps"
{ printf '%%!\n1 1 5 { pop\n'; curves 300; printf 'showpage } for\n'; } > "$work/five.ps"

# send FILE NAME: the file as the next job; sets job to its job number (the
# controller numbers jobs from 1 in the order they come).
job=0
send() {
    lpr -P "direct@$at" -J "$2" "$1" || { echo "lpr refused $1"; cat "$log"; exit 1; }
    job=$((job + 1))
}
pageOf() { [ -e "$work/out/job$1-page$2.png" ]; }
# The bands handed to the copier so far (a console line each).
bands() { grep -acF "RODA:Printer:Render" "$log" || true; }
moreBands() { [ "$(bands)" -gt "$1" ]; }
# cancel JOB: lprm by number, then the job's end.
cancel() {
    local answer
    answer="$(lprm -P "direct@$at" "$1" 2>&1 || true)"
    grep -qF "Job $1 dequeued" <<< "$answer" || { echo "lprm $1: \"$answer\""; cat "$log"; exit 1; }
    await "JOBIS: Job number $1 is done printing"
}
# plainIs WHAT: the page of the plain job sent last is the page it printed
# alone.
plainIs() {
    awaitThat "page of the plain job after $1" pageOf "$job" 1
    cmp -s "$work/out/job$job-page1.pam" "$work/out/job$alone-page1.pam" || {
        echo "$1: the plain job's page after it differs from the page it prints alone"; cat "$log"; exit 1; }
    # Compared, the pages go: each is some hundred megabytes.
    find "$work/out" -maxdepth 1 -type f ! -name "job$alone-page1.*" -delete
}
plainAfter() {
    send "$jobs/plainPage.ps" "plain after $1"
    plainIs "$1"
}

send "$jobs/plainPage.ps" "plain alone"
alone=$job
awaitThat "page of the plain job alone" pageOf "$alone" 1

# The heavy page, cancelled as soon as it is interpreted: while its
# curves are marked, or its first bands render.
send "$work/heavy.ps" "heavy interpreted"
await "JOBIS: Job number $job is ripping"
cancel "$job"
plainAfter "the heavy page cancelled while it was interpreted"

# The heavy page, cancelled once its first band is with the copier; the
# plain job waits behind it.
before="$(bands)"
send "$work/heavy.ps" "heavy"
heavy=$job
send "$jobs/plainPage.ps" "plain behind the heavy page"
awaitThat "the heavy page's first band" moreBands "$before"
cancel "$heavy"
! compgen -G "$work/out/job$heavy-page*" > /dev/null || {
    echo "the heavy page came out: the cancel did not reach it while it rendered"; ls -l "$work/out"; exit 1; }
plainIs "the heavy page cancelled while it rendered"

# Five pages, cancelled while the copier prints them.
send "$work/five.ps" "five pages"
awaitThat "the first of the five pages" pageOf "$job" 1
cancel "$job"
plainAfter "five pages cancelled while they printed"

kill -0 "$pid" 2> /dev/null || { echo "$name ended"; cat "$log"; exit 1; }
echo "$name: ok"
