#!/usr/bin/env bash
# A host prints through LPD with LPRng's lpr, lpq and lprm: the controller
# program, started on a fresh copy of its default disk with its TCP
# listeners on, lists the job at work with the owner, name and size lpr gave
# it, and every job it accepted behind it, in order, once each, ranked; its
# status shows a job waiting for paper as busy with its name, and lprm
# cancels it wherever it is (waiting for paper no tray holds, or
# still being interpreted, in the direct queue and in the print queue); the
# next job then prints.  While a heavy colour job renders and its pages are
# imaged, lpq is answered with the job at work and the job lpr delivered
# meanwhile, which waits for the interpreter.  The console a user watches
# at the default debug level tells the network start as it is, and a plain
# job's lines stay few: no trace of every status message, second or spool
# step (those come at RODA_PrintDebug 2), for no job of the run.  Usage:
# lpdJob.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v lpr > /dev/null && command -v lpq > /dev/null && command -v lprm > /dev/null || {
    echo "LPRng's lpr, lpq and lprm are missing"; exit 1; }
setKey ENABLE_TCPIP Yes

freePortOffset
at="127.0.0.1%$((515 + offset))"
startController --port-offset "$offset"
await "the controller is online"

me="$(id -un)"
# The traces that come at debug level 2 only.
debugSet='redled_on = |PAPERBIN = |found value|Looking for key|SPLITTER: SendBreak|SPLITTER: EOJ|ENQUEUE: NewJob'
noDebugLines() {
    if grep -aE "$debugSet" "$log" > "$work/debug.lines"; then
        echo "$1 printed lines of debug level 2:"; sort "$work/debug.lines" | uniq -c; exit 1
    fi
}
# A blank EEPROM is the default disk's: the network works on the host's
# addresses, and the start says so rather than a failure.
if grep -aE "improper values|usrNetInit failed" "$log"; then echo "the start told a network failure"; exit 1; fi
grep -qF "usrNetInit succeeded!" "$log" || { echo "no network start told"; cat "$log"; exit 1; }

# A plain job: its lines from its start to its end, the panel's aside
# (the LCD shows its texts as they are written), are its steps, a line per
# band (debug level 1), the page device's for each setpagedevice (the
# set-up file run before the job makes three), the copier's run and the job
# log's; the second-hand traces are not there.
printf '%%!\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill showpage\n' > "$work/letter.ps"
lpr -P "direct@$at" -J "plain" "$work/letter.ps"
awaitPages 1
await "JOBIS: Job number 1 is done printing"
jobLines="$(awk '/RODA New Job message rcvd/ { on = 1 } on && !/^(LCD|LED) / { n++ }
    /JOBIS: Job number 1 is done printing/ { print n + 0; exit }' "$log")"
[ "$jobLines" -le 60 ] || {
    echo "a plain job printed $jobLines console lines:"; sed -n '/RODA New Job message rcvd/,/is done printing/p' "$log"; exit 1; }
