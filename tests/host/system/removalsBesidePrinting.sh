#!/usr/bin/env bash
# lprm all on a long print queue while its jobs print, beside listings, a
# query-server call and LPRng's lprm all at once.  A framed job holds the
# printer while the jobs are queued; the removal (LPD's remove command, as
# lprm sends it) lets it go at its first answer, so that the despooler
# hands the queue's jobs on to the interpreter one after the other while
# the removal goes on.  The removals answer for every job they remove or
# stop, each once between them; every job handed on to the interpreter
# once the removals began is one of them (none of the owner's jobs is left
# to print), and afterwards lpq lists none of them.  The job log holds
# each job answered for once, cancelled, whether it waited in the queue or
# was at work.  The console never says the despooler looked for a job in
# vain.  Usage:
# removalsBesidePrinting.sh PROGRAM DISK WORK
set -euo pipefail
program="$1" disk="$2" work="$3"
source "$(dirname "${BASH_SOURCE[0]}")/controllerRun.sh"
command -v python3 > /dev/null || { echo "python3 is missing"; exit 1; }
lprClients
fail() { echo "$1"; tail -n 80 "$log"; exit 1; }
startOnOwnAddress

each=400 # jobs of a round

# jobs OWNER COUNT FIRST: COUNT jobs of OWNER to the print queue
# on one connection, numbered from FIRST; fails unless every step is
# acknowledged.
jobs() {
    PYTHONDONTWRITEBYTECODE=1 python3 - "$(dirname "${BASH_SOURCE[0]}")" "$address" "$((515 + offset))" "$1" "$2" "$3" <<'END'
import sys
sys.path.insert(0, sys.argv[1])
from lpdConnection import send_jobs
host, port, owner, count, first = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
jobs = []
for n in range(first, first + count):
    df, cf = "dfA%03dhost" % (n % 1000), "cfA%03dhost" % (n % 1000)
    control = b"Hhost\nP%s\nJ%s %d\nl%s\nU%s\n" % (owner.encode(), owner.encode(), n, df.encode(), df.encode())
    # A moment's work for the interpreter each (20 ms of the clock, on any
    # build); a page now and then.
    data = b"%!PS\nrealtime 20 add { dup realtime le { exit } if } loop pop\n" + (b"showpage\n" if n % 50 == 0 else b"")
    jobs.append((df, data, cf, control))
sys.exit(0 if send_jobs(host, port, "print", jobs) else 1)
END
}
# query REQUEST: a query-server call on the framed connection; its answer.
query() {
    python3 - "$address" "$((515 + offset))" "$1" << 'END'
import socket, struct, sys
request = b"%!ORV-SERVICES" + b"abcdRQMM" + b"h" * 28 + sys.argv[3].encode()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])))
s.sendall(b"%print\n" + struct.pack(">II", len(request), 1) + request)
s.shutdown(socket.SHUT_WR)
while header := s.recv(8, socket.MSG_WAITALL):
    length, flags = struct.unpack(">II", header)
    sys.stdout.write(s.recv(length, socket.MSG_WAITALL).decode("latin-1"))
END
}
# holder: a framed job that holds the printer, at an honest client's
# pace, until a word in the release pipe.
mkfifo "$work/release"
cat > "$work/holder.py" << 'END'
import os, select, socket, struct, sys
address, port, release = sys.argv[1:]
s = socket.create_connection((address, int(port)))
def segment(data, flags):
    s.sendall(struct.pack(">II", len(data), flags) + data)
s.sendall(b"%direct\n")
segment(b"%!PS\n(holder) print\n", 0)
go = os.open(release, os.O_RDWR)
filler = (b"%" + b" " * 62 + b"\n") * 64
while not select.select([go], [], [], 0.5)[0]:
    segment(filler, 0)
os.read(go, 3)
segment(b"\n", 1)
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
END
# remove OWNER: LPD's remove command for every job of OWNER, as lprm sends
# it; at its first answer the holder lets the printer go.  Its answers.
remove() {
    python3 - "$address" "$((515 + offset))" "$1" "$work/release" << 'END'
import os, socket, sys
address, port, owner, release = sys.argv[1:]
s = socket.create_connection((address, int(port)))
s.sendall(b"\5print %s all\n" % owner.encode())
released = False
while got := s.recv(4096):
    if not released:
        os.write(os.open(release, os.O_WRONLY), b"go\n")
        released = True
    sys.stdout.write(got.decode("latin-1"))
if not released:
    os.write(os.open(release, os.O_WRONLY), b"go\n")
END
}
ripping() { grep -acE "JOBIS: Job number [0-9]+ is ripping" "$log" || true; }
moreRipping() { [ "$(ripping)" -gt "$1" ]; }
listing() { lpq -P "print@$at" 2>&1 || true; }
ofOwner() { grep -cE "^(active|[0-9]+(st|nd|rd|th)) +$2 " <<< "$1" || true; }
appendedCount() { grep -ac "ENQUEUE: AppendJob was successful" "$log" || true; }
appendedAtLeast() { [ "$(appendedCount)" -ge "$1" ]; }
# The queue manager's numbers of the jobs handed on to the interpreter, in
# the order it began them, from line FROM of the log on.
begunFrom() { tail -n +"$1" "$log" | grep -aoE "DESTROY: REMEMBER [0-9]+, [0-9]+," | awk '{ print $4 + 0 }' || true; }
idle() { grep -qF "no entries" <<< "$(listing)"; }
lines() { wc -l < "$log"; }
noneOfThem() { [ "$(ofOwner "$(listing)" "$1")" -eq 0 ]; }
markerLogged() { grep -qE $'\t'"$1"$'\t'"$1 0"'$' <<< "$(jobLogLines)"; }

