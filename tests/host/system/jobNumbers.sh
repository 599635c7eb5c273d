#!/usr/bin/env bash
# Each number a listing shows names one job of its queue, with LPRng's
# lpq and lprm and a query client on the framed connection.  Jobs queued
# in hold, then, while a direct job without end holds the job tasks, jobs
# received for hold whose clients gave them the queued jobs' numbers (one
# such number twice, as two hosts or a client past 999 give it): each job
# listed is listed under a number of its own, and lprm N removes the one
# job listed as N, answering for it alone.  A job received for the direct
# queue under the number of the job at work there is listed under another.
# Query calls given job and queue numbers beyond 32 bits (2^32 + N, and
# N - 2^32) are refused and change nothing.  Usage: jobNumbers.sh PROGRAM
# DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 60 "$log"; exit 1; }
startOnOwnAddress

# send QUEUE NAME:NUMBER[:HOST] ...: one-page jobs of "tester" on one
# connection, each under its client's number (the control file cfANNNHOST);
# fails unless every step is acknowledged.  A job named "endless" never ends.
send() {
    PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 python3 - "$address" "$((515 + offset))" "$@" <<'END'
import sys
from lpdConnection import send_jobs
host, port, queue = sys.argv[1], int(sys.argv[2]), sys.argv[3]
jobs = []
for spec in sys.argv[4:]:
    name, number, *origin = spec.split(":")
    origin = origin[0] if origin else "host"
    df, cf = "dfA%03d%s" % (int(number) % 1000, origin), "cfA%03d%s" % (int(number) % 1000, origin)
    control = b"H%s\nPtester\nJ%s\nl%s\nU%s\n" % (origin.encode(), name.encode(), df.encode(), df.encode())
    data = b"%!PS\n(go\n) print flush { } loop\n" if name == "endless" else b"%!PS\nshowpage\n"
    jobs.append((df, data, cf, control))
sys.exit(0 if send_jobs(host, port, queue, jobs) else 1)
END
}
listing() { lpq -P "$1@$at" 2>&1 || true; }
# numberOf LISTING NAME: the number the listing shows the job under.
numberOf() { awk -v n="$2" '$4 == n { print $3 + 0; exit }' <<< "$1"; }
# The names a listing shows, each with its number, sorted; the test fails
# when two of its jobs share a number (told on the error output: the names
# are taken as the output).
named() {
    local shared
    shared="$(awk '$1 ~ /^([0-9]+(st|nd|rd|th)|active)$/ { print $3 + 0 }' <<< "$1" | sort | uniq -d | head -n 3)"
    [ -z "$shared" ] || fail "two jobs listed under $shared: $1" >&2
    awk '$1 ~ /^([0-9]+(st|nd|rd|th)|active)$/ { print $4 ":" $3 + 0 }' <<< "$1" | sort
}
# queries REQUEST...: the query server's answers to the requests, one
# segment each on one framed connection to hold, an answer a line (its
# newlines and tabs written \n and \t).
queries() {
    python3 - "$address" "$((515 + offset))" "$@" <<'END'
import socket, struct, sys
host, port, requests = sys.argv[1], int(sys.argv[2]), [r.encode() for r in sys.argv[3:]]
requests[0] = b"%!ORV-SERVICES" + b" " * 4 + b"RQMM" + b" " * 28 + requests[0]
s = socket.create_connection((host, port))
out = b"%hold\n"
for i, r in enumerate(requests):
    out += struct.pack(">II", len(r), 1 if i == len(requests) - 1 else 0) + r
s.sendall(out)
s.shutdown(socket.SHUT_WR)
answer = b""
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    data = s.recv(length, socket.MSG_WAITALL) if length else b""
    if length == 0 and flags & 1:
        print(answer.decode("latin-1").replace("\t", "\\t").replace("\n", "\\n"))
        answer = b""
    else:
        answer += data
END
}
spooled() { [ "$(grep -c "ENQUEUE: AppendJob was successful" "$log" || true)" -ge "$1" ]; }