noDebugLines "the plain job"
rm -f "$work"/out/*

# B5: paper the copier's trays do not hold, so its page waits for paper.
printf '%%!PS-Adobe-3.0\n%%%%EndComments\n<< /PageSize [516 729] >> setpagedevice\n72 72 moveto 100 100 rlineto stroke showpage\n' > "$work/b5.ps"
# Letter pages without end: the job is being interpreted until cancelled.
printf '%%!\n{ 0 0 0 1 setcmykcolor 72 72 moveto 50 0 rlineto 0 50 rlineto closepath fill showpage } loop\n' > "$work/endless.ps"

# lpq's answer for a queue.
listing() { lpq -P "$1@$at" 2>&1 || true; }
listingHolds() { listing "$1" | grep -qE -- "$2"; }
awaitListing() { awaitThat "\"$2\" in the listing of $1" listingHolds "$1" "$2"; }
# The number of the job at work in a queue.
# activeJob QUEUE NAME: the number of the job of that name at work.  A job
# whose page came out may still be listed at work ahead of the next one
# until the engine has logged its run's end, so the name picks the job.
activeJob() {
    listing "$1" | awk -v name="$2" '$1 == "active" && $0 ~ ("^active +[^ ]+ +[0-9]+ +" name " ") { print $3 + 0; exit }'
}
pageCount() { { compgen -G "$work/out/*.pam" || true; } | wc -l; }
# jobLines QUEUE: the listing's job lines (the header and "no entries" left out).
jobLines() { listing "$1" | grep -E '^(active|[0-9]+(st|nd|rd|th)) ' || true; }
# The jobs the interpreter has begun: their count, whether there are more
# than N, and the number it gave the Nth.
rippingCount() { grep -acE "JOBIS: Job number [0-9]+ is ripping" "$log" || true; }
moreRipping() { [ "$(rippingCount)" -gt "$1" ]; }
rippingNumber() { grep -aoE "JOBIS: Job number [0-9]+ is ripping" "$log" | sed -n "$1p" | awk '{ print $4 }'; }
# The size of a file as lpr sends it.
size() { stat -c %s "$1"; }
# The status text, asked for on the framed connection of the same port
# (a document "%!ORV-PAPSTATUS"): its answer is one segment, the text ended
# by a zero byte.
statusText() {
    local chunk i
    exec 5<> "/dev/tcp/127.0.0.1/$((515 + offset))" || return 0
    printf '%%direct\n\x00\x00\x00\x0f\x00\x00\x00\x01%%!ORV-PAPSTATUS' >&5
    for i in $(seq 1 12); do
        IFS= read -r -d '' -t 60 chunk <&5 || break
        if [[ $chunk == status:* ]]; then printf '%s\n' "$chunk"; break; fi
    done
    exec 5>&-
}
statusIs() { [ "$(statusText)" = "$1" ]; }
# framedAnswer REQUEST: the answer to a document of one segment on the
# framed connection of the direct queue, once the client has ended its
# sending side; a line per segment, its flags, "|" and its data (a zero
# byte, a tab and a newline written \0, \t and \n).
framedAnswer() {
    python3 - "$((515 + offset))" "$1" << 'END'
import socket, struct, sys
request = sys.argv[2].encode()
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"%direct\n" + struct.pack(">II", len(request), 1) + request)
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    data = s.recv(length, socket.MSG_WAITALL).decode("latin-1")
    print("%d|%s" % (flags, data.replace("\0", "\\0").replace("\t", "\\t").replace("\n", "\\n")))
END
}
# lprm's answer; the test fails unless it names the job as removed.
remove() {
    local queue="$1" job="$2" answer; shift 2
    answer="$(lprm -P "$queue@$at" "$@" 2>&1 || true)"
    grep -qF "Job $job dequeued" <<< "$answer" || {
        echo "lprm $* on $queue: \"$answer\", not job $job removed"; listing "$queue"; cat "$log"; exit 1; }
}

# Two plain jobs interpreted behind a five-page job, waiting for the
# engine while it prints: lprm removes each (the later one first), answered
# as dequeued; lpq lists neither any more, and the five pages print. A job
# the engine has already begun (the five pages may all be out by then on a
# slow build) is answered with the sheets that still come out, and exactly
# those print.
printf '%%!\n1 1 5 { pop 0 0 0 1 setcmykcolor 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill showpage } for\n' \
    > "$work/five.ps"
begun="$(rippingCount)"
lpr -P "direct@$at" -J "five pages" "$work/five.ps"
lpr -P "direct@$at" -J "plain one" "$work/letter.ps"
lpr -P "direct@$at" -J "plain two" "$work/letter.ps"
awaitThat "the three jobs begun" moreRipping $((begun + 2))
five="$(rippingNumber $((begun + 1)))" one="$(rippingNumber $((begun + 2)))" two="$(rippingNumber $((begun + 3)))"
await "JOBIS: Job number $two is done ripping"
awaitListing direct "^2nd +$me +0*$two +plain two "
declare -A stillOut=()
for j in "$two" "$one"; do
    answer="$(lprm -P "direct@$at" "$j" 2>&1 || true)"
    grep -qF "Job $j dequeued" <<< "$answer" || {
        echo "lprm $j behind the five-page job: \"$answer\""; listing direct; cat "$log"; exit 1; }
    if grep -qF "a sheet already at the engine still prints" <<< "$answer"; then stillOut[$j]=1
    elif [[ $answer =~ ([0-9]+)\ sheets\ already\ at\ the\ engine\ still\ print ]]; then stillOut[$j]=${BASH_REMATCH[1]}
    else stillOut[$j]=0; fi
done
lines="$(jobLines direct)"
! grep -qE " plain (one|two) " <<< "$lines" || { echo "removed jobs still listed: \"$lines\""; cat "$log"; exit 1; }
for j in "$one" "$two" "$five"; do await "JOBIS: Job number $j is done printing"; done
awaitPages $((5 + stillOut[$one] + stillOut[$two]))
filesCount "$work/out" .pam
[ "$count" -eq $((5 + stillOut[$one] + stillOut[$two])) ] &&
    [ "$(compgen -G "$work/out/*job$five-page*.pam" | wc -l)" -eq 5 ] &&
    [ "$(compgen -G "$work/out/*job$one-page*.pam" | wc -l)" -eq "${stillOut[$one]}" ] &&
    [ "$(compgen -G "$work/out/*job$two-page*.pam" | wc -l)" -eq "${stillOut[$two]}" ] || {
    echo "the five-page job and the removed ones printed (sheets said to come out: job $one ${stillOut[$one]}, job $two ${stillOut[$two]}):"
    ls -l "$work/out"; cat "$log"; exit 1; }
rm -f "$work"/out/*

# The direct queue: the waiting job is listed with its owner and name, the
# status names it, and lprm by number cancels it.
lpr -P "direct@$at" -J "waiting b5" "$work/b5.ps"
awaitListing direct "^active +$me +[0-9]+ +waiting b5 +$(size "$work/b5.ps") bytes$"
await "Load B5 paper"
# The controller is busy with the waiting job.
awaitThat "a busy status naming the waiting job" statusIs "status: busy; Load B5 paper; job: $me; document: waiting b5"
job="$(activeJob direct "waiting b5")"
remove direct "$job" "$job"
awaitListing direct "no entries"
await "JOBIS: Job number $job is done printing"
[ "$(pageCount)" -eq 0 ] || { echo "the cancelled job printed"; ls -l "$work/out"; exit 1; }
lpr -P "direct@$at" -J "after b5" "$work/letter.ps"
awaitPages 1

# A job being interpreted: "lprm all" cancels it at its next page.  While
# the interpreter renders, the server may answer later than lprm waits (30
# s): the cancel, not lprm's answer, is what this part checks.
lpr -P "direct@$at" -J "endless" "$work/endless.ps"
awaitListing direct "^active +$me +[0-9]+ +endless "
job="$(activeJob direct endless)"
awaitPages 2
lprm -P "direct@$at" all > "$work/lprm.out" 2>&1 || true
await "RODA recvd cancel msg"
awaitListing direct "no entries"
lpr -P "direct@$at" -J "after endless" "$work/letter.ps"
# The page with its picture (written after it).
nextPage() { compgen -G "$work/out/*job$((job + 1))-page1.png" > /dev/null; }
awaitThat "the page of the job after the endless one" nextPage
rm -f "$work"/out/* # the endless job's pages, some hundred megabytes each

# A job that computes without end and marks nothing: lprm by number ends it
# while it computes (it never comes back to the host between buffers), the
# job log records its interrupt, and the next job prints.
printf '%%!\n{ 1 1 add pop } loop\n' > "$work/looping.ps"
lpr -P "direct@$at" -J "looping" "$work/looping.ps"
awaitListing direct "^active +$me +[0-9]+ +looping "
job="$(activeJob direct looping)"
remove direct "$job" "$job"
awaitListing direct "no entries"
lpr -P "direct@$at" -J "after looping" "$work/letter.ps"
awaitThat "the page of the job after the looping one" nextPage
rm -f "$work"/out/*

# A heavy job: a page-filling colour picture on every page, without end.
# While the interpreter renders it and the copier images its sheets, lpq
# is answered each time it asks, with the job at work; lprm by number then
# cancels it and the next job prints.  Its pages are removed as they come
# (a colour page is some 125 MB).
cat > "$work/heavy.ps" << 'END'
%!
/line 612 3 mul string def
0 1 611 { /x exch def
  line x 3 mul x 255 mul 611 idiv put
  line x 3 mul 1 add 128 put
  line x 3 mul 2 add 255 x 255 mul 611 idiv sub put } for
{ gsave 612 792 scale 612 792 8 [612 0 0 -792 0 792] { line } false 3 colorimage grestore showpage } loop
END
lpr -P "direct@$at" -J "heavy colour" "$work/heavy.ps"
awaitListing direct "^active +$me +[0-9]+ +heavy colour "
job="$(activeJob direct "heavy colour")"
# A job lpr delivers meanwhile waits for the interpreter: it is listed
# behind the heavy one, ranked, with the whole name and the size lpr gave.
longName="after heavy, a letter page whose name is longer than the listing's column"
lpr -P "direct@$at" -J "$longName" "$work/letter.ps"
behindHeavy="^1st +$me +[0-9]+ +$longName +$(size "$work/letter.ps") bytes$"
awaitListing direct "$behindHeavy"
heavyPages=0
# Removes the heavy job's page files there are, counting its pages.
dropHeavyPages() {
    local f
    for f in $(compgen -G "$work/out/*job$job-page*.p[an][mg]" || true); do
        [[ $f == *.pam ]] && heavyPages=$((heavyPages + 1))
        rm -f "$f"
    done
}
# Asked until its first page has come (rendered, then imaged by the
# copier), and three times at least.
asked=0
lpqListsHeavy() {
    local answer
    answer="$(listing direct)"
    asked=$((asked + 1))
    # The heavy job, then the one behind it: two jobs, each once.
    grep -qE "^active +$me +0*$job +heavy colour " <<< "$(sed -n 2p <<< "$answer")" &&
        grep -qE "$behindHeavy" <<< "$(sed -n 3p <<< "$answer")" && [ "$(wc -l <<< "$answer")" -eq 3 ] || {
        echo "lpq $asked while the heavy job prints: \"$answer\""; cat "$log"; exit 1; }
    dropHeavyPages
    [ "$heavyPages" -ge 1 ] && [ "$asked" -ge 3 ]
}
awaitThat "the heavy job's first page" lpqListsHeavy
remove direct "$job" "$job"
awaitThat "the page of the job after the heavy one" nextPage
awaitListing direct "no entries"
dropHeavyPages

# The print queue: the despooled job waiting for paper is listed at work and
# lprm with only the agent (its job at work) cancels it.
paperWaits="$(grep -cF "Load B5 paper" "$log" || true)"
morePaperWaits() { [ "$(grep -cF "Load B5 paper" "$log" || true)" -gt "$paperWaits" ]; }
lpr -P "print@$at" -J "queued b5" "$work/b5.ps"
awaitListing print "^active +$me +[0-9]+ +queued b5 "
# Waiting for paper, past its interpretation: lprm's answer is due at once
# (while the interpreter renders, the server may answer after lprm gave up).
awaitThat "the queued job waiting for paper" morePaperWaits
job="$(activeJob print "queued b5")"
remove print "$job"
awaitListing print "no entries"
pages="$(pageCount)"
lpr -P "print@$at" -J "queued letter" "$work/letter.ps"
awaitPages $((pages + 1))

# The query server names each queue as its TCP listener serves it (no
# AppleTalk listener runs here), in lines of its number, AppleTalk name,
# LPD name and type.  The answer's end mark follows, then the query
# server's end and the job's end add one each.
queues="$(framedAnswer "%!ORV-SERVICES    RQMM$(printf '%28s' '')QMGetQueueList")"
expected='0|0\n0\t\tdirect\t3\n1\t\tprint\t0\n2\t\thold\t1\n3\t\t\t4\n4\t\t\t2\n*\n
1|
1|
1|'
[ "$queues" = "$expected" ] || { echo "the queue list: \"$queues\""; cat "$log"; exit 1; }
# The status answer: the text ended by a zero byte, an empty segment with
# bit 0 set ending the answer, and one more at the end of the job.
status="$(framedAnswer "%!ORV-PAPSTATUS")"
end='\0
1|
1|'
[[ $status == "0|status: "* && $status == *"$end" && $(wc -l <<< "$status") -eq 3 ]] || {
    echo "the status answer: \"$status\""; cat "$log"; exit 1; }

# lprm alone cancels the sender's current job only: the job waiting for
# paper, not the one interpreted behind it, which then prints.
paperWaits="$(grep -cF "Load B5 paper" "$log" || true)"
lpr -P "direct@$at" -J "current b5" "$work/b5.ps"
awaitListing direct "^active +$me +[0-9]+ +current b5 "
awaitThat "the current job waiting for paper" morePaperWaits
# The job behind it is interpreted and waits for the engine: only the job
# at the engine is active, the other is ranked behind it, with its whole
# name and its size as sent.
begun="$(rippingCount)"
behindName="behind b5, a letter page whose name is longer than the listing's column"
lpr -P "direct@$at" -J "$behindName" "$work/letter.ps"
awaitThat "the job behind it begun" moreRipping "$begun"
behind="$(rippingNumber $((begun + 1)))"
awaitListing direct "^1st +$me +0*$behind +$behindName +$(size "$work/letter.ps") bytes$"
job="$(activeJob direct "current b5")"
lines="$(jobLines direct)"
[ "$(wc -l <<< "$lines")" -eq 2 ] && grep -qE "^active +$me +0*$job +current b5 " <<< "$lines" || {
    echo "the jobs waiting for the engine listed: \"$lines\""; cat "$log"; exit 1; }
answer="$(lprm -P "direct@$at" 2>&1 || true)"
[ "$(grep -c "dequeued" <<< "$answer")" -eq 1 ] && grep -qF "Job $job dequeued" <<< "$answer" || {
    echo "lprm alone: \"$answer\", not job $job alone removed"; listing direct; cat "$log"; exit 1; }
behindPage() { compgen -G "$work/out/*job$behind-page1.png" > /dev/null; }
awaitThat "the page of the job behind the cancelled one" behindPage
# Neither is listed once the page is out: the cancelled job's end, reported
# by the engine after the job behind it began to print, is not lost.
awaitListing direct "no entries"

# Several jobs of three pages each in flight in the print queue: the moment
# lpq no longer lists a job, every page of it and of the jobs before it is
# on the disk whole (a PAM as long as its header says, a PNG to its end
# chunk), though the copier writes a page's files while it goes on.
rm -f "$work"/out/*
printf '%%!\n1 1 3 { pop 0 0 0 1 setcmykcolor 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill showpage } for\n' \
    > "$work/three.ps"
# pamWhole FILE: the PAM's bytes are its header and WIDTH x HEIGHT x 4.
pamWhole() {
    local size
    size="$(head -c 200 "$1" | awk '{ n += length($0) + 1 } $1 == "WIDTH" { w = $2 } $1 == "HEIGHT" { h = $2 }
        /^ENDHDR$/ { print n + w * h * 4; exit }')"
    [ -n "$size" ] && [ "$(stat -c %s "$1")" -eq "$size" ]
}
pngWhole() { [ "$(tail -c 8 "$1" | head -c 4)" = IEND ]; }
# jobWhole NUMBER: the three pages of the job the interpreter numbered so,
# each PAM and PNG whole.  Only an ended job's pages are looked at: the
# next job's are being written meanwhile (its PAM may stand whole while its
# PNG is not there yet).
jobWhole() {
    local p f
    for p in 1 2 3; do
        f="$(compgen -G "$work/out/*job$1-page$p.pam")" && pamWhole "$f" && pngWhole "${f%.pam}.png" 2> /dev/null ||
            return 1
    done
}
# The jobs are begun in the order they were sent: the interpreter's
# numbers of the first jobs begun from now on, which name their pages.
begun="$(rippingCount)"
inFlight=(multi-1 multi-2 multi-3)
for j in "${inFlight[@]}"; do lpr -P "print@$at" -J "$j" "$work/three.ps"; done
seen=() ended=0
# One look at the listing: a job seen at work and now gone has ended, and
# its pages and the earlier jobs' are checked at once.
jobsEnd() {
    local answer j i k number
    answer="$(listing print)"
    grep -qE "^Rank |no entries" <<< "$answer" || return 1 # no answer this time
    for i in "${!inFlight[@]}"; do
        j="${inFlight[$i]}"
        if grep -qE "^active .* $j +[0-9]+ bytes" <<< "$answer"; then
            seen[$i]=1
        elif grep -qE " $j +[0-9]+ bytes" <<< "$answer"; then
            :
        elif [ -n "${seen[$i]:-}" ] && [ "$i" -ge "$ended" ]; then
            for k in $(seq 0 "$i"); do
                number="$(rippingNumber $((begun + k + 1)))"
                [ -n "$number" ] && jobWhole "$number" || {
                    echo "lpq no longer lists $j, but not all pages of ${inFlight[$k]} (job ${number:-not begun}) are whole:"
                    ls -la "$work/out"; cat "$log"; exit 1; }
            done
            ended=$((i + 1))
        fi
    done
    [ "$ended" -eq "${#inFlight[@]}" ]
}
awaitThat "the end of the jobs in flight" jobsEnd
rm -f "$work"/out/*
# The cancelled job's interpretation ends interrupted; no job fails.
if grep -a "Error:" "$log" | grep -qv "Error: interrupt;"; then echo "a job failed"; grep -a "Error:" "$log"; exit 1; fi
# Pages that waited for paper, queued jobs, cancels: still no trace of level 2.
noDebugLines "the run"
echo "$name: ok"