appended=0
for round in 1 2 3 4; do
    owner="r$round"
    begun="$(ripping)"
    startPeer python3 "$work/holder.py" "$address" "$((515 + offset))" "$work/release"
    awaitThat "round $round: the holder's job at the interpreter" moreRipping "$begun"
    jobs "$owner" "$each" $((round * 1000)) || fail "round $round: the jobs were not all acknowledged"
    appended=$((appended + each))
    awaitThat "round $round: $each jobs put into the print queue" appendedAtLeast "$appended"
    before="$(listing)"
    from=$(($(lines) + 1))
    pids=()
    remove "$owner" > "$work/lprm-a" 2>&1 &
    pids+=($!)
    if [ $((round % 2)) -eq 0 ]; then
        # Two removals at once.
        lprm -P "print@$at" -U "$owner" all > "$work/lprm-b" 2>&1 &
        pids+=($!)
    else
        : > "$work/lprm-b"
        query "QMGetJobsInQueue 1" > "$work/query" 2>&1 &
        pids+=($!)
    fi
    for n in 1 2 3 4 5 6; do
        lpq -P "print@$at" > "$work/lpq-$n" 2>&1 &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    awaitPeer "round $round: the holder's job did not end"
    answers="$(cat "$work/lprm-a" "$work/lprm-b" | grep -aoE "Job [0-9]+ dequeued" | awk '{ print $2 + 0 }' | sort -n || true)"
    [ -n "$answers" ] || fail "round $round: the removal answered nothing: $(cat "$work/lprm-a")"
    twice="$(uniq -d <<< "$answers" | head -n 5 | tr '\n' ' ')"
    [ -z "$twice" ] || fail "round $round: jobs answered twice: $twice"
    # Whatever of the owner's was left then has ended: a job put into the
    # queue after them prints once they have.
    awaitThat "round $round: none of $owner's jobs listed" noneOfThem "$owner"
    jobs "m$round" 1 0 || fail "round $round: the marker job was not acknowledged"
    appended=$((appended + 1))
    awaitThat "round $round: the marker job printed" idle
    begun="$(begunFrom "$from")"
    marker="$(tail -n 1 <<< "$begun")"
    unanswered=""
    for j in $(sed '$d' <<< "$begun"); do
        grep -qxF "$j" <<< "$answers" || unanswered="$unanswered $j"
    done
    [ -z "$unanswered" ] || fail "round $round: handed on to the interpreter once the removals began, and not answered:$unanswered
(listed before: $(ofOwner "$before" "$owner") of $owner's jobs; answered $(wc -l <<< "$answers"); marker $marker)"
    ! grep -qF "couldn't find a job" "$log" || fail "round $round: the despooler looked in vain"
    # The job log: the jobs that ended before the marker are written before
    # it.  Each job answered for (by its name in the listing before the
    # removals) is there once, cancelled.
    awaitThat "round $round: the marker job in the job log" markerLogged "m$round"
    # One pass over the listing, the job log and the answers (a process a
    # job would cost minutes a round).
    logged="$(jobLogLines)"
    printf '%s\n' "$before" > "$work/before"
    printf '%s\n' "$logged" > "$work/logged"
    printf '%s\n' "$answers" > "$work/answers"
    unlogged="$(awk -v o="$owner" '
        FILENAME == ARGV[1] { if ($2 == o && !(($3 + 0) in job)) job[$3 + 0] = $4 " " $5; next }
        FILENAME == ARGV[2] { logged[++n] = $0; next }
        # Each job answered for: once in the job log, cancelled (a job not
        # in the listing was received after it).
        $1 in job {
            seen = 0; cancelled = 0
            for (i = 1; i <= n; i++)
                if (index(logged[i], job[$1])) {
                    seen++
                    if (logged[i] == "Cancelled\t" o "\t" job[$1]) cancelled = 1
                }
            if (seen != 1 || !cancelled) printf " %s (%s)", $1, job[$1]
        }' "$work/before" "$work/logged" "$work/answers")"
    [ -z "$unlogged" ] || fail "round $round: answered for and not in the job log once, cancelled:$unlogged
$(grep -F "$owner" <<< "$logged" | head -n 8)"
    echo "round $round: $(wc -l <<< "$answers") answered once each, $(($(wc -l <<< "$begun") - 1)) handed on meanwhile, all answered"
done
kill -0 "$pid" 2> /dev/null || fail "$name ended"
echo "$name: ok"
