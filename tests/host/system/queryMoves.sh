#!/usr/bin/env bash
# The query server's moves and copies met by LPRng's clients.  A held job
# moved or copied into the direct queue: refused with -12, and the job
# stays held.  A held job with a copy: lprm removes it (answered, no
# longer listed), the copy stays and prints from its files once moved to
# the print queue.  Jobs moved into the print queue and out again while
# the despooler waits: they stay held, and the console never says the
# despooler looked for a job in vain.  Usage: queryMoves.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 60 "$log"; exit 1; }
startOnOwnAddress
me="$(id -un)"

# query REQUEST: a query-server call on the framed connection; its answer.
query() {
    python3 - "$address" "$((515 + offset))" "$1" << 'END'
import socket, struct, sys
request = b"%!ORV-SERVICES" + b"abcdRQMM" + b"h" * 28 + sys.argv[3].encode()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(b"%hold\n" + struct.pack(">II", len(request), 1) + request)
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    sys.stdout.write(s.recv(length, socket.MSG_WAITALL).decode("latin-1"))
END
}
listing() { lpq -P "$1@$at" 2>&1 || true; }
# The queue manager's number of the job of queue Q named NAME, from the
# query server's list of the queue (empty when it is not there).
numberOf() { query "QMGetJobsInQueue $1" | awk -F '\t' -v n="$2" '$3 == n { print $1 }' | head -n 1; }
inQueue() { [ -n "$(numberOf "$1" "$2")" ]; }
listed() { grep -qE "^[0-9]+(st|nd|rd|th) +$me +[0-9]+ +$2 " <<< "$(listing "$1")"; }
# The number lpq shows for the job named NAME in queue Q.
shownAs() { listing "$1" | awk -v n="$2" '$4 == n { print $3 + 0 }' | head -n 1; }
status() { head -n 1 <<< "$1"; }

printf '%%!PS\n0 0 0 1 setcmykcolor 72 72 moveto 200 0 rlineto 0 200 rlineto closepath fill showpage\n' > "$work/page.ps"

# A held job moved or copied into the direct queue.
lpr -P "hold@$at" -J held1 "$work/page.ps" || fail "lpr to hold refused"
awaitThat "the held job in the hold queue" inQueue 2 held1
held="$(numberOf 2 held1)"
for request in "QMInsertJob $held 0 0" "QMInsertJob $held 0 1" "QMDupInsertJob $held 0 0"; do
    answer="$(query "$request")"
    [ "$(status "$answer")" = "-12" ] || fail "$request: \"$answer\", not refused"
done
[ "$(numberOf 2 held1)" = "$held" ] || fail "the job moved into the direct queue left the hold queue"
listed hold held1 || fail "the job refused is not listed in hold: $(listing hold)"
[ "$(query "QMGetJobsInQueue 0")" = $'0\n*' ] || fail "the direct queue holds a job: $(query "QMGetJobsInQueue 0")"

# A held job with a copy, removed by lprm; the copy prints.
answer="$(query "QMDupInsertJob $held 2 0")"
[ "$(status "$answer")" = "0" ] || fail "QMDupInsertJob $held 2 0: \"$answer\""
copy="$(sed -n 2p <<< "$answer")"
shown="$(shownAs hold held1)"
[ -n "$shown" ] || fail "the job is not listed: $(listing hold)"
answer="$(lprm -P "hold@$at" "$shown" 2>&1 || true)"
grep -qF "Job $shown dequeued" <<< "$answer" || fail "lprm $shown of a job with a copy: \"$answer\""
[ "$(shownAs hold held1)" != "$shown" ] || fail "the job removed is still listed: $(listing hold)"
[ "$(query "QMGetJobsInQueue 2" | grep -c $'\theld1\t')" -eq 1 ] || fail "not the copy alone: $(query "QMGetJobsInQueue 2")"
mkdir -p "$work/out"
filesCount "$work/out" .pam
pagesBefore=$count
answer="$(query "QMInsertJob $copy 1 0")"
[ "$(status "$answer")" = "0" ] || fail "QMInsertJob $copy 1 0: \"$answer\""
awaitThat "the copy printed" pagesAtLeast $((pagesBefore + 1))
await "DESTROY: REMEMBER"
grep -aqE "DESTROY: REMEMBER [0-9]+, $copy," "$log" || fail "the copy was not the job printed"

# Jobs moved into the print queue and out again while the despooler waits
# for the printer, which a framed job holds until the test releases it:
# they stay held, the job queued before them prints, and the console never
# says the despooler looked for a job in vain.
mkfifo "$work/release"
cat > "$work/holder.py" << 'END'
import os, select, socket, struct, sys
address, port, release = sys.argv[1:]
s = socket.create_connection((address, int(port)))
def segment(data, flags):
    s.sendall(struct.pack(">II", len(data), flags) + data)
s.sendall(b"%direct\n")
segment(b"%!PS\n(holder) print\n", 0)
# The pace of an honest client (comment lines, 4 KB each half second)
# until the test's word.
go = os.open(release, os.O_RDWR)
filler = (b"%" + b" " * 62 + b"\n") * 64
while not select.select([go], [], [], 0.5)[0]:
    segment(filler, 0)
segment(b"showpage\n", 1)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
END
ripping() { grep -acE "JOBIS: Job number [0-9]+ is ripping" "$log" || true; }
moreRipping() { [ "$(ripping)" -gt "$1" ]; }
begun="$(ripping)"
startPeer python3 "$work/holder.py" "$address" "$((515 + offset))" "$work/release"
awaitThat "the holder's job at the interpreter" moreRipping "$begun"
lpr -P "print@$at" -J first "$work/page.ps" || fail "lpr first refused"
# The despooler takes it out of its queue and waits with it.
takenOut() { grep -qE " first " <<< "$(listing print)" && [ -z "$(numberOf 1 first)" ]; }
awaitThat "the first print job taken by the despooler" takenOut
for n in 1 2 3; do
    lpr -P "hold@$at" -J "m$n" "$work/page.ps" || fail "lpr m$n refused"
    awaitThat "m$n held" inQueue 2 "m$n"
done
for n in 1 2 3; do
    j="$(numberOf 2 "m$n")"
    answer="$(query "QMInsertJob $j 1 0")"
    [ "$(status "$answer")" = "0" ] || fail "QMInsertJob $j 1 0: \"$answer\""
done
for n in 1 2 3; do
    j="$(numberOf 1 "m$n")"
    [ -n "$j" ] || fail "m$n is not in the print queue: $(query "QMGetJobsInQueue 1")"
    answer="$(query "QMInsertJob $j 2 0")"
    [ "$(status "$answer")" = "0" ] || fail "QMInsertJob $j 2 0: \"$answer\""
done
echo go > "$work/release"
awaitPeer "the holder's job did not end"
# A job after them: once it has begun, every look the despooler was woken
# for before it is over.
lpr -P "print@$at" -J last "$work/page.ps" || fail "lpr last refused"
emptyPrint() { grep -qF "no entries" <<< "$(listing print)"; }
awaitThat "the print queue done" emptyPrint
for n in 1 2 3; do
    inQueue 2 "m$n" && listed hold "m$n" || fail "m$n moved back to hold is not held: $(listing hold)"
done
! grep -qF "couldn't find a job" "$log" || fail "the despooler looked for a job in vain"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
