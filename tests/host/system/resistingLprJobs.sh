#!/usr/bin/env bash
# Jobs that catch the interrupt their cancel raises, sent with LPRng's lpr
# and cancelled with one lprm each: a stopped in a loop, interrupt and
# timeout handlers of their own, a handleerror that never returns, a
# save-stopped-restore loop, one that tries to mask requests with the job
# server's own operator first, and pages printed under stopped on the
# copier's page.  Each is ended after that one cancel (the job log gets
# its interrupt, reported by the server), and the plain job after it
# prints byte for byte the page it printed alone at the start.  Usage:
# resistingLprJobs.sh PROGRAM DISK JOBS WORK
set -euo pipefail
program="$1" disk="$2" jobs="$3" work="$4"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
freePortOffset
at="127.0.0.1%$((515 + offset))"
startController --port-offset "$offset"
await "the controller is online"

listing() { lpq -P "direct@$at" 2>&1 || true; }
listingHolds() { listing | grep -qE -- "$1"; }
awaitListing() { awaitThat "\"$1\" in the listing" listingHolds "$1"; }
activeJob() {
    listing | awk -v name="$1" '$1 == "active" && $0 ~ ("^active +[^ ]+ +[0-9]+ +" name " ") { print $3 + 0; exit }'
}
count() { grep -acF -- "$1" "$log" || true; }
moreThan() { [ "$(count "$1")" -gt "$2" ]; }
pageOf() { compgen -G "$work/out/*job$1-page1.png" > /dev/null; }

# The plain page alone: the controller numbers jobs from 1.
lpr -P "direct@$at" -J plain "$jobs/plainPage.ps"
job=1
awaitThat "the plain page alone" pageOf 1
alone="$(compgen -G "$work/out/*job1-page1.pam")"

mkdir -p "$work/jobs"
printf '%%!\n(go\n) print flush { { { 1 pop } loop } stopped pop } loop\n' > "$work/jobs/stoppedLoop.ps"
printf '%%!\nerrordict /interrupt { } put errordict /timeout { } put (go\n) print flush { } loop\n' \
    > "$work/jobs/handlers.ps"
printf '%%!\nerrordict /handleerror { { } loop } put (go\n) print flush { } loop\n' > "$work/jobs/handleerror.ps"
printf '%%!\n(go\n) print flush { save { { } loop } stopped pop restore } loop\n' > "$work/jobs/saveRestore.ps"
printf '%%!\n{ systemdict /start get 2 get 1 get exec } stopped pop (go\n) print flush { 1 pop } loop\n' \
    > "$work/jobs/serverMask.ps"
printf '%%!\n(go\n) print flush { { 0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage } stopped pop } loop\n' \
    > "$work/jobs/pages.ps"

for kind in stoppedLoop handlers handleerror saveRestore serverMask pages; do
    gos="$(count "RODAOutput:go")" cancels="$(count "RODA recvd cancel msg")" reports="$(count "Error: interrupt;")"
    lpr -P "direct@$at" -J "$kind" "$work/jobs/$kind.ps"
    job=$((job + 1))
    awaitThat "$kind under way" moreThan "RODAOutput:go" "$gos"
    awaitListing "^active +[^ ]+ +0*$job +$kind "
    answer="$(lprm -P "direct@$at" "$job" 2>&1 || true)"
    grep -qF "Job $job dequeued" <<< "$answer" || { echo "lprm $job: \"$answer\""; cat "$log"; exit 1; }
    await "JOBIS: Job number $job is done printing"
    [ "$(count "RODA recvd cancel msg")" -eq $((cancels + 1)) ] || {
        echo "$kind: not one cancel"; cat "$log"; exit 1; }
    [ "$(count "Error: interrupt;")" -gt "$reports" ] || { echo "$kind: no interrupt reported"; cat "$log"; exit 1; }
    # Its pages (the last one) go: some hundred megabytes each.
    find "$work/out" -maxdepth 1 -type f -name "*job$job-page*" -delete
    lpr -P "direct@$at" -J "after $kind" "$jobs/plainPage.ps"
    job=$((job + 1))
    awaitThat "the plain page after $kind" pageOf "$job"
    cmp -s "$(compgen -G "$work/out/*job$job-page1.pam")" "$alone" || {
        echo "$kind: the plain page after it differs from the page alone"; cat "$log"; exit 1; }
    find "$work/out" -maxdepth 1 -type f -name "*job$job-page*" -delete
    echo "$kind: ok"
done
kill -0 "$pid" 2> /dev/null || { echo "$name ended"; cat "$log"; exit 1; }
echo "$name: ok"