send hold qa:101 qb:102 qc:103 || fail "the queued jobs were not acknowledged"
awaitThat "three jobs in hold" spooled 3
text="$(listing hold)"
a="$(numberOf "$text" qa)" b="$(numberOf "$text" qb)" c="$(numberOf "$text" qc)"
[ -n "$a" ] && [ -n "$b" ] && [ -n "$c" ] || fail "hold lists not the three jobs: $text"
before="$(named "$text")"

# Numbers beyond 32 bits name no job or queue: each call answers its
# error, as for a number it has nothing for, and nothing changes.
big=4294967296
mapfile -t answers < <(queries "QMDestroyJob $((big + a))" "QMDestroyJob $((b - big))" "QMGetJobInfo $((big + a))" \
    "QMInsertJob $c $((big + 1)) 0" "QMDupInsertJob $((big + c)) 1 0" "QMGetQueueInfo $((big + 2))" \
    "QMSetMorvoJobConfig $((big + b))
Scale	50
*
" "QMGetMorvoJobConfig $((big + b))" "QMNumJobsInQueue $((big + 2))" "QMNumJobsInQueue 2")
expected=('-2\n' '-2\n' '-1\n' '-12\n' '-1\n-1\n' '-5\n' '-5\n' '-10\n' '-1\n' '0\n3\n')
for i in "${!expected[@]}"; do
    [ "${answers[$i]:-}" = "${expected[$i]}" ] || fail "query $((i + 1)) answered \"${answers[$i]:-}\", not \"${expected[$i]}\""
done
[ "$(named "$(listing hold)")" = "$before" ] || fail "the queries changed hold: $(listing hold)"
[ "$(listing print)" = "no entries" ] || fail "a query put a job into print: $(listing print)"
echo "queries: numbers beyond 32 bits refused, nothing changed"

# A direct job without end: the jobs received after it wait in the server.
send direct endless:500 || fail "the endless job was not acknowledged"
await "RODAOutput:go"
endless="$(numberOf "$(listing direct)" endless)"
[ -n "$endless" ] || fail "the endless job is not listed: $(listing direct)"
send hold ra:"$a" rb:"$b" rc:"$c" rd:"$a":other || fail "the received jobs were not acknowledged"
send direct dx:"$endless" || fail "the direct job was not acknowledged"
text="$(listing hold)"
kept="$(named "$text")"
[ "$(wc -l <<< "$kept")" -eq 7 ] || fail "hold lists not the seven jobs: $text"
# The received ones wait still.
! spooled 4 || fail "a job received behind the endless one went into hold"

# Each removed by the number lpq shows it under: that job alone goes.
for job in ra qb rd qa rc; do
    n="$(numberOf "$text" "$job")"
    answer="$(lprm -P "hold@$at" -U tester "$n" 2>&1 || true)"
    [ "$(grep -c "dequeued" <<< "$answer")" -eq 1 ] && grep -qx "Job $n dequeued" <<< "$answer" ||
        fail "lprm $n (listed for $job) answered: $answer"
    kept="$(grep -v "^$job:" <<< "$kept")"
    text="$(listing hold)"
    [ "$(named "$text")" = "$kept" ] || fail "lprm $n (listed for $job) left: $text"
done
echo "hold: each number listed named one job, and lprm removed that one"

text="$(listing direct)"
named "$text" > /dev/null
n="$(numberOf "$text" dx)"
[ -n "$n" ] && [ "$n" -ne "$endless" ] || fail "the direct job is not listed under a number of its own: $text"
answer="$(lprm -P "direct@$at" -U tester "$n" 2>&1 || true)"
[ "$(grep -c "dequeued" <<< "$answer")" -eq 1 ] && grep -qx "Job $n dequeued" <<< "$answer" ||
    fail "lprm $n (listed for dx) answered: $answer"
[ "$(named "$(listing direct)")" = "endless:$endless" ] || fail "lprm $n left: $(listing direct)"
echo "direct: the job received under the number at work is listed and removed under its own"
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
