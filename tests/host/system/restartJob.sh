#!/usr/bin/env bash
# Jobs sent with LPRng's lpr to the print queue survive a stop (SIGINT) and
# a restart as a user expects: a job whose pages have all printed when the
# controller is stopped at once is finished and does not print again; a job
# stopped part-way (its second page waits for paper) prints again from its
# first page, before the job that was taken after it.
# Usage: restartJob.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
lprClients
# Its own loopback address, so that no other controller a test started
# holds the ports.
address="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))"
offset=20000
at="$address%$((515 + offset))"

# Each page of a job its own: a bar of the page's length.
bars() {
    printf '%%!PS-Adobe-3.0\n%%%%EndComments\n'
    printf '/bar { 0 0 0 1 setcmykcolor 72 72 moveto 40 mul 0 rlineto 0 100 rlineto closepath fill showpage } def\n'
    for n in "$@"; do printf '%d bar\n' "$n"; done
}
bars 1 2 3 > "$work/three.ps"
# B5: paper the copier's trays do not hold, so its page waits for paper.
b5='<< /PageSize [516 729] >> setpagedevice 72 72 moveto 100 100 rlineto stroke showpage'
printf '%%!PS-Adobe-3.0\n%%%%EndComments\n%s\n' "$b5" > "$work/b5.ps"
{ bars 4; printf '%s\n' "$b5"; } > "$work/letterThenB5.ps"
bars 5 > "$work/letter.ps"

listing() { lpq -P "${1:-print}@$at" 2>&1 || true; }
listingHolds() { listing | grep -qE -- "$1"; }
awaitListing() { awaitThat "\"$1\" in the listing" listingHolds "$1"; }
# The print queue's number of the job lpr named so.
jobNumber() { listing | awk -v name="$1" '$4 == name { print $3 + 0; exit }'; }
# The pages the run with that tag printed (the first run's are untagged).
runPages() { compgen -G "$work/out/$1job*-page*.pam" | sort -V || true; }
runPageCount() { runPages "$1" | grep -c . || true; }
runPagesAtLeast() { [ "$(runPageCount "$1")" -ge "$2" ]; }
paperWaits() { grep -cF "Load B5 paper" "$log" || true; }

run=0
start() { startRun; }
fail() { echo "$1"; listing; ls -l "$work/out"; cat "$log"; exit 1; }

# A job whose three pages are printed, and the controller stopped as the
# copier delivers the last sheet: the engine prints a job's few black pages
# in one run, once the job has ended.  A job waiting for paper behind it.
start
lpr -P "print@$at" -J "three" "$work/three.ps"
lpr -P "print@$at" -J "waiting" "$work/b5.ps"
# Stopped as the run that printed the last sheet ends: the engine reads the
# copier's page counter once the run's last delivery is seen (on a busy
# machine the copier images the sheets one after another, and the first
# delivery may come before the last sheet is whole).
await "PageCount = 3"
stopController
# The stop writes the pages printed first.
[ "$(runPageCount "")" -eq 3 ] || fail "not the three pages before the stop"
start
await "Load B5 paper"
# The job waiting for paper is at work again, the printed one is not
# queued and printed nothing.
listingHolds "^active +[^ ]+ +[0-9]+ +waiting " || fail "the waiting job is not at work after the restart"
! listingHolds " three " || fail "the printed job is queued again"
[ "$(runPageCount run2-)" -eq 0 ] || fail "a page printed again after the restart"

# A job stopped while its second page waits for paper, and a job taken
# after it: both go back to the queue in their order.
job="$(jobNumber waiting)"
answer="$(lprm -P "print@$at" "$job" 2>&1 || true)"
grep -qF "Job $job dequeued" <<< "$answer" || fail "lprm $job: \"$answer\""
awaitListing "no entries"
waits="$(paperWaits)"
morePaperWaits() { [ "$(paperWaits)" -gt "$waits" ]; }
spooled="$(grep -cF "ENQUEUE: AppendJob was successful" "$log" || true)"
lpr -P "print@$at" -J "partway" "$work/letterThenB5.ps"
lpr -P "print@$at" -J "after" "$work/letter.ps"
# Listed from its receipt under the number lpr gave it; in the queue under
# the queue's.
bothSpooled() { [ "$(grep -cF "ENQUEUE: AppendJob was successful" "$log" || true)" -ge $((spooled + 2)) ]; }
awaitThat "the two jobs in the queue" bothSpooled
awaitListing " after "
after="$(jobNumber after)"
awaitThat "the first page of the job stopped part-way" runPagesAtLeast run2- 1
awaitThat "its second page waiting for paper" morePaperWaits
# The job after it is taken: the interpreter has it.
takenAfter() { grep -qE "DESTROY: REMEMBER [0-9]+, $after, " "$log"; }
awaitThat "the last job taken" takenAfter
first="$(runPages run2-)"
stopController
start
await "Load B5 paper"
# Its first page printed before the paper wait; the page after waits too.
awaitThat "a page after the restart" runPagesAtLeast run3- 1
[ "$(runPageCount run3-)" -eq 1 ] || fail "not one page before the paper wait after the restart"
cmp -s "$first" "$(runPages run3-)" || fail "the first page after the restart is not the first page of the job stopped part-way"
listingHolds "^active +[^ ]+ +[0-9]+ +partway " || fail "the job stopped part-way is not at work"
listingHolds " $(printf '%04d' "$after") +after " || fail "the job taken after it is lost"
# Then the job after it prints.
job="$(jobNumber partway)"
lprm -P "print@$at" "$job" > /dev/null 2>&1 || true
awaitThat "the page of the last job" runPagesAtLeast run3- 2

# Five two-page jobs to the direct queue, each taken (lpr answered), and
# the controller stopped while the third prints: the stop takes no new job
# and prints the jobs it took, so that every page of the five exists once
# by its end, and the restart prints none again.
rm -f "$work"/out/job* "$work"/out/run2-* "$work"/out/run3-* # some hundred megabytes a page
for j in 1 2 3 4 5; do
    bars $((2 * j - 1)) $((2 * j)) > "$work/direct$j.ps"
    lpr -P "direct@$at" -J "direct$j" "$work/direct$j.ps"
done
awaitThat "the first page of the third direct job" runPagesAtLeast run3- 5
stopped=$(date +%s%N)
stopController
echo "the stop took $(( ($(date +%s%N) - stopped) / 1000000 )) ms"
# Each job's pages in the run's numbering, with each page's own bar.
directPages() { runPages run3- | sed -E 's/.*(job[0-9]+-page[0-9]+)\.pam/\1/' | sort -V; }
[ "$(runPageCount run3-)" -eq 10 ] || fail "not the ten pages of the five direct jobs by the end of the stop: $(directPages | tr '\n' ' ')"
[ "$(directPages | sed -E 's/-page[0-9]+//' | sort -u | wc -l)" -eq 5 ] || fail "not five jobs of two pages: $(directPages | tr '\n' ' ')"
[ "$(runPages run3- | xargs md5sum | awk '{ print $1 }' | sort -u | wc -l)" -eq 10 ] || fail "a direct page printed twice"
start
listing direct | grep -qF "no entries" || fail "a direct job is listed after the restart"
listingHolds "no entries" || fail "a print job is listed after the restart"
# A job of one page after the restart: it prints, and nothing before it.
lpr -P "direct@$at" -J "sentinel" "$work/letter.ps"
awaitThat "the page after the restart" runPagesAtLeast run4- 1
[ "$(runPageCount run4-)" -eq 1 ] || fail "a page printed again after the restart"
stopController
rm -rf "$work/out" # a page is some hundred megabytes
echo "$name: ok"
