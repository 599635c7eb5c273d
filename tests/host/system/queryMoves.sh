#!/usr/bin/env bash
# The query server's moves and copies met by LPRng's clients.  A held job
# moved or copied into the direct queue: refused with -12, and the job
# stays held.  A held job with a copy: lprm removes it (answered, no
# longer listed), the copy stays and prints from its files once moved to
# the print queue.  Jobs moved out of the print queue while others print:
# they stay held, the others print, and the console never says the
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
s.sendall(b"%direct\n" + struct.pack(">II", len(request), 1) + request)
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

# Jobs moved out of the print queue while the ones before them print.
for n in 1 2 3 4 5 6; do
    lpr -P "print@$at" -J "p$n" "$work/page.ps" || fail "lpr p$n refused"
done
moved=0
for n in 4 5 6; do
    j="$(numberOf 1 "p$n")"
    [ -n "$j" ] || continue
    answer="$(query "QMInsertJob $j 2 0")"
    [ "$(status "$answer")" = "0" ] || fail "QMInsertJob $j 2 0: \"$answer\""
    moved=$((moved + 1))
done
[ "$moved" -gt 0 ] || fail "every job had printed before it could be moved"
emptyPrint() { grep -qF "no entries" <<< "$(listing print)"; }
awaitThat "the print queue done" emptyPrint
for n in 4 5 6; do
    if inQueue 2 "p$n"; then listed hold "p$n" || fail "p$n moved to hold is not listed there"; fi
done
! grep -qF "couldn't find a job" "$log" || fail "the despooler looked for a job in vain"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok ($moved jobs moved out of the print queue)"
