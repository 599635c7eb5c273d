#!/usr/bin/env bash
# lpq and lprm while the copier prints, with LPRng's clients.  Jobs of
# several pages sent back to back, one printing while the last sheets of
# the one before are on their way: every listing lpq gives meanwhile shows
# each job once, with its owner, the name lpr gave it and its size, and at
# most one job active, the first.  A four-page job removed with lprm once
# its first page is out: the answer says how many of its sheets still
# print, and no more of its pages come out.  A one-page job removed while
# its printed page is being written: lprm is answered for it.  Usage:
# lprmAtEngine.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
me="$(id -un)"
fail() { echo "$1"; cat "$log"; exit 1; }
lprClients
startOnOwnAddress

# pages FILE N: a job of N colour pages.
pages() {
    { printf '%%!\n1 1 %d { /p exch def\n' "$2"
      printf '  p 5 mod 5 div 0.4 0.7 0.1 setcmykcolor 72 72 moveto 460 0 rlineto 0 640 rlineto closepath fill\n'
      printf '  0 0 0 1 setcmykcolor 100 p 60 mul add 720 moveto 40 0 rlineto 0 40 rlineto closepath fill showpage } for\n'
    } > "$1"
}
pages "$work/two.ps" 2
pages "$work/four.ps" 4
pages "$work/one.ps" 1
twoSize=$(stat -c %s "$work/two.ps") fourSize=$(stat -c %s "$work/four.ps")

# The controller numbers its jobs from 1 in the order they come.
job=0
send() {
    lpr -P "direct@$at" -J "$2" "$1" || fail "lpr refused $1"
    job=$((job + 1))
}
listing() { lpq -P "direct@$at" 2>&1 || true; }
jobLines() { grep -E '^(active|[0-9]+(st|nd|rd|th)) ' <<< "$1" || true; }
# A listing is sound: each job once, with its owner, a name and its size
# (no nameless entry of no bytes), at most one active, and that one first.
sound() {
    local lines
    lines="$(jobLines "$1")"
    [ -n "$lines" ] || return 0
    awk -v me="$me" '
        NF < 6 || $2 != me || $(NF) != "bytes" || $(NF - 1) + 0 <= 0 { print "a job without owner, name or size: " $0; bad = 1 }
        $1 == "active" { if (++active > 1) { print "more than one active"; bad = 1 } if (NR > 1) { print "active behind another"; bad = 1 } }
        { if (seen[$3]++) { print "listed twice: " $3; bad = 1 } }
        END { exit bad }' <<< "$lines"
}
pageOf() { [ -e "$work/out/job$1-page$2.pam" ]; }

# Three jobs back to back; lpq is asked again and again until they have
# printed.
send "$work/two.ps" "two A"
send "$work/two.ps" "two B"
send "$work/one.ps" "one C"
listings=0
until logHolds "JOBIS: Job number 3 is done printing"; do
    kill -0 "$pid" 2> /dev/null || fail "$name ended"
    [ "$SECONDS" -lt "$guard" ] || fail "the three jobs did not print"
    text="$(listing)"
    sound "$text" || fail "$text"
    # A job at work is listed with the size lpr gave it.
    if grep -qE "^active +$me +0001 +two A +$twoSize bytes" <<< "$text"; then listings=$((listings + 1)); fi
    read -r -t 0.2 -u "$pause" || true
done
[ "$listings" -gt 0 ] || fail "job 1 was never listed active with its owner, name and size"
awaitPages 5
text="$(listing)"
grep -qF "no entries" <<< "$text" || fail "jobs printed are still listed: $text"

# Four pages, removed once the first is out.
send "$work/four.ps" "four"
four=$job
awaitThat "the first page of the four" pageOf "$four" 1
text="$(listing)"
sound "$text" || fail "$text"
grep -qE "^active +$me +0*$four +four +$fourSize bytes" <<< "$text" || fail "the four-page job at work: $text"
answer="$(lprm -P "direct@$at" "$four" 2>&1 || true)"
grep -qF "Job $four dequeued" <<< "$answer" || fail "lprm $four: \"$answer\""
if grep -qF "; a sheet already at the engine still prints" <<< "$answer"; then
    still=1
else
    still="$(sed -n 's/.*; \([0-9][0-9]*\) sheets already at the engine still print.*/\1/p' <<< "$answer")"
    still=${still:-0}
fi
count=0
for f in "$work"/out/job"$four"-page*.pam; do [ -e "$f" ] && count=$((count + 1)); done
before=$count
await "JOBIS: Job number $four is done printing"
count=0
for f in "$work"/out/job"$four"-page*.pam; do [ -e "$f" ] && count=$((count + 1)); done
echo "lprm $four: \"$answer\"; $before pages of it out then, $count in all"
[ $((count - before)) -le "$still" ] || fail "lprm answered \"$answer\", then $((count - before)) more pages of it came out"
[ "$count" -lt 4 ] || fail "all four pages printed: lprm stopped nothing ($answer)"
text="$(listing)"
! grep -qE " 0*$four +four " <<< "$text" || fail "the job removed is still listed: $text"

# One page, removed while its printed sheet is being written: the job is
# at work until its files are whole.
send "$work/one.ps" "one D"
one=$job
writing() { compgen -G "$work/out/.job$one-page1.*.part" > /dev/null || pageOf "$one" 1; }
awaitThat "the page of the one-page job" writing
answer="$(lprm -P "direct@$at" "$one" 2>&1 || true)"
if ! grep -qF "Job $one dequeued" <<< "$answer"; then
    # Only a job that had ended before lprm asked may go unanswered.
    logHolds "JOBIS: Job number $one is done printing" || fail "lprm $one while it printed: \"$answer\""
fi
echo "lprm $one: \"$answer\""
await "JOBIS: Job number $one is done printing"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
